#pragma once
// Reading a compound RTCP packet (RFC 3550 6.1) into its messages, and
// writing the sender's compound of reports and CNAMEs. The bytes come from a
// peer: the reader checks every length before it reads and reports the
// first fault as an error value; the caller drops the whole compound.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "webrtc/rtcp/bye.hpp"
#include "webrtc/rtcp/common.hpp"
#include "webrtc/rtcp/fir.hpp"
#include "webrtc/rtcp/nack.hpp"
#include "webrtc/rtcp/pli.hpp"
#include "webrtc/rtcp/receiver_report.hpp"
#include "webrtc/rtcp/remb.hpp"
#include "webrtc/rtcp/sdes.hpp"
#include "webrtc/rtcp/sender_report.hpp"
#include "webrtc/rtcp/transport_feedback.hpp"

namespace velto::webrtc::rtcp {

// A well-framed packet of a kind this stack does not read (XR, APP, other
// feedback formats); skipped, as RFC 3550 asks of unknown types.
struct UnknownPacket {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // RC/SC/FMT field
  std::size_t size = 0;
  friend bool operator==(const UnknownPacket&, const UnknownPacket&) = default;
};

using RtcpMessage = std::variant<SenderReport, ReceiverReport, Sdes, Bye, GenericNack, TransportFeedback, Pli, Fir,
                                 Remb, UnknownPacket>;

// Compounds larger than one UDP datagram are refused.
inline constexpr std::size_t kMaxCompoundSize = 65535;

// Every message in order. Reduced-size RTCP (RFC 5506: a lone feedback
// packet) is read as well.
std::expected<std::vector<RtcpMessage>, base::Error> parse_compound(std::span<const std::byte> bytes);

std::string debug(const RtcpMessage& message);

// RFC 3550 6.1: a sender report for every outgoing SSRC, then one SDES
// with the CNAME of each.
void write_sender_compound(std::span<const SenderReport> reports, const std::string& cname,
                           std::vector<std::byte>& out);

}  // namespace velto::webrtc::rtcp
