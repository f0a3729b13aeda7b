// The engine-event pump against a scripted engine: the test sends the
// events, the view's executor runs on a manual clock.

#include <gtest/gtest.h>

#include "core/links.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/ui/harness.hpp"

namespace velto::ui {
namespace {

using test::UiHarness;
namespace ev = test::events;
namespace engine = rtc::engine;
using engine::ConnectionState;

// These are the tones the fake audio records when a viewer joins and when a connected viewer
// leaves. The tests compare whole sequences of them.
const test::Tone kJoin{740, 980, 0.09f};
const test::Tone kLeave{560, 280, 0.11f};

// Counts the Stop commands among those the view sent. Callers drain the commands first so that
// earlier ones are not counted.
std::size_t stops(const std::vector<engine::EngineCommand>& commands) {
  return std::count_if(commands.begin(), commands.end(),
                       [](const auto& c) { return c.template is<engine::EngineCommand::Stop>(); });
}

// Events are batched. Nothing repaints until 32 ms on the manual clock have passed, and then the
// window repaints once however many events arrived. A tick with no change does not repaint, but a
// change in the update answer alone is enough.
TEST(Pump, OneRepaintPerTickHoweverManyEvents) {
  UiHarness h;
  h.tick();
  EXPECT_EQ(h.window().repaints, 0);  // nothing happened: no repaint
  for (int i = 0; i < 10; ++i) h.emit(ev::log_line(fmt::format("line {}", i)));
  h.advance(std::chrono::milliseconds(31));
  EXPECT_EQ(h.window().repaints, 0);  // not due yet
  h.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(h.window().repaints, 1);
  h.tick();
  EXPECT_EQ(h.window().repaints, 1);
  {
    // The fakes are shared with background work, so the flag is set under their mutex.
    std::lock_guard lock(h.fakes().mutex);
    h.fakes().update_staged = true;
  }
  h.tick();  // only the update answer changed
  EXPECT_TRUE(h.host().update_ready);
  EXPECT_EQ(h.window().repaints, 2);
}

// starting takes the epoch and room, and the link is derived from them. A joined event for another
// epoch (5) is ignored. The matching joined sets live, the resume token and live_since from the
// harness's wall clock.
TEST(Pump, StartingAndJoined) {
  UiHarness h;
  h.host().start();
  h.emit(ev::starting(7, "QQ22RR"));
  h.tick();
  EXPECT_EQ(h.host().epoch, 7u);
  EXPECT_EQ(h.host().room->as_str(), "QQ22RR");
  EXPECT_EQ(h.host().link, core::viewer_link(core::signal_url(), *h.host().room));
  EXPECT_TRUE(h.host().starting);

  h.emit(ev::joined(5));  // another session's welcome
  h.tick();
  EXPECT_FALSE(h.host().live);
  h.emit(ev::joined(7, "token-7", false, "QQ22RR"));
  h.tick();
  EXPECT_TRUE(h.host().live);
  EXPECT_FALSE(h.host().starting);
  EXPECT_EQ(h.host().resume_token, "token-7");
  EXPECT_EQ(h.host().live_since, 1700000000u);
  EXPECT_TRUE(h.host().nat_problem);  // no public mapping
}

// A joined event that arrives before any starting event is accepted, and its epoch is adopted.
TEST(Pump, JoinedWithoutAnEpochYet) {
  UiHarness h;
  h.host().start();
  h.emit(ev::joined(7));
  h.tick();
  EXPECT_TRUE(h.host().live);
  EXPECT_EQ(h.host().epoch, 7u);
}

// The true flag marks a rejoin. It keeps the original start time, clears the preview address and
// the error text, and takes the new token.
TEST(Pump, ARejoinKeepsTheStartTime) {
  UiHarness h;
  h.go_live();
  h.host().preview_url = "https://x/p.jpg";
  h.host().error_text = "signaling dropped";
  h.advance(std::chrono::seconds(100));
  h.emit(ev::joined(5, "tok2", true));
  h.tick();
  EXPECT_EQ(h.host().live_since, 1700000000u);
  EXPECT_FALSE(h.host().preview_url);
  EXPECT_FALSE(h.host().error_text);
  EXPECT_EQ(h.host().resume_token, "tok2");
}

// A wall clock before 1970 is clamped to 1, so live_since never becomes 0 while live.
TEST(Pump, StartTimeBefore1970IsOne) {
  UiHarness h({.wall_clock = std::chrono::system_clock::time_point{} - std::chrono::hours(1)});
  h.go_live();
  EXPECT_EQ(h.host().live_since, 1u);
}

// Once stopped, events for a session the view never named are ignored, so nothing becomes live or
// starting and the epoch stays 0.
TEST(Pump, NothingComesBackAfterAStop) {
  UiHarness h;
  h.host().start();
  h.host().stop();
  h.commands();
  h.emit(ev::starting(9));
  h.emit(ev::joined(9));
  h.tick();
  EXPECT_FALSE(h.host().live || h.host().starting);
  EXPECT_EQ(h.host().epoch, 0u);
}

// Rows are keyed by peer id, so a repeated join adds neither a row nor a tone. Only Connected puts
// a peer into connected_viewers. The leave tone plays only for a viewer that had connected.
TEST(Pump, ViewersComeAndGo) {
  UiHarness h;
  h.go_live();
  h.emit(ev::peer_joined("host-2", "me", std::nullopt, core::Role::Host));  // hosts are not listed
  h.emit(ev::peer_joined("p1", "Ana"));
  h.emit(ev::peer_joined("p1", "Ana"));  // the same id again: one row, one sound
  h.emit(ev::connection("p1", ConnectionState::Connecting));
  h.emit(ev::connection("p1", ConnectionState::Connected));
  h.emit(ev::peer_joined("p2", "Bia"));
  h.tick();
  ASSERT_EQ(h.host().viewer_rows.size(), 2u);
  EXPECT_EQ(h.host().viewer_rows[0].id, "p1");
  EXPECT_EQ(h.host().connected_viewers, (std::set<std::string, std::less<>>{"p1"}));
  EXPECT_EQ(h.fakes().tones, (std::vector<test::Tone>{kJoin, kJoin}));

  h.emit(ev::peer_left("p2"));  // never connected: silent
  h.emit(ev::peer_left("p1"));
  h.tick();
  EXPECT_TRUE(h.host().viewer_rows.empty());
  EXPECT_TRUE(h.host().connected_viewers.empty());
  EXPECT_EQ(h.fakes().tones, (std::vector<test::Tone>{kJoin, kJoin, kLeave}));
}

// A join whose name and client id match an existing row replaces that row. The new id goes to the
// end, and the old id is dropped from the connected and isolated sets. With a 7-byte client id, or
// with none, both rows stay.
TEST(Pump, AReconnectingViewerReplacesItsRow) {
  UiHarness h;
  h.go_live();
  h.emit(ev::peer_joined("old", "Ana", "chrome-12345"));
  h.emit(ev::connection("old", ConnectionState::Connected));
  h.emit(ev::isolated("old", true));
  h.emit(ev::peer_joined("short1", "Bia", "7bytes!"));
  h.emit(ev::peer_joined("new", "Ana", "chrome-12345"));
  h.emit(ev::peer_joined("short2", "Bia", "7bytes!"));
  h.emit(ev::peer_joined("none1", "Cy"));
  h.emit(ev::peer_joined("none2", "Cy"));
  h.tick();
  std::vector<std::string> ids;
  for (const auto& r : h.host().viewer_rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"short1", "new", "short2", "none1", "none2"}));
  EXPECT_TRUE(h.host().connected_viewers.empty());
  EXPECT_TRUE(h.host().isolated_viewers.empty());
}

