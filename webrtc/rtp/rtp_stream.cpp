/*
 * Implements RtpStream's per-packet work. random_config picks the SSRC, first sequence number and
 * first timestamp. timestamp_for turns summed sample durations into RTP timestamps. write fills a
 * header from the config and the next sequence number, adds the transport-wide extension when both
 * its id and a number are given, passes the frame's payload pieces to write_rtp, and updates the
 * sender counters.
 */
#include "webrtc/rtp/rtp_stream.hpp"

#include "base/random.hpp"
#include "webrtc/rtp/rtp_packet.hpp"

namespace velto::webrtc::rtp {

// The first packet written uses config.first_sequence.
RtpStream::RtpStream(const RtpStreamConfig& config) : config_(config), next_sequence_(config.first_sequence) {}

RtpStreamConfig RtpStream::random_config(std::uint8_t payload_type, std::uint32_t clock_rate,
                                         std::optional<std::uint8_t> transport_cc_id) {
  RtpStreamConfig c;
  // SSRC 0 is avoided: some receivers treat it as "no source".
  do {
    c.ssrc = base::random_u32();
  } while (c.ssrc == 0);
  c.payload_type = payload_type;
  c.clock_rate = clock_rate;
  c.transport_cc_id = transport_cc_id;
  // Below 2^15 so that a 16-bit receiver-side unwrap starts far from a wrap
  // (RFC 3711 3.3.1 guesses the rollover counter from it).
  c.first_sequence = static_cast<std::uint16_t>(base::random_below(0x8000));
  c.first_timestamp = base::random_u32();
  return c;
}

std::uint32_t RtpStream::timestamp_for(std::chrono::nanoseconds duration) {
  constexpr std::uint64_t kNs = 1'000'000'000;
  // Rounded to the nearest tick: 1/30 s given as 33,333,333 ns is 3,000 ticks at 90 kHz.
  const auto ticks =
      (elapsed_ns_ / kNs) * config_.clock_rate + ((elapsed_ns_ % kNs) * config_.clock_rate + kNs / 2) / kNs;
  // Wraps modulo 2^32, as RTP timestamps do.
  const auto ts = static_cast<std::uint32_t>(config_.first_timestamp + ticks);
  // The returned timestamp is the clock before this sample, and a zero or negative duration leaves
  // the clock as it was.
  if (duration.count() > 0) elapsed_ns_ += static_cast<std::uint64_t>(duration.count());
  return ts;
}

std::uint16_t RtpStream::write(const PacketizedFrame& frame, std::size_t index, std::uint32_t timestamp,
                               std::optional<std::uint16_t> transport_sequence, std::vector<std::byte>& out) {
  RtpHeader h;
  h.marker = frame.marker(index);
  h.payload_type = config_.payload_type;
  h.sequence_number = next_sequence_++;
  h.timestamp = timestamp;
  h.ssrc = config_.ssrc;
  std::byte tcc[2];
  // `tcc` and `ext` are locals that the spans point to; they are only read inside the write_rtp
  // call below.
  ExtensionElement ext{0, {}};
  std::span<const ExtensionElement> exts;
  if (config_.transport_cc_id && transport_sequence) {
    // The transport-wide sequence number is written big-endian.
    tcc[0] = std::byte(*transport_sequence >> 8);
    tcc[1] = std::byte(*transport_sequence & 0xff);
    ext = {*config_.transport_cc_id, std::span<const std::byte>(tcc, 2)};
    exts = std::span<const ExtensionElement>(&ext, 1);
  }
  frame.pieces(index, pieces_);
  write_rtp(h, exts, pieces_, out);
  ++packets_sent_;
  // Counts payload bytes only, without headers, and wraps modulo 2^32.
  octets_sent_ += static_cast<std::uint32_t>(frame.payload_size(index));
  last_timestamp_ = timestamp;
  return h.sequence_number;
}

}  // namespace velto::webrtc::rtp
