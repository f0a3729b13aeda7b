/*
 * Decides once per process which encoder back ends and codec the media pipeline uses. probe_media
 * detects the GPU vendor from a vendor tool on PATH or from known driver files. It then picks an
 * H.264 back end by asking Media Foundation for hardware encoders, then software ones, before
 * falling back to SVT-AV1. AV1 is offered only when a hardware AV1 encoder is listed, and
 * VELTO_CODEC is honoured only when it names an available codec. Every system query goes through
 * ProbeEnv; system_probe_env wires in the real lookups, and media_probe caches the result in a
 * static.
 */
#include "media/media_probe.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"
#include "media/media_startup.hpp"
#include "media/svtav1_library.hpp"
#include "platform/child_process.hpp"
#include "platform/encoder_transform.hpp"
#include "platform/entry_exists.hpp"
#include "platform/linux/encoder_transforms.hpp"
#include "platform/linux/startup.hpp"

namespace velto::media {

std::string_view name(GpuVendor vendor) {
  switch (vendor) {
    case GpuVendor::Nvidia: return "NVIDIA";
    case GpuVendor::Amd: return "AMD";
    case GpuVendor::Intel: return "Intel";
    case GpuVendor::Apple: return "Apple";
    case GpuVendor::Unknown: return "unknown";
  }
  // Reached only for a value outside the enum's named cases.
  return "?";
}

// Scanned in this order, so the first file that exists decides the vendor.
const std::array<DriverFile, 9> gpu_driver_files{{
    {"C:\\Windows\\System32\\nvapi64.dll", GpuVendor::Nvidia},
    {"C:\\Windows\\System32\\nvEncodeAPI64.dll", GpuVendor::Nvidia},
    {"C:\\Windows\\System32\\amfrt64.dll", GpuVendor::Amd},
    {"C:\\Windows\\System32\\amdvlk64.dll", GpuVendor::Amd},
    {"C:\\Windows\\System32\\amdxc64.dll", GpuVendor::Amd},
    {"C:\\Windows\\System32\\igfx11cmrt64.dll", GpuVendor::Intel},
    {"C:\\Windows\\System32\\igdrclneo64.dll", GpuVendor::Intel},
    {"C:\\Windows\\System32\\libmfx64-gen.dll", GpuVendor::Intel},
    {"C:\\Windows\\System32\\mfxplugin64_hw.dll", GpuVendor::Intel},
}};

namespace {

// The name as it stands, then with each extension of PATHEXT, as the
// command shell tries them.
bool program_on_path(std::string_view name) {
  if (platform::find_in_path(name)) return true;
  const char* pathext = std::getenv("PATHEXT");
  if (pathext == nullptr) return false;
  std::string_view rest = pathext;
  // With PATHEXT=.COM;.EXE, nvidia-smi is tried as nvidia-smi.COM and then nvidia-smi.EXE; empty
  // entries such as the middle of .COM;;.EXE are skipped.
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const std::string_view ext = rest.substr(0, semicolon);
    if (!ext.empty() && platform::find_in_path(std::string(name) + std::string(ext))) return true;
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return false;
}

// Apple and Unknown have no vendor back end and fall to MediaFoundation.
EncoderBackend vendor_backend(GpuVendor vendor) {
  switch (vendor) {
    case GpuVendor::Nvidia: return EncoderBackend::Nvenc;
    case GpuVendor::Amd: return EncoderBackend::Amf;
    case GpuVendor::Intel: return EncoderBackend::Qsv;
    case GpuVendor::Apple:
    case GpuVendor::Unknown: break;
  }
  return EncoderBackend::MediaFoundation;
}

}  // namespace

ProbeEnv system_probe_env() {
  ProbeEnv env;
  env.program_on_path = program_on_path;
  env.entry_exists = platform::entry_exists;
  env.find_encoder = [](platform::MfGuid subtype, bool hardware) {
    // One set of services for every query of the process, as the probe runs once.
    static const MftQueryServices services{
        platform::linux_backend::make_system_encoder_transforms(),
        platform::linux_backend::make_timers(),
        platform::linux_backend::make_com(),
        platform::linux_backend::make_mf_runtime(),
    };
    return find_encoder_mft(services, subtype, hardware);
  };
  // SVT-AV1 counts as available when svtav1_api yields a non-null table.
  env.svtav1_available = [] { return svtav1_api() != nullptr; };
  // Only the variable's presence is checked here; trimming, case and validation happen in
  // probe_media and parse_codec_name.
  env.codec_variable = []() -> std::optional<std::string> {
    const char* value = std::getenv("VELTO_CODEC");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return env;
}

GpuVendor detect_gpu_vendor(const ProbeEnv& env) {
  // A vendor tool on PATH wins before any driver file is checked.
  if (env.program_on_path("nvidia-smi")) return GpuVendor::Nvidia;
  for (const auto& file : gpu_driver_files) {
    if (env.entry_exists(file.path)) return file.vendor;
  }
  return GpuVendor::Unknown;
}

BackendChoice choose_backends(GpuVendor vendor, const ProbeEnv& env) {
  BackendChoice choice;
  choice.notes.push_back(fmt::format("gpu={} (native dxgi+mft probe)", vendor));
  if (env.find_encoder(platform::MfGuid::VideoFormatH264, true)) {
    // The hardware enumeration lists software encoders too, so a machine
    // whose only H.264 encoder is a software one still lands here.
    choice.h264 = vendor_backend(vendor);
  } else if (env.find_encoder(platform::MfGuid::VideoFormatH264, false)) {
    choice.notes.emplace_back("no vendor hardware h264 MFT; MediaFoundation floor");
    choice.h264 = EncoderBackend::MediaFoundation;
  } else if (env.svtav1_available()) {
    choice.notes.emplace_back("no h264 MFT; SVT-AV1 floor");
    choice.h264 = EncoderBackend::SvtAv1;
  } else {
    choice.h264 = EncoderBackend::MediaFoundation;
  }
  choice.notes.push_back(fmt::format("h264 via {}", choice.h264));
  // AV1 reuses the H.264 back end, and only when a hardware-flagged AV1 MFT is listed; otherwise
  // choice.av1 is not set here and AV1 is not offered.
  if (env.find_encoder(platform::MfGuid::VideoFormatAv1, true)) {
    choice.av1 = choice.h264;
    choice.notes.push_back(fmt::format("av1 via {} hardware MFT", choice.h264));
  }
  // Capture is Dda whatever the vendor or encoders.
  choice.capture = CaptureBackend::Dda;
  return choice;
}

bool find_encoder_mft(const MftQueryServices& services, platform::MfGuid subtype, bool hardware) {
  // Without a started Media Foundation runtime, no encoder is reported.
  if (!mf_startup_once(*services.timers, *services.com, *services.mf_runtime)) return false;
  std::uint32_t flags =
      platform::mft_enum_flag::syncmft | platform::mft_enum_flag::asyncmft | platform::mft_enum_flag::sortandfilter;
  if (hardware) flags |= platform::mft_enum_flag::hardware;
  // The activation objects are released when the list goes.
  const auto found = services.transforms->mft_enum_ex(platform::MfGuid::CategoryVideoEncoder, flags, std::nullopt,
                                                      platform::MftTypeInfo{platform::MfGuid::MediaTypeVideo, subtype});
  // A failed enumeration counts the same as an empty one.
  return found && !found->empty();
}

std::optional<VideoCodec> parse_codec_name(std::string_view text) {
  std::string name(base::trim_white_space(text));
  // ASCII-only lowercasing makes the match case-insensitive without a locale, so " H264 " becomes
  // h264 and gives H264.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "avc" || name == "h264" || name == "x264") return VideoCodec::H264;
  if (name == "hevc" || name == "h265") return VideoCodec::Hevc;
  if (name == "av1") return VideoCodec::Av1;
  return std::nullopt;
}

MediaProbe probe_media(const ProbeEnv& env) {
  const GpuVendor vendor = detect_gpu_vendor(env);
  BackendChoice choice = choose_backends(vendor, env);

  MediaProbe probe;
  // H.264 is offered even when no H.264 encoder was found.
  probe.available = {VideoCodec::H264};
  if (choice.av1) probe.available.push_back(VideoCodec::Av1);

  probe.codec = VideoCodec::H264;
  // A value that is not valid UTF-8, names no known codec or names one that is not available
  // leaves H.264; HEVC is never in available, so VELTO_CODEC=hevc is never taken.
  if (const auto raw = env.codec_variable(); raw && base::is_valid_utf8(*raw)) {
    if (const auto wanted = parse_codec_name(*raw);
        wanted && std::ranges::find(probe.available, *wanted) != probe.available.end()) {
      probe.codec = *wanted;
    }
  }

  probe.notes = std::move(choice.notes);
  probe.capture = choice.capture;
  probe.gpu = vendor;
  // The middle slot is always left empty.
  probe.encoders = {choice.h264, std::nullopt, choice.av1};
  return probe;
}

MediaProbe media_probe() {
  // The probe runs once, with thread-safe static initialisation on first use, and every call
  // returns a copy of that result.
  static const MediaProbe probe = probe_media(system_probe_env());
  return probe;
}

}  // namespace velto::media
