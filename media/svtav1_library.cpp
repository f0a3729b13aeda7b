/*
 * Finds, checks and binds the SVT-AV1 encoder library at run time. svtav1_candidates lists the
 * file names to try, in order. load_svtav1 loads the first candidate that loads, requires its
 * reported major version to equal svtav1_built_major, and resolves each function the encoder
 * calls; it fails with a warning at the first gap. svtav1_api does this once per process, taking
 * an extra search root from VELTO_GST_ROOT, and hands out a pointer to the result, or null.
 */
#include "media/svtav1_library.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/heap.hpp"
#include "platform/linux/dl_libraries.hpp"

namespace velto::media {

namespace {

constexpr std::string_view target = "velto_media::svtav1";

bool is_path(std::string_view candidate) {
  // A candidate containing either separator is a path and is checked on disk first; a bare name is
  // left to the loader's own search.
  return candidate.find('/') != std::string_view::npos || candidate.find('\\') != std::string_view::npos;
}

template <typename Fn>
bool look_up(platform::Libraries& libraries, platform::LibraryHandle module, const char* name, Fn& slot) {
  // The address is cast to the slot's own function-pointer type; a missing symbol leaves the slot
  // null.
  slot = reinterpret_cast<Fn>(libraries.get_proc_address(module, name));
  return slot != nullptr;
}

}  // namespace

std::optional<unsigned> parse_svtav1_major(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  // Leading v's are removed, then everything from the first dot, then one plus sign: "v1.4.1"
  // gives 1, "+2.0" gives 2, and "1a.0" or "" give nothing.
  version = version.substr(0, version.find('.'));
  if (version.starts_with('+')) version.remove_prefix(1);
  if (version.empty()) return std::nullopt;
  std::uint32_t major = 0;
  const auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), major);
  // The whole remaining text must be the number, so trailing letters fail, and so does a value too
  // large for 32 bits.
  if (error != std::errc() || end != version.data() + version.size()) return std::nullopt;
  return major;
}

std::vector<std::string> svtav1_candidates(platform::Libraries& libraries, const std::optional<std::string>& gst_root) {
  const auto names = libraries.library_file_names("SvtAv1Enc", svtav1_built_major);
  std::vector<std::string> out;
  if (const auto exe = libraries.executable_path(); exe && exe->has_parent_path()) {
    const auto folder = exe->parent_path();
    // Candidates are tried in this order: beside the executable, then the runtime subfolder of the
    // executable's folder and of each folder above it, then the gst root, then the bare names.
    for (const auto& name : names) out.push_back((folder / name).string());
    // A copy of the media runtime shipped beside the program, or in a
    // folder above it when the program runs from inside a build tree.
    for (auto dir = folder;; dir = dir.parent_path()) {
      for (const auto& name : names) out.push_back((dir / svtav1_runtime_subfolder / name).string());
      // The walk stops at the root, which has no relative part, so the root's own subfolder is the
      // last one listed.
      if (!dir.has_relative_path() || !dir.has_parent_path()) break;
    }
  }
  if (gst_root && !gst_root->empty()) {
    // Taken as the user wrote it: a relative folder is read against the
    // current folder, both when the file is looked at and when it is loaded.
    const std::filesystem::path root(*gst_root);
    for (const auto& name : names) {
      out.push_back((root / "bin" / name).string());
      out.push_back((root / name).string());
    }
  }
  // Bare names come last, so the system loader's search is the final fallback.
  for (const auto& name : names) out.push_back(name);
  return out;
}

std::optional<SvtAv1Api> load_svtav1(platform::Libraries& libraries, const std::optional<std::string>& gst_root) {
  std::optional<platform::LibraryHandle> module;
  std::string loaded;
  for (const auto& candidate : svtav1_candidates(libraries, gst_root)) {
    // A listed path that is not a regular file is skipped without a load attempt.
    if (is_path(candidate) && libraries.file_kind(candidate) != platform::FileKind::Regular) continue;
    if (auto handle = libraries.load_library(candidate)) {
      module = *handle;
      loaded = candidate;
      break;
    }
  }
  if (!module) {
    base::log::warn(target, "svtav1: SvtAv1Enc.dll not found");
    return std::nullopt;
  }
  base::log::info(target, "svtav1: loaded {}", loaded);

  SvtAv1Api api;
  std::optional<std::string> version;
  if (look_up(libraries, *module, "svt_av1_get_version", api.get_version)) {
    // The version text is made valid UTF-8 before it is logged or parsed.
    if (const char* text = api.get_version(); text != nullptr) version = base::to_valid_utf8(text);
  }
  const auto major = version ? parse_svtav1_major(*version) : std::nullopt;
  if (!major) {
    base::log::warn(target, "svtav1: {} does not tell its version; this program is built for version {}.x", loaded,
                    svtav1_built_major);
    return std::nullopt;
  }
  if (*major != svtav1_built_major) {
    base::log::warn(target, "svtav1: {} is version {}; this program is built for version {}.x", loaded, *version,
                    svtav1_built_major);
    return std::nullopt;
  }
  api.version_major = *major;
  // api_v4 selects which optional encoder settings are tried.
  api.api_v4 = *major >= 4;

  const bool complete = [&] {
    auto need = [&](const char* name, auto& slot) {
      if (look_up(libraries, *module, name, slot)) return true;
      base::log::warn(target, "svtav1: missing symbol {}", name);
      return false;
    };
    // && stops at the first missing symbol, so only that one is logged.
    return need("svt_av1_enc_init_handle", api.init_handle) &&
           need("svt_av1_enc_parse_parameter", api.parse_parameter) &&
           need("svt_av1_enc_set_parameter", api.set_parameter) && need("svt_av1_enc_init", api.init) &&
           need("svt_av1_enc_stream_header", api.stream_header) &&
           need("svt_av1_enc_stream_header_release", api.stream_header_release) &&
           need("svt_av1_enc_send_picture", api.send_picture) && need("svt_av1_enc_get_packet", api.get_packet) &&
           need("svt_av1_enc_release_out_buffer", api.release_out_buffer) && need("svt_av1_enc_deinit", api.deinit) &&
           need("svt_av1_enc_deinit_handle", api.deinit_handle);
  }();
  if (!complete) return std::nullopt;
  return api;
}

const SvtAv1Api* svtav1_api() {
  // The initializer runs once; later calls and concurrent first calls all share its result, as a
  // function-local static guarantees.
  static const std::optional<SvtAv1Api> api = [] {
    std::optional<std::string> root;
    // A value that is not valid UTF-8 is ignored, as if the variable were unset.
    if (const char* value = std::getenv("VELTO_GST_ROOT"); value != nullptr && base::is_valid_utf8(value)) root = value;
    auto libraries = platform::linux_backend::make_dl_libraries();
    auto loaded = load_svtav1(*libraries, root);
    // An instance's buffers are hundreds of megabytes from hundreds of
    // threads, two thirds of it in blocks of 128 KiB or more: mapped apart,
    // those go back to the system as the instance ends.
    if (loaded) platform::map_large_blocks_apart(platform::kLargeBlock);
    return loaded;
  }();
  return api ? &*api : nullptr;
}

}  // namespace velto::media
