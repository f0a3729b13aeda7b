/*
 * Pins the kind number, the kind name and the blocking flag of each EngineEvent alternative, and
 * checks that a Start command hands back its StartParams unchanged.
 */
#include "rtc/engine/commands.hpp"

#include <gtest/gtest.h>

namespace velto::rtc::engine {
namespace {

// The parse result is dereferenced without a check, so every test here relies on "ABC123" being a
// valid room code.
const core::RoomCode kRoom = *core::RoomCode::parse("ABC123");

TEST(EngineEvent, KindNumbersAndNamesFollowTheListOrder) {
  struct Row {
    EngineEvent event;
    std::size_t kind;
    std::string_view name;
    bool blocking;
  };
  // Kind numbers follow the list order from 0 to 14. In this table the four events with an empty
  // name (Starting, Joined, Error, Ended) are exactly the blocking ones.
  const Row rows[] = {
      {EngineEvent::Starting{.epoch = 1, .room = kRoom}, 0, "", true},
      {EngineEvent::Joined{.room = kRoom}, 1, "", true},
      {EngineEvent::PeerJoined{}, 2, "peer_joined", false},
      {EngineEvent::PeerLeft{}, 3, "peer_left", false},
      {EngineEvent::Viewers{}, 4, "viewers", false},
      {EngineEvent::Audio{}, 5, "audio", false},
      {EngineEvent::Connection{}, 6, "connection", false},
      {EngineEvent::Stats{}, 7, "stats", false},
      {EngineEvent::Bitrate{}, 8, "bitrate", false},
      {EngineEvent::PeerIsolated{}, 9, "peer_isolated", false},
      {EngineEvent::Nat{}, 10, "nat", false},
      {EngineEvent::Log{}, 11, "log", false},
      {EngineEvent::Error{}, 12, "", true},
      {EngineEvent::Ended{}, 13, "", true},
      {EngineEvent::CaptureGap{}, 14, "capture_gap", false},
  };
  for (const auto& row : rows) {
    // Tags each failure with the row's kind, since one loop checks every row.
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(row.event.kind(), row.kind);
    EXPECT_EQ(row.event.kind_name(), row.name);
    EXPECT_EQ(row.event.is_blocking(), row.blocking);
  }
}

TEST(EngineCommand, StartCarriesItsParametersUnchanged) {
  const StartParams params{.display_name = "Ana", .signal_url = "ws://127.0.0.1:1", .width = 100, .room = kRoom};
  const EngineCommand command = EngineCommand::Start{params};
  ASSERT_TRUE(command.is<EngineCommand::Start>());
  // The comparison uses StartParams' operator==, so every field must come back equal.
  EXPECT_EQ(command.get_if<EngineCommand::Start>()->params, params);
  EXPECT_TRUE(params.capture_target.monitor());
}

}  // namespace
}  // namespace velto::rtc::engine
