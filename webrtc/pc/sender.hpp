#pragma once
// One track on one connection: the RTP stream of its SSRC, the send history
// that answers NACKs, the counters of its sender reports and statistics, and
// the queue of the viewer's RTCP about it. Internal to the stack.
//
// Send path of one packet (packet_route.hpp has the whole route): header
// around the shared payload (RtpStream) → SRTP in place → kept in the
// history as protected → handed to ICE. A NACK resends the kept protected
// bytes unchanged: under AES-GCM, protecting the
// same SSRC and sequence number again with another header (a new
// transport-wide number, say) would reuse the nonce and give the
// authentication key away. The resend therefore carries its first
// transport-wide number; the viewer's congestion feedback sees that number
// twice, which it tolerates.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "webrtc/net/scheduler.hpp"
#include "webrtc/pc/packet_route.hpp"
#include "webrtc/pc/track_binding.hpp"
#include "webrtc/rtcp/compound.hpp"
#include "webrtc/rtp/rtp_stream.hpp"
#include "webrtc/rtp/send_history.hpp"
#include "webrtc/rtp_sender.hpp"
#include "webrtc/stats.hpp"
#include "webrtc/track.hpp"

namespace velto::webrtc::pc {

class SenderImpl final : public RtpSender, public TrackBinding, public std::enable_shared_from_this<SenderImpl> {
 public:
  static constexpr std::size_t kInboxCapacity = 64;
  static constexpr std::size_t kHistoryCapacity = 1024;
  // A NACK compound may name up to this many packets; the rest is ignored.
  static constexpr std::size_t kMaxResendsPerCompound = 512;

  SenderImpl(boost::asio::any_io_executor executor, std::shared_ptr<net::Scheduler> scheduler,
             std::shared_ptr<TrackLocal> track, std::string mid, std::weak_ptr<PacketRoute> route, bool keep_history);

  // RtpSender
  std::shared_ptr<TrackLocal> track() const override { return track_; }
  const std::string& mid() const override { return mid_; }
  std::uint32_t ssrc() const override { return stream_.config().ssrc; }
  std::optional<std::uint8_t> payload_type() const override { return payload_type_; }
  boost::asio::awaitable<std::expected<std::vector<rtcp::RtcpMessage>, base::Error>> read_rtcp() override;

  // TrackBinding
  bool closed() const override { return closed_; }
  bool send_frame(const rtp::PacketizedFrame& frame, std::chrono::nanoseconds duration, std::size_t first,
                  std::size_t count) override;
  void skip_frame(std::size_t packets, std::chrono::nanoseconds duration) override;
  void send_packet(const rtp::RtpPacketView& packet) override;
  boost::asio::awaitable<ice::SendRoom> wait_send_room(std::size_t datagrams) override;
  bool has_paced_room(std::size_t datagrams) const override;

  // What the answer settled: the payload type (nothing: the section is not
  // sent) and the ids of the transport-wide and MID extensions.
  void negotiate(std::optional<std::uint8_t> payload_type, std::optional<std::uint8_t> transport_cc_id,
                 std::optional<std::uint8_t> mid_id);
  // The viewer's messages about this sender, for read_rtcp().
  void deliver_rtcp(std::vector<rtcp::RtcpMessage> messages);
  // Resends what the NACK names and the history still has; `budget` is the
  // number of resends left for the compound, reduced by those made here.
  void on_nack(const rtcp::GenericNack& nack, std::size_t& budget);
  void on_pli() { ++pli_count_; }
  void on_fir() { ++fir_count_; }
  // A report for the next compound, when this SSRC has sent anything.
  std::optional<rtcp::SenderReport> sender_report(std::chrono::system_clock::time_point wall) const;
  OutboundRtpStats stats() const;
  // Fails the waiting and every later read, stops sending. Idempotent.
  void close();

 private:
  // Sends the plain packet in buffer_ on its route, keeps it and counts it;
  // false when it could not be protected. The caller stamps the send time.
  bool finish(PacketRoute& route, std::uint16_t sequence_number, std::size_t payload_size, std::uint32_t timestamp);
  void count_dropped_frame();
  bool sending() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<net::Scheduler> scheduler_;
  std::shared_ptr<TrackLocal> track_;
  std::string mid_;
  std::weak_ptr<PacketRoute> route_;
  rtp::RtpStream stream_;
  std::optional<rtp::SendHistory> history_;
  std::optional<std::uint8_t> payload_type_;
  bool closed_ = false;
  std::vector<std::byte> buffer_;

  // Counters of the reports and statistics.
  std::uint64_t packets_sent_ = 0;
  std::uint64_t payload_bytes_sent_ = 0;
  std::uint64_t resent_packets_ = 0;
  std::uint64_t resent_bytes_ = 0;
  std::uint32_t nack_count_ = 0;
  std::uint32_t pli_count_ = 0;
  std::uint32_t fir_count_ = 0;
  std::uint64_t frames_dropped_ = 0;
  base::log::DropCounter frames_dropped_log_;
  std::optional<std::uint32_t> last_timestamp_;
  // The frame being sent in parts: its RTP timestamp, and whether it was
  // lost (its later parts go nowhere).
  std::uint32_t frame_timestamp_ = 0;
  bool frame_lost_ = false;
  net::TimePoint last_sent_at_{};

  std::deque<std::vector<rtcp::RtcpMessage>> inbox_;
  boost::asio::steady_timer wake_;  // the waiting reader sleeps on it; cancel() wakes it
  bool reader_waiting_ = false;
  base::log::DropCounter inbox_full_;
};

}  // namespace velto::webrtc::pc
