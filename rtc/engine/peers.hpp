#pragma once
// The viewers of a live session: one WebRTC peer connection each, made from
// the session's API object on the shared socket, with its own video output
// and Opus track. The host always offers. This is the engine's ViewerSet
// (joins, offers, answers, candidates both ways, states, departures, ICE
// restarts) and the viewer side of its feedback decisions (key frames,
// losses, key-frame-only isolation).
//
// Threading: everything runs on the engine thread, inside the run loop; the
// stack's callbacks and the RTCP tasks run there too and only offer
// messages to the loop's channels. No locks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/video.hpp"
#include "rtc/abr.hpp"
#include "rtc/engine/media_outputs.hpp"
#include "rtc/engine/peer_reports.hpp"
#include "rtc/engine/services.hpp"
#include "rtc/engine/video_out.hpp"
#include "rtc/engine/viewer_feedback.hpp"
#include "webrtc/peer_connection.hpp"

namespace velto::rtc::engine {

// The viewer candidates one connection takes: while its answer is not
// applied the newest are kept; once applied, candidates past this many are
// dropped (every one is paired with the others, so a flood would cost the
// engine thread more at each new one).
inline constexpr std::size_t kRemoteCandidateLimit = 200;
inline constexpr std::uint8_t kMaxIceRestarts = 3;
inline constexpr std::chrono::seconds kIceRestartCooldown{20};
// A viewer stays in or out of key-frame-only video at least this long.
inline constexpr std::chrono::seconds kIsolationHold{12};
// Video codec codes of an answer: 0 H.264, 1 H.265, 2 AV1, 3 none.
struct Peer {
  std::optional<std::string> client;
  std::shared_ptr<webrtc::PeerConnection> connection;
  std::shared_ptr<VideoOut> video_out;
  std::shared_ptr<AudioTrack> audio_track;
  std::shared_ptr<CandidateBuffer> local_candidates;
  std::deque<webrtc::ice::IceCandidateInit> pending_remote_candidates;
  std::optional<media::VideoCodec> viewer_codec;  // of the applied answer
  bool answer_applied = false;
  // Candidates handed to the connection since its answer was applied.
  std::size_t remote_candidates_taken = 0;

  bool connected() const { return connection->connection_state() == webrtc::PeerConnectionState::Connected; }
  bool key_only() const { return video_out && video_out->key_only.load(); }
  void push_local_candidate(const webrtc::ice::IceCandidateInit& candidate) { local_candidates->push(candidate); }
};

struct IceRestartRecord {
  std::uint8_t restarts = 0;
  webrtc::net::TimePoint last_restart;
};

enum class RestartOutcome : std::uint8_t { Restarted = 0, Cooldown = 1, GaveUp = 2, Gone = 3 };

enum class IsolationChange : std::uint8_t { Isolated, Recovered, TooSoon, Unchanged };

// "Some(\"H.264\")", "Some(\"HEVC\")", "Some(\"AV1\")" or "None".
std::string viewer_codec_text(std::optional<media::VideoCodec> codec);

class ViewerPeers final : public ViewerSet, public ViewerFeedback {
 public:
  explicit ViewerPeers(std::shared_ptr<MediaOutputs> outputs) : outputs_(std::move(outputs)) {}

  // --- ViewerSet ------------------------------------------------------------
  std::vector<core::PeerId> ids() const override;
  bool is_connected(std::string_view id) const override;
  bool any_connected_key_only() const override;
  std::optional<std::string> client_label(std::string_view id) const override;
  void set_client_label(std::string_view id, std::optional<std::string> label) override;
  boost::asio::awaitable<bool> remove(core::PeerId id) override;
  void publish() override;
  void forget_ice_restart(std::string_view id) override;
  void clear_ice_restarts() override;
  boost::asio::awaitable<EngineResult> on_peer_joined(Engine& engine, core::PeerInfo peer) override;
  boost::asio::awaitable<EngineResult> open_peer(Engine& engine, core::PeerId id) override;
  boost::asio::awaitable<void> on_server_msg(Engine& engine, core::ServerMsg message) override;
  boost::asio::awaitable<void> on_local_candidate(Engine& engine, LocalCandidate candidate) override;
  boost::asio::awaitable<void> on_peer_state(Engine& engine, PeerStateHint hint) override;

  // --- ViewerFeedback -------------------------------------------------------
  boost::asio::awaitable<void> on_peer_feedback(Engine& engine, PeerHint hint) override;
  boost::asio::awaitable<void> rebalance_viewers(Engine& engine) override;

  // A new connection and offer for a viewer whose connection failed or who
  // asked for one, at most every 20 s and 3 times in a row.
  boost::asio::awaitable<std::expected<RestartOutcome, EngineError>> restart_ice(Engine& engine, core::PeerId id,
                                                                                 std::string reason);

  // Key-frame-only video for one viewer, switched at most every 12 s.
  IsolationChange set_isolated(Engine& engine, std::string_view id, bool on);
  // Ends key-frame-only video at once, quietly; true when it was on.
  bool clear_isolation(Engine& engine, std::string_view id);
  // Another connected viewer gets full video and is not capped below the ceiling.
  bool has_healthy_other(const Engine& engine, std::string_view id) const;

  const Peer* find(std::string_view id) const;
  Peer* find(std::string_view id);
  const std::map<core::PeerId, IceRestartRecord, std::less<>>& ice_restarts() const { return ice_restarts_; }

 private:
  boost::asio::awaitable<void> refresh_candidates(Engine& engine);
  boost::asio::awaitable<EngineResult> create_peer(Engine& engine, const core::PeerId& id);
  boost::asio::awaitable<void> on_answer(Engine& engine, core::ServerMsg::Answer answer);
  boost::asio::awaitable<EngineResult> on_remote_candidate(Engine& engine, core::ServerMsg::Ice ice);
  boost::asio::awaitable<void> on_peer_left(Engine& engine, core::PeerId id);
  boost::asio::awaitable<void> on_ice_need(Engine& engine, core::ServerMsg::IceNeed need);
  void apply_decision(Engine& engine, std::optional<Abr::Decision> decision);
  std::size_t connected_count() const;

  std::shared_ptr<MediaOutputs> outputs_;
  std::map<core::PeerId, Peer, std::less<>> peers_;
  std::map<core::PeerId, IceRestartRecord, std::less<>> ice_restarts_;
};

}  // namespace velto::rtc::engine
