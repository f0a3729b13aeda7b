#include "rtc/engine/video_out.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/wire.hpp"
#include "rtc/engine/sleep.hpp"
#include "rtc/hevc_rtp.hpp"

namespace velto::rtc::engine {

namespace {

constexpr std::string_view kTarget = "velto_rtc::video_out";
constexpr std::string_view kTrackId = "video";
constexpr std::string_view kStreamId = "velto";
constexpr std::size_t kRtpHeader = 12;

using namespace boost::asio::experimental::awaitable_operators;

// Owned by the handles of new_video_track: when the last one goes, the
// mailbox closes and the output itself is let go (the sender task may
// still hold it while it writes what was queued).
struct CloseMailbox {
  std::shared_ptr<VideoOut> out;
  void operator()(VideoOut* /*unused*/) {
    out->mailbox.reset();
    out.reset();
  }
};

// The low 16 bits of (the nanoseconds within the current second + 1); 1
// before 1970.
std::uint16_t initial_rtp_seq() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 1;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return static_cast<std::uint16_t>((nanos + 1) & 0xffff);
}

// The 90 kHz ticks of a frame: rounded half away from zero, at least 1.
std::uint32_t rtp_ticks(std::chrono::nanoseconds duration) {
  const double ticks = std::round(std::chrono::duration<double>(duration).count() * kVideoClockRate);
  const double clamped = std::clamp(ticks, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(clamped));
}

// Dropped: the send queue could not take the whole frame (counted by the
// stack, not the viewer's fault, not warned). Gone: the viewer left during
// the write; the rest of the frame is not written.
enum class WriteOutcome : std::uint8_t { Written, Failed, Late, Dropped, Gone };

struct WriteResult {
  WriteOutcome outcome = WriteOutcome::Written;
  std::string error;
  // Nothing of the frame went out and its packets are missing for good, so
  // the deltas after it cannot be decoded.
  bool lost_whole = false;
};

// What a sender task keeps from one frame to the next.
struct SenderState {
  bool warned = false;
  // A frame was lost whole: delta frames are held back until a key frame is
  // written.
  bool hold_until_key = false;
};

// Waits until the shared socket's queue takes `packets` more, or until the
// deadline: false then. The room stays held in `rooms` for the write; a
// write in one turn needs no holding when the room is there now, one in
// parts does (other writers run between its parts).
boost::asio::awaitable<bool> wait_for_room(const VideoOut& out, std::size_t packets, webrtc::net::Scheduler& scheduler,
                                           webrtc::net::TimePoint deadline, std::vector<webrtc::ice::SendRoom>& rooms,
                                           bool in_parts) {
  if (!in_parts && out.track.has_paced_room(packets)) co_return true;
  auto room = co_await (out.track.wait_send_room(packets) || sleep_until(scheduler, deadline));
  if (room.index() == 1) co_return false;
  rooms = std::move(std::get<0>(room));
  co_return true;
}

// The packets of one HEVC frame with the output's own sequence numbers and
// timestamp (payload type and SSRC zero: the track puts each connection's
// in). A failed packet ends the frame; a frame past `deadline` is cut off.
boost::asio::awaitable<WriteResult> write_hevc(const VideoFrame& frame, VideoOut& out,
                                               webrtc::net::Scheduler& scheduler, webrtc::net::TimePoint deadline) {
  std::vector<HevcPayload> own;
  const auto& payloads = frame.packets ? frame.packets->hevc(frame.data)
                                       : (own = hevc_packetize(std::as_bytes(frame.data.span()), kHevcMaxPayload));
  const std::uint32_t timestamp = out.rtp_timestamp.fetch_add(rtp_ticks(frame.duration));
  std::vector<webrtc::ice::SendRoom> rooms;
  if (!co_await wait_for_room(out, payloads.size(), scheduler, deadline, rooms, false)) {
    co_return WriteResult{WriteOutcome::Late, {}, true};
  }
  if (out.retired) co_return WriteResult{WriteOutcome::Gone, {}};
  std::vector<std::byte> packet;
  for (const auto& payload : payloads) {
    if (scheduler.now() >= deadline) co_return WriteResult{WriteOutcome::Late, {}};
    const std::uint16_t seq = out.rtp_seq.fetch_add(1);
    packet.assign(kRtpHeader + payload.bytes->size(), std::byte{0});
    packet[0] = std::byte{0x80};
    packet[1] = payload.marker ? std::byte{0x80} : std::byte{0};
    base::wire::put_u16(packet, 2, seq);
    base::wire::put_u32(packet, 4, timestamp);
    std::ranges::copy(*payload.bytes, packet.begin() + kRtpHeader);
    if (auto written = out.track.write_rtp(packet); !written) {
      co_return WriteResult{WriteOutcome::Failed, written.error().message()};
    }
  }
  co_return WriteResult{};
}

std::chrono::nanoseconds sample_duration(const VideoFrame& frame) {
  return std::max(frame.duration, std::chrono::nanoseconds(1000));
}

boost::asio::awaitable<WriteResult> write_now(const VideoFrame& frame, VideoOut& out, webrtc::net::Scheduler& scheduler,
                                              webrtc::net::TimePoint deadline) {
  if (out.track.kind() == VideoTrack::Kind::Rtp) co_return co_await write_hevc(frame, out, scheduler, deadline);
  const auto duration = sample_duration(frame);
  auto cut = out.track.packetize(frame);
  if (!cut) co_return WriteResult{WriteOutcome::Failed, cut.error().message()};
  // Held for the whole write: a viewer dropped meanwhile takes the frame's
  // other copies with it.
  const std::shared_ptr<const webrtc::rtp::PacketizedFrame> packets = *cut;
  std::vector<webrtc::ice::SendRoom> rooms;
  const auto count = packets->payload_count();
  const bool in_parts = count > kPacketsPerTurn;
  if (!co_await wait_for_room(out, count, scheduler, deadline, rooms, in_parts)) {
    out.track.skip_sample(count, duration);
    co_return WriteResult{WriteOutcome::Late, {}, true};
  }
  if (out.retired) co_return WriteResult{WriteOutcome::Gone, {}};
  for (std::size_t first = 0;; first += kPacketsPerTurn) {
    auto written = out.track.write_packetized(*packets, duration, first, kPacketsPerTurn);
    if (!written) co_return WriteResult{WriteOutcome::Failed, written.error().message()};
    if (written->dropped > 0) co_return WriteResult{WriteOutcome::Dropped, {}, true};
    if (first + kPacketsPerTurn >= count) break;
    // The room stays held meanwhile. Past the budget the rest is not sent
    // and its sequence numbers are given up, so that the viewer sees the
    // loss; the frame cannot be decoded, nor the deltas after it.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (out.retired) co_return WriteResult{WriteOutcome::Gone, {}};
    if (scheduler.now() > deadline) {
      out.track.skip_sample(count - first - kPacketsPerTurn, std::chrono::nanoseconds(0));
      co_return WriteResult{WriteOutcome::Late, {}, true};
    }
  }
  if (scheduler.now() > deadline) co_return WriteResult{WriteOutcome::Late, {}};
  co_return WriteResult{};
}

// A delta frame held back: it is not sent, but the viewer's RTP clock moves
// on by its duration so that later frames keep their place on the timeline.
void hold_back(const VideoFrame& frame, VideoOut& out) {
  if (out.track.kind() == VideoTrack::Kind::Rtp) {
    out.rtp_timestamp.fetch_add(rtp_ticks(frame.duration));
  } else {
    out.track.skip_sample(0, sample_duration(frame));
  }
}

// One frame within the budget; only the first trouble of a sender is logged.
// Nothing is written for a viewer that has left, and nothing is warned about
// it: its connection is closed or about to be.
boost::asio::awaitable<void> write_frame(VideoFrame frame, std::shared_ptr<VideoOut> out, SenderState& state,
                                         std::shared_ptr<webrtc::net::Scheduler> scheduler) {
  if (out->retired) co_return;
  if (state.hold_until_key && !frame.key) {
    hold_back(frame, *out);
    co_return;
  }
  const auto deadline = scheduler->now() + kPeerBudget;
  WriteResult result;
  if (out->write_gate) {
    auto gate = co_await (out->write_gate(frame) || sleep_until(*scheduler, deadline));
    if (gate.index() == 1) {
      result.outcome = WriteOutcome::Late;
    } else if (auto& passed = std::get<0>(gate); !passed) {
      result = {WriteOutcome::Failed, passed.error().message()};
    }
  }
  if (result.outcome == WriteOutcome::Written && !out->retired) {
    result = co_await write_now(frame, *out, *scheduler, deadline);
  }
  if (out->retired) co_return;
  if (result.outcome == WriteOutcome::Written) {
    if (frame.key) state.hold_until_key = false;
    co_return;
  }
  // Only a frame the send path lost whole holds the deltas back; any other
  // lost frame leaves the viewer's next frames to the mailbox's catch-up.
  if (result.lost_whole) state.hold_until_key = true;
  if (result.outcome == WriteOutcome::Dropped || state.warned) co_return;
  state.warned = true;
  if (result.outcome == WriteOutcome::Late) {
    base::log::warn(kTarget, "rtp write over {}; peer is slow", kPeerBudget);
  } else {
    base::log::warn(kTarget, "rtp write failed: {}", result.error);
  }
}

std::deque<VideoFrame> take_backlog(VideoOut& out) {
  std::lock_guard lock(out.catch_up.mutex);
  return std::exchange(out.catch_up.value.backlog, {});
}

// True when the pass may end: nothing was parked or queued meanwhile.
bool finish_catch_up(VideoOut& out) {
  std::lock_guard lock(out.catch_up.mutex);
  auto& state = out.catch_up.value;
  if (state.parked_key || !state.backlog.empty()) return false;
  state.key_pending = false;
  if (!state.drop_until_key) out.catching_up = false;
  return true;
}

// Mailbox frames first (they are older than anything parked), then the
// parked key frame, then the deltas that came after it.
boost::asio::awaitable<void> drain_catch_up(std::shared_ptr<VideoOut> out, base::Receiver<VideoFrame>& mailbox,
                                            SenderState& state, std::shared_ptr<webrtc::net::Scheduler> scheduler) {
  for (;;) {
    while (auto queued = mailbox.try_recv()) co_await write_frame(std::move(*queued), out, state, scheduler);
    std::optional<VideoFrame> parked;
    {
      std::lock_guard lock(out->catch_up.mutex);
      parked = std::exchange(out->catch_up.value.parked_key, std::nullopt);
    }
    if (parked) co_await write_frame(std::move(*parked), out, state, scheduler);
    for (auto backlog = take_backlog(*out); !backlog.empty(); backlog = take_backlog(*out)) {
      for (auto& frame : backlog) co_await write_frame(std::move(frame), out, state, scheduler);
    }
    if (finish_catch_up(*out)) co_return;
  }
}

bool has_catch_up(VideoOut& out) {
  std::lock_guard lock(out.catch_up.mutex);
  return out.catch_up.value.parked_key || !out.catch_up.value.backlog.empty();
}

// The channel has an item, a wake or was closed. The wait completes without
// an exception when cancelled.
template <typename T>
boost::asio::awaitable<void> ready_or_cancelled(base::Receiver<T>& receiver) {
  boost::system::error_code cancelled;
  co_await receiver.async_wait_ready(boost::asio::redirect_error(boost::asio::use_awaitable, cancelled));
}

boost::asio::awaitable<void> video_sender_task(std::shared_ptr<VideoOut> out, base::Receiver<VideoFrame> mailbox,
                                               std::shared_ptr<webrtc::net::Scheduler> scheduler) {
  SenderState state;
  for (;;) {
    if (out->wake.try_take()) {
      co_await drain_catch_up(out, mailbox, state, scheduler);
      continue;
    }
    auto next = mailbox.try_recv();
    if (next) {
      co_await write_frame(std::move(*next), out, state, scheduler);
      if (has_catch_up(*out)) co_await drain_catch_up(out, mailbox, state, scheduler);
      continue;
    }
    if (next.error() == base::TryRecvError::Closed) co_return;
    // One wait for a frame and the catch-up's wake alike: the wake is the
    // mailbox's own signal.
    co_await ready_or_cancelled(mailbox);
  }
}

}  // namespace

