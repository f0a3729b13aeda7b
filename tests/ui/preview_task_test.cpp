// The preview and presence task on the manual clock, its grab and upload on
// a background executor the test runs by hand.

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/ui/harness.hpp"

namespace velto::ui {
namespace {

using namespace std::chrono_literals;
using test::UiHarness;
namespace ev = test::events;

// With a signal URL whose web base is https.
class SignalUrl {
 public:
  explicit SignalUrl(const char* url) { ::setenv("VELTO_SIGNAL_URL", url, 1); }
  ~SignalUrl() { ::unsetenv("VELTO_SIGNAL_URL"); }
};

// Runs the background jobs as the executor hands them out: the grab, then
// (posted back to the window's thread) the upload.
void run_cycle(UiHarness& h) {
  for (int i = 0; i < 4; ++i) {
    h.background().run_all();
    h.executor().run_ready();
  }
}

std::size_t uploads(UiHarness& h) {
  std::lock_guard lock(h.fakes().mutex);
  return h.fakes().uploads.size();
}

TEST(PreviewTask, FirstAfter8SecondsThenEvery20UntilOneSucceeds) {
  SignalUrl url("wss://signal.example.test");
  test::LogCapture log;
  UiHarness h;
  h.fakes().upload_result = {false, 1};
  h.advance(5s);
  h.go_live(1);
  h.advance(2900ms);  // 7.9 s + the tick
  EXPECT_EQ(h.background().pending(), 0u);
  h.advance(100ms);
  EXPECT_EQ(h.background().pending(), 1u);  // the grab, at second 8
  run_cycle(h);
  EXPECT_EQ(uploads(h), 1u);
  {
    std::lock_guard lock(h.fakes().mutex);
    EXPECT_EQ(h.fakes().grabs, std::vector<media::CaptureTarget>{h.host().capture_target});
    const auto& job = h.fakes().uploads[0];
    EXPECT_EQ(job.web_base, "https://signal.example.test");
    EXPECT_EQ(job.room, "7K2Q9M");
    EXPECT_EQ(job.token, "tok");
    EXPECT_EQ(job.picture, (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
  }
  EXPECT_FALSE(h.host().preview_url);
  h.advance(19s);
  EXPECT_EQ(h.background().pending(), 0u);
  h.advance(1s);
  EXPECT_EQ(h.background().pending(), 1u);

  h.fakes().upload_result = {true, 1700000000};
  run_cycle(h);
  EXPECT_EQ(h.host().preview_url, "https://signal.example.test/p/7K2Q9M.jpg?v=1700000000");
  EXPECT_TRUE(log.contains("discord preview https://signal.example.test/p/7K2Q9M.jpg?v=1700000000"));
  // The presence now carries the picture.
  const auto sent = h.presence();
  ASSERT_FALSE(sent.empty());
  const auto* set = std::get_if<app::PresenceCommand::Set>(&sent.back().kind);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->update.image_url, "https://signal.example.test/p/7K2Q9M.jpg?v=1700000000");

  // After one success the wait is 900 s, in later sessions too.
  h.advance(899s);
  EXPECT_EQ(h.background().pending(), 0u);
  h.advance(1s);
  EXPECT_EQ(h.background().pending(), 1u);
}

TEST(PreviewTask, NothingWithoutHttpsOrToken) {
  {
    SignalUrl url("ws://127.0.0.1:8080");
    UiHarness h;
    h.go_live(1);
    h.advance(60s);
    EXPECT_EQ(h.background().pending(), 0u);
  }
  {
    SignalUrl url("wss://signal.example.test");
    UiHarness h;
    h.go_live(1, "");
    h.advance(60s);
    EXPECT_EQ(h.background().pending(), 0u);
  }
  {
    SignalUrl url("wss://signal.example.test");
    UiHarness h;  // not live
    h.advance(60s);
    EXPECT_EQ(h.background().pending(), 0u);
  }
}

TEST(PreviewTask, NoFrame) {
  SignalUrl url("wss://signal.example.test");
  test::LogCapture log;
  UiHarness h;
  h.fakes().thumbnail.reset();
  h.go_live(1);
  h.advance(8s);
  run_cycle(h);
  EXPECT_TRUE(log.contains("discord preview: no frame"));
  EXPECT_EQ(uploads(h), 0u);
  h.advance(20s);
  EXPECT_EQ(h.background().pending(), 1u);  // the wait did not change
}

TEST(PreviewTask, AStopDuringTheUploadDropsTheAddress) {
  SignalUrl url("wss://signal.example.test");
  test::LogCapture log;
  UiHarness h;
  h.go_live(1);
  h.advance(8s);
  h.background().run_all();  // the grab
  h.executor().run_ready();  // its result: the upload is queued
  h.host().stop();
  run_cycle(h);
  EXPECT_TRUE(log.contains("discord preview https://signal.example.test/p/7K2Q9M.jpg?v=1700000000"));
  EXPECT_FALSE(h.host().preview_url);
}

TEST(PreviewTask, AViewGoneEndsNothing) {
  SignalUrl url("wss://signal.example.test");
  UiHarness h;
  h.go_live(1);
  h.advance(8s);
  h.host_ptr().reset();
  run_cycle(h);  // the job finishes; its result finds no view
  h.advance(20s);
  EXPECT_EQ(h.background().pending(), 0u);
}

}  // namespace
}  // namespace velto::ui
