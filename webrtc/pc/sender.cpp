/*
 * Sends one track on one connection. RTP for whole frames or for raw packets is written through
 * RtpStream into buffer_ and sent on a weakly held route. Protected copies are kept in an optional
 * history for NACK resends, and counters feed sender reports and stats. Nothing is sent until
 * negotiate() sets a payload type, nor after close(). The viewer's RTCP arrives through
 * deliver_rtcp into a bounded queue that one read_rtcp() at a time drains, and cancelling wake_
 * wakes that reader.
 */
#include "webrtc/pc/sender.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wire.hpp"
#include "webrtc/rtp/rtp_packet.hpp"

namespace velto::webrtc::pc {
namespace {

constexpr std::string_view kTarget = "velto_webrtc::rtp";

}  // namespace

SenderImpl::SenderImpl(boost::asio::any_io_executor executor, std::shared_ptr<net::Scheduler> scheduler,
                       std::shared_ptr<TrackLocal> track, std::string mid, std::weak_ptr<PacketRoute> route,
                       bool keep_history)
    : executor_(executor),
      scheduler_(std::move(scheduler)),
      track_(std::move(track)),
      mid_(std::move(mid)),
      route_(std::move(route)),
      stream_(rtp::RtpStream::random_config(0, track_->capability().clock_rate, std::nullopt)),
      wake_(executor) {
  stream_.set_mid(mid_);
  // Without a history, on_nack only counts NACKs and resends nothing.
  if (keep_history) history_.emplace(kHistoryCapacity);
  // buffer_ is reused for every packet; reserving 1500 bytes avoids growing it for packets up to
  // that size.
  buffer_.reserve(1500);
}

bool SenderImpl::sending() const { return !closed_ && payload_type_.has_value(); }

void SenderImpl::negotiate(std::optional<std::uint8_t> payload_type, std::optional<std::uint8_t> transport_cc_id,
                           std::optional<std::uint8_t> mid_id) {
  payload_type_ = payload_type;
  // When there is no payload type the stream gets 0, but sending() stays false, so no packet
  // carries it.
  stream_.renegotiate(payload_type.value_or(0), transport_cc_id, mid_id);
}

bool SenderImpl::send_frame(const rtp::PacketizedFrame& frame, std::chrono::nanoseconds duration, std::size_t first,
                            std::size_t count) {
  if (first == 0) {
    // The clock runs on while nothing can be sent, so that the viewer's
    // timeline matches the frames' durations once packets flow.
    frame_timestamp_ = stream_.timestamp_for(duration);
    frame_lost_ = false;
  } else if (frame_lost_) {
    return false;
  }
  if (!sending()) return true;
  auto route = route_.lock();
  if (!route || !route->can_send()) return true;
  // Clamps the part to the frame: with 10 packets, first 8 and count 5, end is 10. A first beyond
  // the frame becomes an empty part.
  first = std::min(first, frame.payload_count());
  const auto end = first + std::min(count, frame.payload_count() - first);
  // A frame goes whole or not at all: random packets of it lost to a full
  // queue would cost the viewer the frame anyway, and NACKs for the rest.
  // Its sequence numbers are given up, so the viewer sees the loss and asks
  // for a key frame.
  if (!route->has_room(frame.payload_count() - first)) {
    stream_.skip(frame.payload_count() - first);
    count_dropped_frame();
    frame_lost_ = true;
    return false;
  }
  const auto timestamp = frame_timestamp_;
  const bool twcc = stream_.config().transport_cc_id.has_value();
  bool sent = false;
  for (std::size_t i = first; i < end; ++i) {
    buffer_.clear();
    const auto transport = twcc ? std::optional<std::uint16_t>(route->next_transport_sequence()) : std::nullopt;
    const auto seq = stream_.write(frame, i, timestamp, transport, buffer_);
    // finish returns false when protection failed, and the loop goes on with the next packet.
    sent |= finish(*route, seq, frame.payload_size(i), timestamp);
  }
  // Once per part: the packets of one turn leave at one time.
  if (sent) last_sent_at_ = scheduler_->now();
  return true;
}

void SenderImpl::skip_frame(std::size_t packets, std::chrono::nanoseconds duration) {
  (void)stream_.timestamp_for(duration);
  // A frame of 0 packets gives up no sequence numbers and is not counted as dropped.
  if (!sending() || packets == 0) return;
  stream_.skip(packets);
  count_dropped_frame();
}

void SenderImpl::count_dropped_frame() {
  ++frames_dropped_;
  if (auto total = frames_dropped_log_.add()) {
    base::log::debug(kTarget, "dropped a whole frame of ssrc {} (total={})", ssrc(), *total);
  }
}

bool SenderImpl::has_paced_room(std::size_t datagrams) const {
  auto route = route_.lock();
  // Reports room when the binding does not send or the route is gone, so callers never wait on a
  // sender that will send nothing.
  return !sending() || !route || route->has_paced_room(datagrams);
}

boost::asio::awaitable<ice::SendRoom> SenderImpl::wait_send_room(std::size_t datagrams) {
  // Holding self keeps the sender alive across the suspension below.
  auto self = shared_from_this();
  auto route = route_.lock();
  if (!sending() || !route) co_return ice::SendRoom{};
  co_return co_await route->wait_send_room(datagrams);
}

void SenderImpl::send_packet(const rtp::RtpPacketView& packet) {
  if (!sending()) return;
  auto route = route_.lock();
  if (!route || !route->can_send()) return;
  // The caller's header keeps its sequence number and timestamp; only the payload type and SSRC
  // are replaced with this sender's.
  rtp::RtpHeader header = packet.header;
  header.payload_type = *payload_type_;
  header.ssrc = stream_.config().ssrc;
  const auto transport =
      stream_.config().transport_cc_id ? std::optional<std::uint16_t>(route->next_transport_sequence()) : std::nullopt;
  // These buffers are handed to stream_.extensions() and stay in scope until write_rtp below has
  // used its result.
  std::array<std::byte, 2> tcc;
  std::array<rtp::ExtensionElement, 2> elements;
  const auto extensions = stream_.extensions(transport, tcc, elements);
  const std::span<const std::byte> payload[1] = {packet.payload};
  buffer_.clear();
  rtp::write_rtp(header, extensions, payload, buffer_);
  if (finish(*route, header.sequence_number, packet.payload.size(), header.timestamp)) {
    last_sent_at_ = scheduler_->now();
  }
}

bool SenderImpl::finish(PacketRoute& route, std::uint16_t sequence_number, std::size_t payload_size,
                        std::uint32_t timestamp) {
  const auto packet = route.send_rtp(buffer_);
  if (!packet) return false;
  // The history keeps the bytes send_rtp returned, under the packet's sequence number.
  if (history_) history_->store(sequence_number, *packet);
  ++packets_sent_;
  // Only payload bytes count, not headers, and the sender report's octet count uses this total.
  payload_bytes_sent_ += payload_size;
  last_timestamp_ = timestamp;
  return true;
}

void SenderImpl::on_nack(const rtcp::GenericNack& nack, std::size_t& budget) {
  // Every NACK message counts, even when nothing can be resent.
  ++nack_count_;
  if (!history_ || closed_) return;
  auto route = route_.lock();
  if (!route || !route->can_send()) return;
  for (const auto seq : nack.sequence_numbers()) {
    // Each named sequence number uses one unit of budget even when the history lacks it. With a
    // budget of 2 and a NACK for 5, 6 and 7 where 6 is gone, only 5 is resent.
    if (budget == 0) return;
    --budget;
    const auto kept = history_->find(seq);
    if (!kept) continue;
    route->resend(*kept);
    ++resent_packets_;
    resent_bytes_ += kept->size();
  }
}

void SenderImpl::deliver_rtcp(std::vector<rtcp::RtcpMessage> messages) {
  if (closed_ || messages.empty()) return;
  // When the queue is full the oldest compound is dropped, so a reader that falls behind gets the
  // most recent 64.
  if (inbox_.size() >= kInboxCapacity) {
    inbox_.pop_front();
    if (auto total = inbox_full_.add()) {
      base::log::debug(kTarget, "rtcp queue of ssrc {} full, dropped the oldest compound (total={})", ssrc(), *total);
    }
  }
  inbox_.push_back(std::move(messages));
  // Cancelling wakes a reader sleeping on wake_; with no reader it has no effect on the queue.
  wake_.cancel();
}

boost::asio::awaitable<std::expected<std::vector<rtcp::RtcpMessage>, base::Error>> SenderImpl::read_rtcp() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return std::unexpected(base::Error("peer connection closed"));
    if (!inbox_.empty()) {
      auto batch = std::move(inbox_.front());
      inbox_.pop_front();
      co_return batch;
    }
    // Only one read may wait at a time; a second concurrent call fails at once.
    if (reader_waiting_) co_return std::unexpected(base::Error("rtcp: another read is waiting"));
    reader_waiting_ = true;
    // The timer never expires on its own, so only cancel() from deliver_rtcp or close ends the
    // wait. redirect_error absorbs the cancellation, and the loop checks again.
    wake_.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    reader_waiting_ = false;
  }
}

