#pragma once
// The SVT-AV1 encoder library, found and loaded at run time: the program is
// not linked against it. The first use in the process searches for it and
// looks up its exports into one function table; the outcome, table or
// unavailable, is kept for the rest of the process.
//
// The record layouts come from the library's public header this program is
// built with, so only a library of that header's major version is used: one
// of another version (or one that does not tell its version) is refused
// rather than handed records of a shape it may not have.

#include <EbSvtAv1Enc.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/libraries.hpp"

namespace velto::media {

// The major version of the SVT-AV1 interface this program is built for.
inline constexpr unsigned svtav1_built_major = SVT_AV1_VERSION_MAJOR;

// The library's exports, in the order they are looked up, and what the
// loaded library's version tells. The module is never unloaded, so the
// addresses stay valid for the life of the process.
struct SvtAv1Api {
  decltype(&::svt_av1_get_version) get_version = nullptr;  // optional
  decltype(&::svt_av1_enc_init_handle) init_handle = nullptr;
  decltype(&::svt_av1_enc_parse_parameter) parse_parameter = nullptr;
  decltype(&::svt_av1_enc_set_parameter) set_parameter = nullptr;
  decltype(&::svt_av1_enc_init) init = nullptr;
  decltype(&::svt_av1_enc_stream_header) stream_header = nullptr;
  decltype(&::svt_av1_enc_stream_header_release) stream_header_release = nullptr;
  decltype(&::svt_av1_enc_send_picture) send_picture = nullptr;
  decltype(&::svt_av1_enc_get_packet) get_packet = nullptr;
  decltype(&::svt_av1_enc_release_out_buffer) release_out_buffer = nullptr;
  decltype(&::svt_av1_enc_deinit) deinit = nullptr;
  decltype(&::svt_av1_enc_deinit_handle) deinit_handle = nullptr;
  unsigned version_major = 0;
  // A library of major version 4 or later (it takes other optional settings).
  bool api_v4 = false;
};

// The major version in a version text such as "v1.4.1": every leading "v"
// removed, the part before the first "." read as a decimal unsigned 32-bit
// number (an optional "+", then digits). None when it is not one.
std::optional<unsigned> parse_svtav1_major(std::string_view version);

// The folder of a media runtime, below the program's folder or one above it.
inline constexpr std::string_view svtav1_runtime_subfolder = "vendor/gstreamer-win/windows-x64-msvc/msvc_x86_64/bin";

// Where the library is sought, in order, each place with every file name of
// the library: the program's own folder; the runtime subfolder under the
// program's folder and under each folder above it up to the root; when
// `gst_root` R is given (absolute, or relative to the current folder), R/bin
// and R; then the bare file names, which only the system's library folders
// answer.
std::vector<std::string> svtav1_candidates(platform::Libraries& libraries, const std::optional<std::string>& gst_root);

// The search and load: the first candidate that loads ends the search
// (a path must name a regular file to be tried). Logs "svtav1: loaded {}"
// or why the library is unavailable (target velto_media::svtav1).
std::optional<SvtAv1Api> load_svtav1(platform::Libraries& libraries, const std::optional<std::string>& gst_root);

// The process-wide table on the platform's library loader with
// VELTO_GST_ROOT; null when the library is unavailable. The first call
// searches (concurrent first callers wait for it); later calls only read.
const SvtAv1Api* svtav1_api();

}  // namespace velto::media
