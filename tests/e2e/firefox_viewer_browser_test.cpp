// Debian's Firefox ESR as a viewer (headless, driven over its own WebDriver
// BiDi): a viewer that is not Chromium and whose build has no H.264. The
// stack's test host streams on one shared socket; everything runs in a
// loopback-only namespace.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/browser.hpp"
#include "tests/support/host/test_host.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// One Firefox and one server for the cases of this program.
class FirefoxViewer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto error = enter_loopback_namespace()) throw std::runtime_error(*error);
    server_ = new DevServer();
    browser_ = new BrowserHarness(Browser::FirefoxEsr);
  }
  static void TearDownTestSuite() {
    delete browser_;
    delete server_;
  }
  void TearDown() override { browser_->close("v1"); }

  TestHostOptions options(TestVideo video) const {
    TestHostOptions o;
    o.server = server_->url();
    o.video = video;
    return o;
  }
  void open_viewer(const TestHostOptions& o) {
    const auto reply = browser_->open("v1", fmt::format("{}/{}", server_->url(), o.room));
    ASSERT_TRUE(reply_ok(reply)) << reply;
  }
  // The sound plays: received packets grow by a second's worth, within a generous time.
  void expect_sound() {
    const auto packets = browser_->number("v1", "s.audio && s.audio.packets_received");
    const auto more = browser_->wait(
        "v1", fmt::format("s.connection === 'connected' && s.audio && s.audio.packets_received >= {}", packets + 50));
    ASSERT_TRUE(reply_ok(more)) << more;
    EXPECT_EQ(browser_->text("v1", "s.audio.codec"), "opus");
  }

  static DevServer* server_;
  static BrowserHarness* browser_;
  LogCapture log{"velto_webrtc::peer=info", std::getenv("VELTO_TEST_ECHO") != nullptr};
};

DevServer* FirefoxViewer::server_ = nullptr;
BrowserHarness* FirefoxViewer::browser_ = nullptr;

// Offered H.264, which it cannot decode, it turns the video section down
// and takes the bundle's tagged audio section: it connects and plays the
// sound, and the host sends no video.
TEST_F(FirefoxViewer, OfferedH264ItHearsTheSound) {
  const auto o = options(TestVideo::H264);
  TestHost host(o);
  ASSERT_TRUE(host.wait_for([](const HostReport& r) { return r.joined || !r.error.empty(); })) << host.report().error;
  open_viewer(o);
  const auto connected = browser_->wait("v1", "s.connection === 'connected'", 60s);
  ASSERT_TRUE(reply_ok(connected)) << connected;
  expect_sound();
  const auto report = host.report();
  ASSERT_EQ(report.viewers.size(), 1u);
  EXPECT_NE(report.viewers[0].answer.find("m=video 0 "), std::string::npos) << report.viewers[0].answer;
  EXPECT_TRUE(log.contains("the answer has no video/H264 codec for it"));
  EXPECT_EQ(browser_->number("v1", "s.video && s.video.frames_decoded"), 0);
  EXPECT_EQ(report.error, "");
}

// Offered AV1 it decodes the picture and plays the sound.
TEST_F(FirefoxViewer, OfferedAv1ItDecodesBoth) {
  const auto o = options(TestVideo::Av1);
  TestHost host(o);
  ASSERT_TRUE(host.wait_for([](const HostReport& r) { return r.joined || !r.error.empty(); })) << host.report().error;
  open_viewer(o);
  const auto decoding = browser_->wait("v1", "s.video && s.video.frames_decoded >= 30", 60s);
  ASSERT_TRUE(reply_ok(decoding)) << decoding;
  EXPECT_EQ(browser_->text("v1", "s.video.codec"), "AV1");
  EXPECT_EQ(browser_->number("v1", "s.video.frame_width"), o.width);
  EXPECT_EQ(browser_->number("v1", "s.video.frame_height"), o.height);
  expect_sound();
  EXPECT_EQ(host.report().error, "");
}

}  // namespace
}  // namespace velto::test
