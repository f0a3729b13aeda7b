// The engine against the development signaling server on loopback: the
// join, the welcome wait, the stop order on the wire, reconnects with the
// resume token and the backoff. The engine's clock is manual; the server's
// fault controls shape each case.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/netns.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using test::EngineHarness;
using test::start_params;

const core::RoomCode kRoom = *core::RoomCode::parse("ABC123");

const Value* member(const Value& object, std::string_view name) {
  const auto* members = object.get_if<base::json::Object>();
  if (members == nullptr) return nullptr;
  for (const auto& m : *members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}
std::string text_of(const Value& object, std::string_view name) {
  const auto* v = member(object, name);
  const auto* s = v ? v->get_if<std::string>() : nullptr;
  return s ? *s : std::string("<absent>");
}

// One frame the server got from or sent to the host.
struct Frame {
  std::uint64_t seq = 0;
  std::string t;
  Value json;
};

// The server's test controls, through curl.
class Control {
 public:
  explicit Control(std::string base) : base_(std::move(base)) {}

  Value get(const std::string& path) const {
    auto parsed = base::json::parse(velto::test::shell(fmt::format("curl -sS --max-time 90 '{}{}'", base_, path)));
    if (!parsed) throw std::runtime_error("control answer: " + parsed.error().message());
    return std::move(*parsed);
  }
  void post(const std::string& path, const std::string& body) const {
    velto::test::shell(fmt::format(
        "curl -sS --max-time 30 -X POST -H 'content-type: application/json' --data '{}' '{}{}'", body, base_, path));
  }

  // The frames of `kind` ("recv": from the host, "send": to it) after
  // `since`, waiting up to 60 s until at least `count` have come.
  std::vector<Frame> frames(std::string_view kind, std::uint64_t since, std::size_t count,
                            std::string_view t = {}) const {
    std::vector<Frame> out;
    std::uint64_t after = since;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // At least one round: frames already there count even when none are awaited.
    for (bool first = true; first || (out.size() < count && std::chrono::steady_clock::now() < give_up);
         first = false) {
      const auto answer =
          get(fmt::format("/_control/events?since={}&wait={}&room=ABC123&kind={}{}", after,
                          out.size() < count ? 10000 : 0, kind, t.empty() ? std::string() : fmt::format("&t={}", t)));
      for (const auto& event : *member(answer, "events")->get_if<base::json::Array>()) {
        after = *member(event, "seq")->get_if<std::uint64_t>();
        auto parsed = base::json::parse(text_of(event, "text"));
        if (!parsed) continue;  // a text "ping"
        out.push_back(Frame{after, text_of(*parsed, "t"), std::move(*parsed)});
      }
    }
    return out;
  }

  // Waits until the host has sent a telemetry row with `fingerprint`.
  bool wait_obs(std::string_view fingerprint) const {
    std::uint64_t after = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& f : frames("recv", after, 1, "obs")) {
        after = f.seq;
        if (text_of(f.json, "fingerprint") == fingerprint) return true;
      }
    }
    return false;
  }

  void arm(const std::string& fault) const { post("/_control/faults", fault); }
  void drop_host() const { post("/_control/drop", R"({"room":"ABC123","role":"host","how":"terminate"})"); }

 private:
  std::string base_;
};

struct SignalingFixture : ::testing::Test {
  velto::test::DevServer server;
  Control control{server.url()};

  void SetUp() override { control.post("/_control/reset", "{}"); }

  // Starts a session for the server and waits until the window is told it joined.
  EngineEvent::Joined start_and_join(EngineHarness& h) {
    h.send(EngineCommand::Start{start_params(server.url())});
    return h.next_of<EngineEvent::Joined>();
  }
};

