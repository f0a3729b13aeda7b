/*
 * Uploads one JPEG preview with a single HTTP PUT to the room's preview address, authorised by the
 * job's token as a bearer credential. The result carries success or failure and the Unix time
 * taken before the request was sent.
 */
#include "app/preview.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/http_client.hpp"
#include "base/log.hpp"

namespace velto::app {

namespace {

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 1 rather than a wrapped negative count, the same value as the
  // result's default.
  if (since.count() < 0) return 1;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

PreviewUploadResult upload_preview(PreviewUpload job) {
  // Taken first, so that a slow upload still reports when it began.
  const auto started_at = unix_seconds_now();
  const auto url = fmt::format("{}/rooms/{}/preview", job.web_base, job.room);
  const HttpOptions options{std::chrono::seconds(8), job.ca_file, 64 * 1024};
  auto status = http_put(url, {{"authorization", fmt::format("Bearer {}", job.token)}, {"content-type", "image/jpeg"}},
                         job.picture, options);
  if (!status) {
    base::log::info(kPreviewTarget, "discord preview upload: {}", status.error());
    return {false, started_at};
  }
  // Any status other than 200 or 204 counts as failure and is logged with its number.
  if (*status != 200 && *status != 204) {
    base::log::info(kPreviewTarget, "discord preview upload {}", *status);
    return {false, started_at};
  }
  return {true, started_at};
}

}  // namespace velto::app