std::optional<rtcp::SenderReport> SenderImpl::sender_report(std::chrono::system_clock::time_point wall) const {
  // last_timestamp_ is set only by finish, so there is no report before the first packet is sent.
  if (!sending() || !last_timestamp_) return std::nullopt;
  rtcp::SenderReport report;
  report.ssrc = ssrc();
  report.ntp_time = rtcp::ntp_time(wall);
  // The RTP clock now: the last packet's timestamp moved on by the time
  // since it left (RFC 3550 6.4.1).
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(scheduler_->now() - last_sent_at_);
  // At a 90000 Hz clock, 20 ms since the last send gives 1800 ticks. A zero or negative interval
  // adds nothing.
  const auto ticks =
      since.count() > 0 ? since.count() * static_cast<std::int64_t>(stream_.config().clock_rate) / 1'000'000 : 0;
  // The 64-bit sum is cut to 32 bits, so the RTP time wraps as RTP timestamps do.
  report.rtp_time = static_cast<std::uint32_t>(*last_timestamp_ + static_cast<std::uint64_t>(ticks));
  // RFC 3550: the counts wrap at 2^32.
  report.packet_count = static_cast<std::uint32_t>(packets_sent_);
  report.octet_count = static_cast<std::uint32_t>(payload_bytes_sent_);
  return report;
}

OutboundRtpStats SenderImpl::stats() const {
  OutboundRtpStats s;
  s.id = "OT" + std::to_string(ssrc());
  s.kind = std::string(rtp::media_kind_name(track_->kind()));
  s.mid = mid_;
  s.ssrc = ssrc();
  s.packets_sent = packets_sent_;
  s.bytes_sent = payload_bytes_sent_;
  s.retransmitted_packets_sent = resent_packets_;
  s.retransmitted_bytes_sent = resent_bytes_;
  s.nack_count = nack_count_;
  s.pli_count = pli_count_;
  s.fir_count = fir_count_;
  s.frames_dropped = frames_dropped_;
  return s;
}

void SenderImpl::close() {
  // Setting closed_ makes sending() false, which stops every send path. Cancelling wakes a waiting
  // reader, which then sees closed_ and returns an error.
  if (closed_) return;
  closed_ = true;
  inbox_.clear();
  if (history_) history_->clear();
  wake_.cancel();
}

}  // namespace velto::webrtc::pc