TEST_F(SignalingFixture, JoinsWithTheHostsHelloAndStopsInOrderOnTheWire) {
  EngineHarness h;
  const auto joined = start_and_join(h);
  EXPECT_FALSE(joined.self_id.empty());
  EXPECT_EQ(joined.encoder, "MediaFoundation H.264");
  EXPECT_EQ(joined.capture, "DDA");
  EXPECT_FALSE(joined.resume_token.empty());
  EXPECT_EQ(joined.epoch, 1u);
  EXPECT_EQ(joined.room, kRoom);
  EXPECT_TRUE(joined.hardware_encoder);
  EXPECT_FALSE(joined.reachable);

  const auto hello = control.frames("recv", 0, 1, "hello").at(0).json;
  const auto session = h.on_engine([](Engine& e) { return e.session_id; });
  EXPECT_EQ(text_of(hello, "name"), "Ana");
  EXPECT_EQ(text_of(hello, "role"), "host");
  EXPECT_EQ(*member(hello, "v")->get_if<std::uint64_t>(), 1u);
  EXPECT_EQ(*member(hello, "fps")->get_if<std::uint64_t>(), 30u);
  EXPECT_EQ(*member(hello, "width")->get_if<std::uint64_t>(), 1280u);
  EXPECT_EQ(*member(hello, "height")->get_if<std::uint64_t>(), 720u);
  EXPECT_EQ(text_of(hello, "session"), session);
  EXPECT_EQ(text_of(hello, "client"), "h" + session);
  EXPECT_EQ(text_of(hello, "release"), "0.6.5");
  EXPECT_EQ(text_of(hello, "os"), "windows");
  EXPECT_EQ(member(hello, "pass"), nullptr);
  EXPECT_EQ(member(hello, "resume"), nullptr);

  // An ordinary row waits for its merge deadline; the stop sends it after
  // "live_end" and before the goodbye.
  h.on_engine([](Engine& e) { e.telemetry("pli", "pli:idr", "forced idr for v1"); });
  h.send(EngineCommand::Stop{});
  EXPECT_EQ(h.next_of<EngineEvent::Ended>(), EngineEvent::Ended{1});
  ASSERT_GE(h.seen.size(), 2u);
  EXPECT_EQ(h.seen[h.seen.size() - 2], EngineEvent(EngineEvent::Viewers{0}));

  const auto sent = control.frames("recv", 0, 10);
  std::vector<std::string> order;
  for (const auto& f : sent) order.push_back(f.t == "obs" ? text_of(f.json, "fingerprint") : f.t);
  EXPECT_EQ(order, (std::vector<std::string>{"hello", "ice:nat", "ice:blocked", "boot", "probe", "ice:blocked",
                                             "ice:stun", "signal_ok", "live_end", "pli:idr", "bye"}));
  EXPECT_EQ(text_of(sent.at(8).json, "msg"), "hangup");
  EXPECT_EQ(text_of(sent.at(9).json, "msg"), "forced idr for v1");
}

TEST_F(SignalingFixture, AShutdownWhileLiveSaysGoodbyeAndClosesTheWebsocketBeforeTheEngineEnds) {
  {
    EngineHarness h;
    start_and_join(h);
  }  // the handle's drop, as at the program's exit: Shutdown, then the runtime stops
  std::vector<std::string> order;
  for (const auto& f : control.frames("recv", 0, 10))
    order.push_back(f.t == "obs" ? text_of(f.json, "fingerprint") : f.t);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], "live_end");
  EXPECT_EQ(order.back(), "bye");
  // A close frame without a status (1005), not a connection that just went (1006).
  const auto closes = control.get("/_control/events?since=0&wait=10000&room=ABC123&kind=close&role=host");
  const auto& events = *member(closes, "events")->get_if<base::json::Array>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*member(events[0], "code")->get_if<std::uint64_t>(), 1005u);
}

TEST_F(SignalingFixture, ADroppedLinkRejoinsAtOnceWithTheResumeToken) {
  EngineHarness h;
  const auto joined = start_and_join(h);
  h.advance(5s);  // the link has lived longer than the backoff
  control.drop_host();
  EXPECT_EQ(h.next_log("signaling dropped"), "signaling dropped; reconnecting same room");
  h.next_log("connecting ");
  const auto hellos = control.frames("recv", 0, 2, "hello");
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(text_of(hellos[1].json, "resume"), joined.resume_token);
  h.next_log("ice stun ");  // the second welcome
  EXPECT_EQ(h.on_engine([](Engine& e) { return e.signal_state; }), SignalState::Joined);
  for (const auto& e : h.drain()) EXPECT_FALSE(e.is<EngineEvent::Joined>());
  EXPECT_TRUE(control.wait_obs("signal_fail:drop"));
}

