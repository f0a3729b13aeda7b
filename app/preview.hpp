#pragma once
// The preview picture's upload to the service's web side, for the presence
// image. Log target "velto::preview".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::app {

inline constexpr std::string_view kPreviewTarget = "velto::preview";

// One upload, moved into the background job.
struct PreviewUpload {
  std::string web_base;               // https URL without a trailing '/'
  std::string room;                   // the six-symbol room code
  std::string token;                  // the resume token, sent as bearer credential
  std::vector<std::uint8_t> picture;  // JPEG bytes
  // Test roots for an https server of the tests; empty for the system's.
  std::optional<std::filesystem::path> ca_file{};
};

struct PreviewUploadResult {
  bool ok = false;
  std::uint64_t started_at = 1;  // Unix seconds when the upload began (1 before 1970)
};

// One PUT to "{web_base}/rooms/{room}/preview" within 8 seconds; success only
// on 200 or 204. Blocks; every problem ends as a false flag and a log line.
PreviewUploadResult upload_preview(PreviewUpload job);

}  // namespace velto::app
