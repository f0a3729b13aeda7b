#pragma once
// The sending side of one SSRC on one peer connection: its payload type,
// sequence numbers and RTP clock, and the counters a sender report needs.
// It writes complete RTP packets around the payloads of a PacketizedFrame
// that every viewer of the track shares.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/rtp/packetized_frame.hpp"
#include "webrtc/rtp/rtp_packet.hpp"

namespace velto::webrtc::rtp {

struct RtpStreamConfig {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = 90000;                            // 90 kHz video, 48 kHz Opus
  std::optional<std::uint8_t> transport_cc_id = std::nullopt;  // extmap id of the transport-wide sequence number
  std::uint16_t first_sequence = 0;
  std::uint32_t first_timestamp = 0;
  std::optional<std::uint8_t> mid_id = std::nullopt;  // extmap id of the MID extension
  std::string mid{};                                  // what it carries: the section's mid, 1..16 bytes
};

class RtpStream {
 public:
  explicit RtpStream(const RtpStreamConfig& config);
  // RFC 3550 5.1: the initial sequence number and timestamp are random; so is the SSRC.
  static RtpStreamConfig random_config(std::uint8_t payload_type, std::uint32_t clock_rate,
                                       std::optional<std::uint8_t> transport_cc_id);

  const RtpStreamConfig& config() const { return config_; }
  // What the peer's answer settled: the payload type and the ids of the
  // transport-wide and MID extensions. Sequence numbers and clock run on
  // unchanged.
  void renegotiate(std::uint8_t payload_type, std::optional<std::uint8_t> transport_cc_id,
                   std::optional<std::uint8_t> mid_id) {
    config_.payload_type = payload_type;
    config_.transport_cc_id = transport_cc_id;
    config_.mid_id = mid_id;
  }
  void set_mid(std::string mid) { config_.mid = std::move(mid); }

  // The header extensions of one packet of this stream into `out` (at
  // most two, whose data points into `transport` and the config): the
  // transport-wide sequence number when the stream has its id and
  // `transport_sequence` is given, then the MID when it has that id and a mid.
  std::span<const ExtensionElement> extensions(std::optional<std::uint16_t> transport_sequence,
                                               std::array<std::byte, 2>& transport,
                                               std::array<ExtensionElement, 2>& out) const;

  // The RTP timestamp of a sample that lasts `duration`; the clock then
  // advances by it. Timestamps follow the summed durations without drift:
  // each is the first timestamp plus the total so far in clock ticks.
  std::uint32_t timestamp_for(std::chrono::nanoseconds duration);

  // Appends payload `index` of `frame` as one RTP packet with the next
  // sequence number. `transport_sequence` goes into the transport-wide
  // extension when the stream has one. Returns the sequence number used.
  // Gives up the sequence numbers of `packets` packets that are not sent,
  // so that the receiver sees them lost.
  void skip(std::size_t packets) { next_sequence_ = static_cast<std::uint16_t>(next_sequence_ + packets); }
  std::uint16_t write(const PacketizedFrame& frame, std::size_t index, std::uint32_t timestamp,
                      std::optional<std::uint16_t> transport_sequence, std::vector<std::byte>& out);

  // RFC 3550 6.4.1 sender counts: packets and payload octets sent.
  std::uint32_t packets_sent() const { return packets_sent_; }
  std::uint32_t octets_sent() const { return octets_sent_; }

 private:
  RtpStreamConfig config_;
  std::uint16_t next_sequence_;
  std::uint64_t elapsed_ns_ = 0;
  std::uint32_t packets_sent_ = 0;
  std::uint32_t octets_sent_ = 0;
  std::optional<std::uint32_t> last_timestamp_;
  // The payload pieces of the packet being written, kept between packets.
  std::vector<std::span<const std::byte>> pieces_;
};

}  // namespace velto::webrtc::rtp