TEST_F(SignalingFixture, AServerRestartIsRejoinedAfterTheBackoff) {
  EngineHarness h;
  const auto joined = start_and_join(h);
  h.advance(5s);
  const std::string url = server.url();
  const auto port = server.port();
  server.process().stop();
  h.next_log("signaling dropped; reconnecting same room");
  h.next_log("connecting ");
  // The server is gone: that connect fails and the next one waits 4 s.
  ASSERT_TRUE(h.wait_armed_in(4s));
  velto::test::DevServer again({"--port", std::to_string(port)});
  ASSERT_EQ(again.url(), url);
  h.advance(4s);
  h.next_log("connecting ");
  h.next_log("ice stun ");
  const auto hello = Control(again.url()).frames("recv", 0, 1, "hello").at(0).json;
  EXPECT_EQ(text_of(hello, "resume"), joined.resume_token);
}

TEST_F(SignalingFixture, ARefusedWelcomeRetriesAfterTheBackoffAndThenJoins) {
  control.arm(
      R"({"fault":"malformed","room":"ABC123","text":"{\"t\":\"welcome\",\"peer_id\":\"p1\",\"room\":\"ABC123\",\"role\":\"guest\",\"peers\":[],\"ice\":{\"ice_servers\":[]}}"})");
  EngineHarness h;
  h.send(EngineCommand::Start{start_params(server.url())});
  EXPECT_EQ(h.next_log("welcome rejected"),
            "welcome rejected (signaling assigned Guest; desktop publishes as host); retrying");
  ASSERT_TRUE(h.wait_armed_in(4s));
  h.advance(4s - 1ms);
  EXPECT_EQ(control.frames("recv", 0, 1, "hello").size(), 1u);
  h.advance(1ms);
  // The first accepted welcome tells the window, although an attempt failed before it.
  const auto joined = h.next_of<EngineEvent::Joined>();
  EXPECT_EQ(joined.epoch, 1u);
  EXPECT_TRUE(control.wait_obs("signal_fail:welcome"));
}

TEST_F(SignalingFixture, ConnectFailuresAreReportedOnceJoined) {
  // A server error with retry_after, a withheld welcome, a broken frame.
  control.arm(R"({"fault":"error","room":"ABC123","message":"busy","retry_after":5})");
  control.arm(R"({"fault":"withhold_welcome","room":"ABC123"})");
  control.arm(R"({"fault":"malformed","room":"ABC123"})");
  EngineHarness h;
  h.send(EngineCommand::Start{start_params(server.url())});
  ASSERT_TRUE(h.wait_armed_in(4s));
  h.advance(4s);
  // The welcome wait is 10 s from the queued hello.
  ASSERT_TRUE(h.wait_armed_in(10s));
  h.advance(10s);
  ASSERT_TRUE(h.wait_armed_in(8s));
  h.advance(8s);
  ASSERT_TRUE(h.wait_armed_in(16s));
  h.advance(16s);
  h.next_of<EngineEvent::Joined>();

  std::vector<std::string> failures;
  for (const auto& f : control.frames("recv", 0, 12)) {
    if (text_of(f.json, "fingerprint") == "signal_fail:connect") failures.push_back(text_of(f.json, "msg"));
  }
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0], "protocol: busy");
  EXPECT_EQ(failures[1], fmt::format("protocol: timeout waiting for welcome from {}", server.url()));
  EXPECT_TRUE(failures[2].starts_with("protocol: bad signaling json: ")) << failures[2];
}

TEST_F(SignalingFixture, ALinkThatDiesAtOnceWaitsForTheBackoffInsteadOfLooping) {
  EngineHarness h;
  start_and_join(h);
  for (const auto backoff : {4s, 8s, 16s}) {
    SCOPED_TRACE(backoff.count());
    const auto hellos = control.frames("recv", 0, 0, "hello").size();
    control.drop_host();
    h.next_log("signaling dropped; reconnecting same room");
    ASSERT_TRUE(h.wait_armed_in(backoff));
    EXPECT_EQ(control.frames("recv", 0, 0, "hello").size(), hellos);  // no reconnect yet
    h.advance(backoff);
    h.next_log("ice stun ");  // joined again
  }
}

}  // namespace
}  // namespace velto::rtc::engine
