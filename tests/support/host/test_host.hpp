#pragma once
// A stand-in for the program's host in browser tests (never part of the
// program): it joins a room of the development signaling server as host
// over the program's own signaling client, gives every viewer one peer
// connection of the stack on one shared UDP socket (bound, filtered and
// muxed as a live session does it), sends the offer, applies the answer,
// trickles candidates both ways and streams real encoded media: one video
// track and one audio track, each shared by every viewer's connection.
//
// Everything of the stack runs on the host's own thread, as on the engine
// thread; encoders run on threads of their own at the media's pace. The
// test reads what the host saw through report().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/stats.hpp"

namespace velto::test {

// Hevc: offered on a raw RTP track, to which nothing is written (Chromium
// turns it down).
enum class TestVideo : std::uint8_t { None, H264, Av1, Hevc };

struct TestHostOptions {
  TestHostOptions() {}

  std::string server;  // the devserver's URL, "http://127.0.0.1:PORT"
  core::RoomCode room = core::RoomCode::random();
  TestVideo video = TestVideo::H264;
  // H.264 profiles offered Main first (the encoder then makes Main, 4d001f),
  // else Constrained Baseline (42e01f) first.
  bool h264_main = false;
  bool audio = true;
  int width = 640;
  int height = 360;
  int fps = 30;
  int kbps = 1200;
  int keyint = 60;
  // Media starts once this many viewers are connected.
  int viewers_before_media = 1;
  // Every viewer that connects gets a key frame, as the program gives one.
  bool keyframe_on_connect = true;
  // A PLI or FIR of a viewer makes the next frame a key frame.
  bool keyframe_on_request = true;
  // Holds every answer back until release_answers(), so that the viewer's
  // ICE checks and DTLS come first, however slowly the machine runs.
  bool hold_answers = false;
  // The stack's loss hook (see webrtc::SettingEngine).
  std::function<bool(std::span<const std::byte>)> drop_outgoing_rtp;
};

// The profile-level-id the encoder makes and the track declares.
std::string h264_profile(const TestHostOptions& options);

struct ViewerReport {
  std::string peer_id;
  std::vector<webrtc::PeerConnectionState> states;  // as the callback reported them
  // RTCP messages the senders read, by kind.
  std::uint64_t receiver_reports = 0;
  std::uint64_t nacks = 0;
  std::uint64_t plis = 0;
  std::uint64_t firs = 0;
  std::uint64_t rembs = 0;
  std::uint64_t transport_feedback = 0;
  std::uint64_t sdes = 0;
  std::uint64_t last_remb = 0;
  std::string offer;   // the last one sent
  std::string answer;  // the last one applied
  std::uint64_t answers = 0;
  std::uint64_t offers = 0;
  webrtc::StatsReport stats;
};

struct HostReport {
  bool joined = false;
  std::string error;  // the first failure of the host, if any
  std::uint16_t udp_port = 0;
  std::vector<ViewerReport> viewers;  // in the order they joined
  std::uint64_t video_frames = 0;     // written to the video track
  std::uint64_t audio_frames = 0;
  std::uint64_t keyframe_requests = 0;  // PLIs and FIRs that asked the encoder for one
};

class TestHost {
 public:
  // Starts the host thread, which connects at once. Throws when a thread
  // cannot be started.
  explicit TestHost(TestHostOptions options);
  // Closes every connection and stops the threads.
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Applies the answers held back (hold_answers) and every later one at once.
  void release_answers();
  // Makes a new offer on viewer `index`'s connection and sends it, as the
  // program does when it opens a viewer that already has one.
  void offer_again(std::size_t index);
  // A snapshot taken on the host thread (statistics included).
  HostReport report();
  // Waits until what the host saw (statistics aside) satisfies `done`,
  // checked on every change; false after `limit`.
  bool wait_for(const std::function<bool(const HostReport&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velto::test