std::expected<VideoTrack, base::Error> VideoTrack::create(webrtc::rtp::RtpCodecCapability capability, bool raw_rtp) {
  if (raw_rtp) {
    auto rtp = webrtc::RtpTrack::create(std::move(capability), std::string(kTrackId), std::string(kStreamId));
    if (!rtp) return std::unexpected(rtp.error());
    return VideoTrack(nullptr, std::move(*rtp));
  }
  auto sample = webrtc::SampleTrack::create(std::move(capability), std::string(kTrackId), std::string(kStreamId));
  if (!sample) return std::unexpected(sample.error());
  return VideoTrack(std::move(*sample), nullptr);
}

VideoTrack::VideoTrack(std::shared_ptr<webrtc::SampleTrack> sample, std::shared_ptr<webrtc::RtpTrack> rtp)
    : kind_(rtp ? Kind::Rtp : Kind::Sample), sample_(std::move(sample)), rtp_(std::move(rtp)) {}

std::shared_ptr<webrtc::TrackLocal> VideoTrack::local() const {
  if (rtp_) return rtp_;
  return sample_;
}

std::expected<void, base::Error> VideoTrack::write_sample(const base::Bytes& data,
                                                          std::chrono::nanoseconds duration) const {
  if (!sample_) return std::unexpected(base::Error("sample write on an rtp track"));
  auto written = sample_->write_sample(webrtc::rtp::SharedBytes(data), duration);
  if (!written) return std::unexpected(written.error());
  return {};
}

