/*
 * Splits a compound RTCP datagram into typed messages and writes the sender's compound.
 * parse_compound walks the bytes header by header, refusing padding on any packet but the last. It
 * hands each packet's exact span to parse_one, which picks a parser from the packet type and, for
 * feedback, the FMT in the count field. The first error from a header or parser ends the walk and
 * is returned.
 */
#include "webrtc/rtcp/compound.hpp"

#include <fmt/format.h>

namespace velto::webrtc::rtcp {
namespace {

template <typename T>
std::expected<RtcpMessage, base::Error> as_message(std::expected<T, base::Error> parsed) {
  if (!parsed) return std::unexpected(parsed.error());
  return RtcpMessage(std::move(*parsed));
}

std::expected<RtcpMessage, base::Error> parse_one(std::span<const std::byte> packet, const RtcpHeader& h) {
  switch (h.packet_type) {
    case kSenderReport: return as_message(SenderReport::parse(packet));
    case kReceiverReport: return as_message(ReceiverReport::parse(packet));
    case kSdes: return as_message(Sdes::parse(packet));
    case kBye: return as_message(Bye::parse(packet));
    case kRtpFeedback:
      if (h.count == GenericNack::kFormat) return as_message(GenericNack::parse(packet));
      if (h.count == TransportFeedback::kFormat) return as_message(TransportFeedback::parse(packet));
      break;
    case kPayloadFeedback:
      if (h.count == Pli::kFormat) return as_message(Pli::parse(packet));
      if (h.count == Fir::kFormat) return as_message(Fir::parse(packet));
      // FMT 15 is application layer feedback in general, so only packets carrying the REMB id go
      // to Remb; others become UnknownPacket.
      if (h.count == Remb::kFormat && Remb::is_remb(packet)) return as_message(Remb::parse(packet));
      break;
    default: break;
  }
  // Types and formats without a parser keep just their header fields instead of failing the
  // compound.
  return RtcpMessage(UnknownPacket{h.packet_type, h.count, h.size});
}

}  // namespace

std::expected<std::vector<RtcpMessage>, base::Error> parse_compound(std::span<const std::byte> bytes) {
  if (bytes.empty()) return rtcp_error("compound", "empty");
  if (bytes.size() > kMaxCompoundSize) return rtcp_error("compound", "too large");
  std::vector<RtcpMessage> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto rest = bytes.subspan(at);
    auto h = read_header(rest);
    if (!h) return std::unexpected(h.error());
    // RFC 3550 6.4.1: only the last packet of a compound may be padded.
    if (h->padding && h->size != rest.size()) return rtcp_error("compound", "padding before the last packet");
    auto message = parse_one(rest.first(h->size), *h);
    if (!message) return std::unexpected(message.error());
    out.push_back(std::move(*message));
    // read_header makes every size at least 4 and no larger than what is left, so the walk always
    // advances and stops exactly at the end of bytes.
    at += h->size;
  }
  return out;
}

std::string debug(const RtcpMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        // UnknownPacket has no debug member, so it is formatted here.
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, UnknownPacket>) {
          return fmt::format("UnknownPacket {{ packet_type: {}, count: {}, size: {} }}", m.packet_type, m.count,
                             m.size);
        } else {
          return m.debug();
        }
      },
      message);
}

void write_sender_compound(std::span<const SenderReport> reports, const std::string& cname,
                           std::vector<std::byte>& out) {
  Sdes sdes;
  for (const auto& sr : reports) {
    sr.serialize(out);
    sdes.chunks.push_back({sr.ssrc, {{kSdesCname, cname}}});
  }
  // With no reports nothing at all is written.
  if (!sdes.chunks.empty()) sdes.serialize(out);
}

}  // namespace velto::webrtc::rtcp
