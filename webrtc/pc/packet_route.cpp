/*
 * Carries one connection's outgoing RTP and RTCP through SRTP protection to the ICE agent,
 * counting failures in rate-limited logs instead of returning errors. send_rtp and send_rtcp grow
 * the caller's buffer by the session's maximum overhead, protect it in place and pass the
 * protected span to transmit. resend skips protection. The two protecting paths dereference srtp_,
 * so they need start() first and must not run after stop().
 */
#include "webrtc/pc/packet_route.hpp"

namespace velto::webrtc::pc {
namespace {

constexpr std::string_view kTarget = "velto_webrtc::peer";

}  // namespace

PacketRoute::PacketRoute(std::shared_ptr<ice::IceAgent> agent, std::shared_ptr<ice::UdpMux> mux, LossHook loss,
                         std::string name, std::uint16_t first_transport_sequence)
    : agent_(std::move(agent)),
      mux_(std::move(mux)),
      loss_(std::move(loss)),
      name_(std::move(name)),
      transport_sequence_(first_transport_sequence) {}

std::optional<std::span<const std::byte>> PacketRoute::send_rtp(std::vector<std::byte>& buffer) {
  const auto plain = buffer.size();
  // The hook sees the plain packet before protection. A packet marked lost is still protected and
  // returned, so the sender can keep it for NACK resends; only its first transmit is skipped.
  const bool lost = loss_ && loss_(buffer);
  // The buffer grows before protection because protect_rtp writes the tag behind the plain bytes.
  // The returned size, not the buffer's new size, marks the packet's end.
  buffer.resize(plain + srtp::SrtpSession::kMaxRtpOverhead);
  auto size = srtp_->protect_rtp(buffer, plain);
  if (!size) {
    protect_failed(size.error());
    return std::nullopt;
  }
  const std::span<const std::byte> packet(buffer.data(), *size);
  if (!lost) transmit(packet);
  return packet;
}

void PacketRoute::send_rtcp(std::vector<std::byte>& buffer) {
  const auto plain = buffer.size();
  buffer.resize(plain + srtp::SrtpSession::kMaxRtcpOverhead);
  auto size = srtp_->protect_rtcp(buffer, plain);
  if (!size) {
    protect_failed(size.error());
    return;
  }
  transmit(std::span<const std::byte>(buffer.data(), *size));
}

void PacketRoute::transmit(std::span<const std::byte> datagram) {
  if (agent_->send(datagram)) return;
  // Not writable yet, or the mux's queue is full: the packet is lost as on
  // a congested path, and a NACK may bring it back.
  if (auto total = send_failures_.add()) {
    base::log::debug(kTarget, "peer {} could not send a packet (total={})", name_, *total);
  }
}

void PacketRoute::protect_failed(const srtp::SrtpError& error) {
  if (auto total = protect_failures_.add()) {
    base::log::warn(kTarget, "peer {} {} (total={})", name_, error.message(), *total);
  }
}

}  // namespace velto::webrtc::pc
