#pragma once
// Every viewer's video output: the viewer's local video track, a mailbox of
// frames, the flags that the isolation logic and the encode loop set, and
// the catch-up state that keeps a slow viewer decodable without ever making
// the encode loop wait.
//
// The viewer's entry makes one VideoOut with new_video_track, adds its track
// to the peer connection and starts its sender with spawn_video_sender. The
// sender task takes frames out of the mailbox and writes each within one
// second; HEVC frames are cut into RTP packets here, H.264 and AV1 frames go
// to the stack's sample track. The handle that new_video_track returns owns
// the mailbox's sending side: once the viewer's entry and the published
// lists have let it go, the mailbox closes, while the sender task (which
// holds the output itself, not the handle) writes what was still queued and
// ends. A viewer that leaves is retired before its connection closes: its
// sender then writes nothing more, not even the rest of a frame it is in the
// middle of, and drops what is queued without a warning, since every write
// to a closed connection would fail.
//
// Every viewer's sender writes its frames in its own turns of the engine
// thread and waits, within the frame's budget, until the shared socket's
// queue has room for the whole frame: a key frame to every viewer at once
// goes out viewer after viewer, as fast as the socket sends, without a
// datagram dropped and without holding the thread for long. A frame that the
// send path loses whole all the same (no room within the budget, or the
// stack dropped it) makes the sender hold that viewer's delta frames back
// until the next key frame, since the viewer could not decode them. Other
// lost frames (a failed write) cost only themselves; a viewer whose writes
// keep stalling fills its mailbox and catches up from a key frame.
//
// Threading: the encode loop and the sender tasks run on the engine thread;
// the mutex-guarded fields are locked only for a few field changes, never
// across a wait.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "rtc/hevc_rtp.hpp"
#include "webrtc/net/scheduler.hpp"
#include "webrtc/rtp/codec.hpp"
#include "webrtc/track.hpp"

namespace velto::rtc::engine {

// How long one frame write may take before it is abandoned.
inline constexpr std::chrono::seconds kPeerBudget{1};
// Frames waiting in a viewer's mailbox, and delta frames in its backlog.
inline constexpr std::size_t kMailboxCapacity = 30;

// A sample frame is written in parts of at most this many packets, the
// engine thread's other work running in between: a key frame's packets
// (SRTP and all) to one viewer would otherwise hold the thread for
// milliseconds.
inline constexpr std::size_t kPacketsPerTurn = 32;
inline constexpr std::size_t kBacklogLimit = 30;
// RTP payload size of the HEVC packetizer.
inline constexpr std::size_t kHevcMaxPayload = 1188;
inline constexpr std::uint32_t kVideoClockRate = 90000;

// A frame's RTP payloads, cut once for every viewer that sends it: the
// first viewer's sender packetizes, every later one reuses the result (the
// payloads are immutable; each viewer still writes its own RTP headers,
// sequence numbers, SRTP and send history). Sample tracks of one MIME type
// cut a frame alike, so the payloads are kept per MIME type; HEVC's are kept
// apart. Touched on the engine thread only, like the senders that share it.
class FramePackets {
 public:
  using Sample = std::expected<std::shared_ptr<const webrtc::rtp::PacketizedFrame>, base::Error>;

  // The frame cut by `track`'s packetizer.
  const Sample& sample(const webrtc::SampleTrack& track, const base::Bytes& data);
  // The frame cut as HEVC with kHevcMaxPayload.
  const std::vector<HevcPayload>& hevc(const base::Bytes& data);

 private:
  struct Cut {
    std::string mime_type;
    Sample packets;
  };
  std::vector<Cut> samples_;
  std::optional<std::vector<HevcPayload>> hevc_;
};

// One frame as the encode loop hands it to a viewer. The bytes and their
// RTP payloads are shared with every other viewer, never copied.
struct VideoFrame {
  std::chrono::nanoseconds duration{0};
  base::Bytes data;
  bool key = false;
  // One per access unit, shared by the frame's copies for every viewer; a
  // frame without it is cut for its viewer alone.
  std::shared_ptr<FramePackets> packets;
};

// A value behind a mutex; the lock is held only to change a few fields.
template <typename T>
struct Locked {
  mutable std::mutex mutex;
  T value{};
};

// The viewer's local video track: a sample track that packetizes H.264 and
// AV1 itself, or a raw RTP track that takes finished packets (HEVC).
class VideoTrack {
 public:
  enum class Kind : std::uint8_t { Sample, Rtp };