// Disconnected and Failed remove a peer, and New adds nothing. Isolation true then false cancels
// out. Viewers(0) clears every isolated mark but leaves connected_viewers as it is.
TEST(Pump, CountsConnectionsAndIsolation) {
  UiHarness h;
  h.go_live();
  h.emit(ev::connection("a", ConnectionState::Connected));
  h.emit(ev::connection("b", ConnectionState::Connected));
  h.emit(ev::connection("c", ConnectionState::Connected));
  h.emit(ev::connection("a", ConnectionState::Disconnected));
  h.emit(ev::connection("b", ConnectionState::Failed));
  h.emit(ev::connection("d", ConnectionState::New));
  h.emit(ev::isolated("c", true));
  h.emit(ev::isolated("x", true));
  h.emit(ev::isolated("x", false));
  h.emit(ev::viewers(3));
  h.tick();
  EXPECT_EQ(h.host().connected_viewers, (std::set<std::string, std::less<>>{"c"}));
  EXPECT_EQ(h.host().isolated_viewers, (std::set<std::string, std::less<>>{"c"}));
  EXPECT_EQ(h.host().viewer_count, 3u);
  h.emit(ev::viewers(0));
  h.tick();
  EXPECT_TRUE(h.host().isolated_viewers.empty());
  EXPECT_EQ(h.host().connected_viewers.size(), 1u);  // left alone
}

// NAT reports are ignored while idle. During a session false raises the problem and true clears
// it.
TEST(Pump, NatOnlyDuringASession) {
  UiHarness h;
  h.emit(ev::nat(false));
  h.tick();
  EXPECT_FALSE(h.host().nat_problem);
  h.host().start();
  h.emit(ev::nat(false));
  h.tick();
  EXPECT_TRUE(h.host().nat_problem);
  h.emit(ev::nat(true));
  h.tick();
  EXPECT_FALSE(h.host().nat_problem);
}

