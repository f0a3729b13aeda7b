/*
 * Local tracks that fan each write out to every open connection binding. A track holds only weak
 * references to its bindings, and every write or pacing call starts with open_bindings(), which
 * prunes expired or closed bindings and fails only once the track was bound and none remain.
 * SampleTrack packetizes a frame once and hands the same frame to each binding, counting the
 * bindings that refuse it. RtpTrack parses a packet once and passes the same view to each binding.
 * The pacing helpers ask each binding in turn for send-queue room.
 */
#include "webrtc/track.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "webrtc/pc/track_binding.hpp"
#include "webrtc/rtp/rtp_packet.hpp"

namespace velto::webrtc {
namespace {

// Shared by both create() functions: it rejects a MIME type of neither kind, and a zero clock
// rate, before any track exists.
std::expected<rtp::MediaKind, base::Error> kind_of(const rtp::RtpCodecCapability& capability) {
  const auto kind = rtp::media_kind_of(capability.mime_type);
  if (!kind)
    return std::unexpected(base::Error(fmt::format("track: {} is neither audio nor video", capability.mime_type)));
  if (capability.clock_rate == 0) return std::unexpected(base::Error("track: clock rate 0"));
  return *kind;
}

}  // namespace

TrackLocal::TrackLocal(rtp::MediaKind kind, rtp::RtpCodecCapability capability, std::string id, std::string stream_id)
    : kind_(kind), capability_(std::move(capability)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

TrackLocal::~TrackLocal() = default;

// ever_bound_ never resets, so a track whose connections have all closed fails its writes instead
// of looking like a track that was never added.
void TrackLocal::bind(std::weak_ptr<pc::TrackBinding> binding) {
  bindings_.push_back(std::move(binding));
  ever_bound_ = true;
}

std::expected<std::vector<std::shared_ptr<pc::TrackBinding>>, base::Error> TrackLocal::open_bindings() {
  std::vector<std::shared_ptr<pc::TrackBinding>> open;
  open.reserve(bindings_.size());
  // Pruning and collecting happen in one pass. The locked shared_ptrs keep each binding alive
  // while the caller uses it.
  std::erase_if(bindings_, [&](const std::weak_ptr<pc::TrackBinding>& weak) {
    auto binding = weak.lock();
    if (!binding || binding->closed()) return true;
    open.push_back(std::move(binding));
    return false;
  });
  // Example: a track never added to a connection gets an empty list and succeeds, so writes do
  // nothing. A track added to two connections that are both closed gets the error.
  if (open.empty() && ever_bound_)
    return std::unexpected(base::Error("track: every connection of the track is closed"));
  return open;
}

SampleTrack::SampleTrack(rtp::MediaKind kind, rtp::RtpCodecCapability capability, std::string id, std::string stream_id,
                         std::unique_ptr<rtp::Packetizer> packetizer)
    : TrackLocal(kind, std::move(capability), std::move(id), std::move(stream_id)),
      packetizer_(std::move(packetizer)) {}

std::expected<std::shared_ptr<SampleTrack>, base::Error> SampleTrack::create(rtp::RtpCodecCapability capability,
                                                                             std::string id, std::string stream_id) {
  auto kind = kind_of(capability);
  if (!kind) return std::unexpected(kind.error());
  auto packetizer = rtp::make_packetizer(capability.mime_type);
  if (!packetizer)
    return std::unexpected(base::Error(fmt::format("track: no packetizer for {}", capability.mime_type)));
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<SampleTrack>(
      new SampleTrack(*kind, std::move(capability), std::move(id), std::move(stream_id), std::move(packetizer)));
}

boost::asio::awaitable<std::vector<ice::SendRoom>> TrackLocal::wait_send_room(std::size_t datagrams) {
  std::vector<ice::SendRoom> rooms;
  auto bindings = open_bindings();
  // With every connection closed there is nothing to wait for, so no rooms are returned.
  if (!bindings) co_return rooms;
  for (const auto& binding : *bindings) {
    // A cancelled wait gives up on the other connections too.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
      break;
    }
    // Each wait completes before the next starts, and each room stays held in the vector until the
    // caller drops it.
    rooms.push_back(co_await binding->wait_send_room(datagrams));
  }
  co_return rooms;
}

bool TrackLocal::has_paced_room(std::size_t datagrams) {
  auto bindings = open_bindings();
  // Both a failure and an empty list count as room, since all_of is true on an empty range.
  if (!bindings) return true;
  return std::ranges::all_of(*bindings, [&](const auto& binding) { return binding->has_paced_room(datagrams); });
}

std::expected<SampleWrite, base::Error> SampleTrack::write_sample(rtp::SharedBytes data,
                                                                  std::chrono::nanoseconds duration) {
  auto frame = packetize(std::move(data));
  if (!frame) return std::unexpected(frame.error());
  // The default first = 0 and count = SIZE_MAX send the whole frame.
  return write_packetized(*frame, duration);
}

std::expected<rtp::PacketizedFrame, base::Error> SampleTrack::packetize(rtp::SharedBytes data) const {
  // Once per frame for every connection. The AV1 packetizer marks a coded
  // video sequence's start (N) only on a unit that carries a sequence
  // header, which encoders write on key frames: the flag is not needed.
  auto frame = packetizer_->packetize(std::move(data), true);
  // Only the packetizer's message is kept.
  if (!frame) return std::unexpected(base::Error(frame.error().message()));
  return std::move(*frame);
}

std::expected<SampleWrite, base::Error> SampleTrack::write_packetized(const rtp::PacketizedFrame& frame,
                                                                      std::chrono::nanoseconds duration,
                                                                      std::size_t first, std::size_t count) {
  auto bindings = open_bindings();
  if (!bindings) return std::unexpected(bindings.error());
  SampleWrite written;
  for (const auto& binding : *bindings) {
    // A refusal is not an error. With three open bindings and one full queue, dropped is 1 and the
    // write still succeeds.
    if (!binding->send_frame(frame, duration, first, count)) ++written.dropped;
  }
  return written;
}

void SampleTrack::skip_sample(std::size_t packets, std::chrono::nanoseconds duration) {
  auto bindings = open_bindings();
  // When every connection is closed, there is no RTP clock left to advance, so the error is
  // ignored.
  if (!bindings) return;
  for (const auto& binding : *bindings) binding->skip_frame(packets, duration);
}

std::expected<std::shared_ptr<RtpTrack>, base::Error> RtpTrack::create(rtp::RtpCodecCapability capability,
                                                                       std::string id, std::string stream_id) {
  auto kind = kind_of(capability);
  if (!kind) return std::unexpected(kind.error());
  return std::shared_ptr<RtpTrack>(new RtpTrack(*kind, std::move(capability), std::move(id), std::move(stream_id)));
}

std::expected<void, base::Error> RtpTrack::write_rtp(std::span<const std::byte> packet) {
  auto bindings = open_bindings();
  if (!bindings) return std::unexpected(bindings.error());
  // The closed-track error is checked before the packet is parsed, so it wins over a malformed
  // packet.
  auto view = rtp::RtpPacketView::parse(packet);
  if (!view) return std::unexpected(base::Error(view.error().message()));
  for (const auto& binding : *bindings) binding->send_packet(*view);
  return {};
}

}  // namespace velto::webrtc