FramePackets::Sample VideoTrack::packetize(const VideoFrame& frame) const {
  if (!sample_) return std::unexpected(base::Error("sample write on an rtp track"));
  if (frame.packets) return frame.packets->sample(*sample_, frame.data);
  FramePackets own;
  return own.sample(*sample_, frame.data);
}

const FramePackets::Sample& FramePackets::sample(const webrtc::SampleTrack& track, const base::Bytes& data) {
  const auto& mime = track.capability().mime_type;
  auto same = [&](const Cut& cut) { return webrtc::rtp::mime_equal(cut.mime_type, mime); };
  if (auto it = std::ranges::find_if(samples_, same); it != samples_.end()) return it->packets;
  auto packets = track.packetize(webrtc::rtp::SharedBytes(data));
  Sample cut = packets ? Sample(std::make_shared<const webrtc::rtp::PacketizedFrame>(std::move(*packets)))
                       : Sample(std::unexpected(packets.error()));
  samples_.push_back(Cut{mime, std::move(cut)});
  return samples_.back().packets;
}

const std::vector<HevcPayload>& FramePackets::hevc(const base::Bytes& data) {
  if (!hevc_) hevc_ = hevc_packetize(std::as_bytes(data.span()), kHevcMaxPayload);
  return *hevc_;
}