// Log lines go out at Info under "velto::ui". Errors go out at Error, with each later line
// indented by four spaces. The notice keeps only the first line.
TEST(Pump, LogAndErrorLines) {
  test::LogCapture log;
  UiHarness h;
  h.go_live();
  h.emit(ev::log_line("codec novo; viewers reconectam"));
  h.emit(ev::error("encoder restart\nsecond line"));
  h.tick();
  EXPECT_EQ(log.messages(base::log::Level::Info, "velto::ui").back(), "codec novo; viewers reconectam");
  EXPECT_EQ(log.messages(base::log::Level::Error, "velto::ui"),
            std::vector<std::string>{"encoder restart\n    second line"});
  // While live only the text changes.
  EXPECT_TRUE(h.host().live);
  EXPECT_EQ(h.host().error_text, "encoder restart");
  EXPECT_EQ(stops(h.commands()), 0u);
}

// An error while starting sends exactly one Stop and clears starting and share_wanted. The
// Viewers(0) and Ended that follow must not wipe the message.
TEST(Pump, AnErrorWhileStartingStopsAndItsNoticeStays) {
  UiHarness h;
  h.host().start();
  h.commands();
  h.emit(ev::starting(4));
  h.emit(ev::error("bind: address in use"));
  h.tick();
  EXPECT_FALSE(h.host().starting || h.host().share_wanted);
  EXPECT_EQ(stops(h.commands()), 1u);
  // The engine answers that stop with Viewers(0) and Ended: the notice stays.
  h.emit(ev::viewers(0));
  h.emit(ev::ended(4));
  h.tick();
  EXPECT_EQ(h.host().error_text, "bind: address in use");
  h.frame();
  EXPECT_TRUE(h.last().has_layer("error-notice"));
}

// With no epoch named yet, the error still sends a stop, and Ended(0) keeps the message.
TEST(Pump, ErrorBeforeTheEngineNamedItsSession) {
  UiHarness h;
  h.host().start();
  h.commands();
  h.emit(ev::error("server: room full"));
  h.emit(ev::ended(0));
  h.tick();
  EXPECT_EQ(h.host().error_text, "server: room full");
  EXPECT_EQ(stops(h.commands()), 1u);
}

// An Ended for an older epoch is ignored. The matching one clears live and error_text and resets
// the epoch to 0.
TEST(Pump, EndedOfTheSession) {
  UiHarness h;
  h.go_live(5);
  h.emit(ev::ended(4));  // an older session
  h.tick();
  EXPECT_TRUE(h.host().live);
  h.host().error_text = "x";  // shown again once idle
  h.emit(ev::ended(5));
  h.tick();
  EXPECT_FALSE(h.host().live);
  EXPECT_FALSE(h.host().error_text);
  EXPECT_EQ(h.host().epoch, 0u);
}

// The new start is issued before the old session's Ended(5) arrives. That Ended must not cancel
// the new share, which goes live on epoch 6.
TEST(Pump, AStartRightAfterAStopSurvivesTheOldSessionsEnd) {
  UiHarness h;
  h.go_live(5);
  h.host().stop();
  h.host().start();  // before the engine's answer to the stop
  h.emit(ev::viewers(0));
  h.emit(ev::ended(5));
  h.emit(ev::starting(6));
  h.emit(ev::joined(6));
  h.tick();
  EXPECT_TRUE(h.host().live);
  EXPECT_EQ(h.host().epoch, 6u);
}

// After the engine ends, the share stops and kEngineGoneText is shown. Every later start is
// refused, shows the text again and sends no Start.
TEST(Pump, AnEngineThatEndsEndsTheShareAndNoneStartsAgain) {
  UiHarness h;
  h.go_live();
  test::LogCapture log;
  h.end_engine();
  h.tick();
  EXPECT_FALSE(h.host().live);
  EXPECT_EQ(h.host().error_text, std::string(kEngineGoneText));
  EXPECT_TRUE(log.contains("the engine has ended; sharing is no longer possible"));

  h.host().error_text.reset();  // dismissed
  h.host().start();
  EXPECT_FALSE(h.host().starting);
  EXPECT_EQ(h.host().error_text, std::string(kEngineGoneText));
  const auto sent = h.commands();
  EXPECT_TRUE(std::ranges::none_of(sent, [](const auto& c) { return c.template is<engine::EngineCommand::Start>(); }));
}

// Audio, Stats and Bitrate events leave the visible state alone.
TEST(Pump, AudioStatsAndBitrateChangeNothingShown) {
  UiHarness h;
  h.go_live();
  h.emit(engine::EngineEvent::Audio{true});
  h.emit(engine::EngineEvent::Stats{10, 5});
  h.emit(engine::EngineEvent::Bitrate{5000, 8000});
  h.tick();
  EXPECT_TRUE(h.host().live);
  EXPECT_EQ(h.host().viewer_count, 0u);
}

// With the host view destroyed, ticks do nothing and no repaint happens.
TEST(Pump, AViewGoneStopsNothing) {
  UiHarness h;
  h.host_ptr().reset();
  h.tick();  // the task finds no view and skips
  h.tick();
  EXPECT_EQ(h.window().repaints, 0);
}

}  // namespace
}  // namespace velto::ui
