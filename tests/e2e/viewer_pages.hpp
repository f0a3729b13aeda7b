#pragma once
// What the engine's browser tests ask of the viewer pages that the shared
// Chromium opens on the development server, and the session API they give
// the engine (candidates on loopback too, where the test namespace has
// nothing else).

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/id.hpp"
#include "rtc/engine/services.hpp"
#include "rtc/webrtc_api.hpp"
#include "tests/support/browser.hpp"

namespace velto::test {

// `adjust` changes the session's settings further (the ICE timings, say).
inline auto loopback_session_api(std::function<void(webrtc::SettingEngine&)> adjust = {}) {
  return [adjust = std::move(adjust)](
             const std::shared_ptr<webrtc::ice::UdpMux>& mux, media::VideoCodec codec,
             bool main_first) -> std::expected<std::shared_ptr<webrtc::Api>, rtc::engine::EngineError> {
    auto settings = rtc::session_settings(mux);
    settings.ip_filter = [](const webrtc::net::IpAddress& a) { return a.is_loopback() || rtc::net::usable_ip(a); };
    if (adjust) adjust(settings);
    auto api = rtc::build_webrtc_api(std::move(settings), codec, main_first);
    if (!api) return std::unexpected(rtc::engine::EngineError(api.error().message()));
    return *api;
  };
}

// The pages of one test: opened on a room, read through window.veltoState()
// (`s` in expressions), closed at the end.
class ViewerPages {
 public:
  ViewerPages(BrowserHarness& browser, std::string server_url) : browser_(browser), url_(std::move(server_url)) {}
  ~ViewerPages() {
    for (const auto& id : open_) browser_.close(id);
  }
  ViewerPages(const ViewerPages&) = delete;
  ViewerPages& operator=(const ViewerPages&) = delete;

  // `init`: a script run in the page before the page's own.
  void open(const std::string& id, const core::RoomCode& room, std::string_view init = {}) {
    const auto reply = browser_.open(id, fmt::format("{}/{}", url_, room), init);
    ASSERT_TRUE(reply_ok(reply)) << reply;
    open_.push_back(id);
  }
  // Waits until `until` (an expression over s) holds; the harness's reply.
  std::string wait(const std::string& id, const std::string& until,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return browser_.wait(id, until, limit);
  }
  // Closes the page now (its signaling socket goes with it).
  std::string close(const std::string& id) {
    std::erase(open_, id);
    return browser_.close(id);
  }
  // The raw JSON value of a script's result (written without double quotes).
  std::optional<std::string> eval(const std::string& id, const std::string& js) {
    return json_member(browser_.eval(id, js), "value");
  }
  double number(const std::string& id, const std::string& expression) { return browser_.number(id, expression); }
  std::string text(const std::string& id, const std::string& expression) { return browser_.text(id, expression); }
  std::string peer_id(const std::string& id) { return text(id, "s.peer_id"); }
  // Frames decoded grow by `more` within a generous time, whatever the machine's speed.
  void expect_decoding(const std::string& id, int more, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto n = number(id, "s.video && s.video.frames_decoded");
    const auto reply = wait(id, fmt::format("s.video && s.video.frames_decoded >= {}", n + more), limit);
    EXPECT_TRUE(reply_ok(reply)) << reply;
  }

  static std::string unquote(const std::string& json) {
    return json.size() >= 2 && json.front() == '"' ? json.substr(1, json.size() - 2) : json;
  }

 private:
  BrowserHarness& browser_;
  std::string url_;
  std::vector<std::string> open_;
};

}  // namespace velto::test