std::expected<webrtc::SampleWrite, base::Error> VideoTrack::write_packetized(const webrtc::rtp::PacketizedFrame& frame,
                                                                             std::chrono::nanoseconds duration,
                                                                             std::size_t first,
                                                                             std::size_t count) const {
  if (!sample_) return std::unexpected(base::Error("sample write on an rtp track"));
  return sample_->write_packetized(frame, duration, first, count);
}

void VideoTrack::skip_sample(std::size_t packets, std::chrono::nanoseconds duration) const {
  if (sample_) sample_->skip_sample(packets, duration);
}

bool VideoTrack::has_paced_room(std::size_t datagrams) const { return local()->has_paced_room(datagrams); }

boost::asio::awaitable<std::vector<webrtc::ice::SendRoom>> VideoTrack::wait_send_room(std::size_t datagrams) const {
  return local()->wait_send_room(datagrams);
}

std::expected<void, base::Error> VideoTrack::write_rtp(std::span<const std::byte> packet) const {
  if (!rtp_) return std::unexpected(base::Error("rtp write on a sample track"));
  return rtp_->write_rtp(packet);
}

VideoOut::VideoOut(VideoTrack video_track) : track(std::move(video_track)), rtp_seq(initial_rtp_seq()) {
  auto [tx, rx] = base::make_channel<VideoFrame>(kMailboxCapacity);
  wake = rx.wake();
  mailbox.emplace(std::move(tx));
  receiver.value.emplace(std::move(rx));
}

std::expected<std::shared_ptr<VideoOut>, base::Error> new_video_track(webrtc::rtp::RtpCodecCapability capability,
                                                                      bool raw_rtp) {
  auto track = VideoTrack::create(std::move(capability), raw_rtp);
  if (!track) return std::unexpected(track.error());
  auto out = std::make_shared<VideoOut>(std::move(*track));
  VideoOut* raw = out.get();
  return std::shared_ptr<VideoOut>(raw, CloseMailbox{std::move(out)});
}

void spawn_video_sender(const std::shared_ptr<VideoOut>& out, boost::asio::any_io_executor executor,
                        std::shared_ptr<webrtc::net::Scheduler> scheduler) {
  std::optional<base::Receiver<VideoFrame>> mailbox;
  {
    std::lock_guard lock(out->receiver.mutex);
    mailbox = std::exchange(out->receiver.value, std::nullopt);
  }
  if (!mailbox) return;
  // The task holds the output, never the handle: the handle's holders alone
  // keep the mailbox open.
  std::shared_ptr<VideoOut> held = out;
  if (auto* close = std::get_deleter<CloseMailbox>(out)) held = close->out;
  boost::asio::co_spawn(executor, video_sender_task(std::move(held), std::move(*mailbox), std::move(scheduler)),
                        boost::asio::detached);
}

}  // namespace velto::rtc::engine
