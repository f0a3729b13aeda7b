/*
 * Tests upload_preview against a loopback HTTP server: it PUTs the picture bytes to the room's
 * preview path with a bearer token and a JPEG content type, and reports whether it succeeded and
 * the second it began. Only 200 and 204 count as success; other 2xx statuses and error statuses
 * log different info lines. A server that stalls is given up on after about eight seconds.
 */
#include "app/preview.hpp"

#include <gtest/gtest.h>

#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::app {
namespace {

using namespace std::chrono_literals;

// Seconds since the Unix epoch, the unit that result.started_at is compared in.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A job for room ABC123 with token tok-1 and a four-byte picture, sent to the given server.
PreviewUpload job(const test::HttpTestServer& server) {
  return PreviewUpload{server.base_url(), "ABC123", "tok-1", {0xff, 0xd8, 0xff, 0xd9}};
}

TEST(PreviewUpload, PutsThePictureWithBearerAndType) {
  test::HttpTestServer server([](const test::HttpRequest&) { return test::HttpResponse{204}; });
  const auto before = now_seconds();
  const auto result = upload_preview(job(server));
  EXPECT_TRUE(result.ok);
  EXPECT_GE(result.started_at, before);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/rooms/ABC123/preview");
  // The request body must be the job's four bytes, unchanged.
  EXPECT_EQ(requests[0].body, std::string("\xff\xd8\xff\xd9", 4));
  std::vector<std::pair<std::string, std::string>> ours;
  // Any other headers the client sends are ignored; only these two are compared, in the order they
  // arrive.
  for (const auto& h : requests[0].headers) {
    if (h.first == "authorization" || h.first == "content-type") ours.push_back(h);
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer tok-1"},
                                                                    {"content-type", "image/jpeg"}}));
}

TEST(PreviewUpload, OnlyTwoHundredAndTwoHundredFourSucceed) {
  struct Row {
    unsigned status;
    bool ok;
    std::string line;  // "{}" stands for the server's address
  };
  const Row rows[] = {
      {200, true, ""},
      {201, false, "discord preview upload 201"},
      {202, false, "discord preview upload 202"},
      {401, false, "discord preview upload: HTTP status 401 Unauthorized for url ({}/rooms/ABC123/preview)"},
      {403, false, "discord preview upload: HTTP status 403 Forbidden for url ({}/rooms/ABC123/preview)"},
  };
  for (const auto& row : rows) {
    // A fresh server for each row, so its address and its request log start clean.
    test::HttpTestServer server([&](const test::HttpRequest&) { return test::HttpResponse{row.status, "body"}; });
    test::LogCapture logs;
    EXPECT_EQ(upload_preview(job(server)).ok, row.ok) << row.status;
    std::string line = row.line;
    // Each server has its own address, so it is put into the expected line here.
    if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, server.base_url());
    EXPECT_EQ(logs.messages(base::log::Level::Info, kPreviewTarget),
              row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line})
        << row.status;
  }
}

TEST(PreviewUpload, AServerThatStallsFailsAfterEightSeconds) {
  // The response is held back ten seconds, longer than the upload waits.
  test::HttpTestServer server([](const test::HttpRequest&) { return test::HttpResponse{204, "", 10s}; });
  test::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  const auto before = now_seconds();
  const auto result = upload_preview(job(server));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(result.ok);
  // A window from 7.5 to 10 seconds brackets an eight-second timeout without waiting out the
  // server's delay.
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 10s);
  // One second of slack covers a clock second that ticks over between the two readings.
  EXPECT_LE(result.started_at, before + 1);  // the second it began, not when it gave up
  ASSERT_EQ(logs.count("discord preview upload: error sending request for url ("), 1u);
  EXPECT_TRUE(logs.contains("timed out"));
}

}  // namespace
}  // namespace velto::app