  // Track id "video", stream id "velto".
  static std::expected<VideoTrack, base::Error> create(webrtc::rtp::RtpCodecCapability capability, bool raw_rtp);

  Kind kind() const { return kind_; }
  // What the peer connection adds.
  std::shared_ptr<webrtc::TrackLocal> local() const;
  // Without waiting for room: a frame the send queue cannot take is lost.
  std::expected<void, base::Error> write_sample(const base::Bytes& data, std::chrono::nanoseconds duration) const;
  std::expected<void, base::Error> write_rtp(std::span<const std::byte> packet) const;
  // A sample write in two steps (sample tracks only), with a wait for room
  // for exactly the frame's packets in between. The frame's packets are cut
  // by the first viewer that needs them and shared by the others.
  FramePackets::Sample packetize(const VideoFrame& frame) const;
  // The packets [first, first + count), in parts from 0 in order.
  std::expected<webrtc::SampleWrite, base::Error> write_packetized(const webrtc::rtp::PacketizedFrame& frame,
                                                                   std::chrono::nanoseconds duration, std::size_t first,
                                                                   std::size_t count) const;
  // A sample frame not written: the RTP clock moves on, and `packets`
  // sequence numbers are given up so that the viewer sees the loss.
  void skip_sample(std::size_t packets, std::chrono::nanoseconds duration) const;
  // Room in the shared socket's queue (webrtc::TrackLocal::wait_send_room).
  bool has_paced_room(std::size_t datagrams) const;
  boost::asio::awaitable<std::vector<webrtc::ice::SendRoom>> wait_send_room(std::size_t datagrams) const;

 private:
  VideoTrack(std::shared_ptr<webrtc::SampleTrack> sample, std::shared_ptr<webrtc::RtpTrack> rtp);
  Kind kind_;
  std::shared_ptr<webrtc::SampleTrack> sample_;
  std::shared_ptr<webrtc::RtpTrack> rtp_;
};

// What waits for a viewer whose mailbox was found full.
struct CatchUpState {
  std::deque<VideoFrame> backlog;        // deltas after a parked key frame, oldest first
  std::optional<VideoFrame> parked_key;  // a key frame that met a full mailbox
  bool key_pending = false;              // later deltas wait in the backlog
  bool drop_until_key = false;           // deltas are discarded until a key frame gets through
};

// Awaited before each frame write, within the write's budget; tests stall
// or fail writes through it.
using WriteGate = std::function<boost::asio::awaitable<std::expected<void, base::Error>>(const VideoFrame&)>;

struct VideoOut {
  explicit VideoOut(VideoTrack video_track);
  VideoOut(const VideoOut&) = delete;
  VideoOut& operator=(const VideoOut&) = delete;

  VideoTrack track;
  // Present while some handle of new_video_track lives.
  std::optional<base::Sender<VideoFrame>> mailbox;
  // When the viewer last entered or left key-frame-only video.
  Locked<std::optional<webrtc::net::TimePoint>> isolation_changed;
  std::atomic<bool> key_only{false};
  std::atomic<bool> await_key{false};
  // Taken once by spawn_video_sender.
  Locked<std::optional<base::Receiver<VideoFrame>>> receiver;
  Locked<CatchUpState> catch_up;
  // Wakes the sender task for the catch-up (parked key frame, backlog); a
  // signal given while it is busy is seen at its next wait.
  base::ChannelWake<VideoFrame> wake;
  std::atomic<std::uint32_t> rtp_timestamp{0};
  std::atomic<std::uint16_t> rtp_seq{1};
  std::atomic<bool> catching_up{false};
  // Set when the viewer leaves, before its connection closes: from then on
  // the sender task writes nothing to the track.
  std::atomic<bool> retired{false};
  // Unset in the program.
  WriteGate write_gate;
};

// The viewer's output with a track for `capability`; `raw_rtp` must be true
// exactly for HEVC, since every frame written to an RTP track is cut as HEVC.
std::expected<std::shared_ptr<VideoOut>, base::Error> new_video_track(webrtc::rtp::RtpCodecCapability capability,
                                                                      bool raw_rtp);

// Starts the viewer's sender task on `executor` (the engine thread's), at
// most once per VideoOut; write deadlines are taken on `scheduler`.
void spawn_video_sender(const std::shared_ptr<VideoOut>& out, boost::asio::any_io_executor executor,
                        std::shared_ptr<webrtc::net::Scheduler> scheduler);

}  // namespace velto::rtc::engine
