// The RTCP of one connection: the viewer's compounds in (unprotected, read,
// NACKs answered, handed to the senders they concern) and our sender
// reports out.

#include "base/random.hpp"
#include "webrtc/pc/peer_connection_impl.hpp"
#include "webrtc/pc/rtcp_routing.hpp"
#include "webrtc/rtp/rtp_packet.hpp"

namespace velto::webrtc::pc {
namespace {

constexpr std::string_view kTarget = "velto_webrtc::rtcp";

}  // namespace

// Each datagram sent here is either RTCP, which is handled below, or RTP from the viewer, which is
// only counted; once the connection is closed both are ignored.
void PeerConnectionImpl::on_rtp_rtcp(std::span<const std::byte> datagram) {
  if (closed_) return;
  if (rtp::is_rtcp_packet(datagram)) {
    handle_rtcp(datagram);
    return;
  }
  // The viewer only receives; whatever RTP it sends is of no use here.
  if (auto total = unexpected_rtp_.add()) {
    base::log::debug(kTarget, "peer {} dropped rtp from a receive-only viewer (total={})",
                     agent_->local_credentials().ufrag, *total);
  }
}

// The steps are: unprotect into rtcp_buffer_, parse, act on NACK, PLI and FIR through the matching
// sender, then split the compound among all senders. A failure before parsing completes counts in
// bad_rtcp_ and drops the whole datagram.
void PeerConnectionImpl::handle_rtcp(std::span<const std::byte> datagram) {
  const auto& ufrag = agent_->local_credentials().ufrag;
  auto* srtp = route_->srtp();
  if (!srtp) {
    if (auto total = bad_rtcp_.add())
      base::log::debug(kTarget, "peer {} rtcp before srtp keys (total={})", ufrag, *total);
    return;
  }
  // unprotect_rtcp works in place on a buffer it may change, and the datagram is a const view, so
  // it is copied first. The size returned is the plaintext length, and only that many bytes are
  // parsed.
  rtcp_buffer_.assign(datagram.begin(), datagram.end());
  const auto size = srtp->unprotect_rtcp(rtcp_buffer_);
  if (!size) {
    if (auto total = bad_rtcp_.add())
      base::log::debug(kTarget, "peer {} {} (total={})", ufrag, size.error().message(), *total);
    return;
  }
  auto messages = rtcp::parse_compound(std::span<const std::byte>(rtcp_buffer_.data(), *size));
  if (!messages) {
    if (auto total = bad_rtcp_.add())
      base::log::debug(kTarget, "peer {} {} (total={})", ufrag, messages.error().message(), *total);
    return;
  }
  // This is a linear search over senders_ by SSRC. An SSRC that no sender has yields null, so a
  // message about it gets no action here.
  auto sender_of = [this](std::uint32_t ssrc) -> SenderImpl* {
    for (const auto& s : senders_) {
      if (s->ssrc() == ssrc) return s.get();
    }
    return nullptr;
  };
  // What the stack does itself, before the program reads the compound.
  std::size_t resend_budget = SenderImpl::kMaxResendsPerCompound;
  for (const auto& message : *messages) {
    if (const auto* nack = std::get_if<rtcp::GenericNack>(&message)) {
      if (auto* s = sender_of(nack->media_ssrc)) s->on_nack(*nack, resend_budget);
    } else if (const auto* pli = std::get_if<rtcp::Pli>(&message)) {
      if (auto* s = sender_of(pli->media_ssrc)) s->on_pli();
    } else if (const auto* fir = std::get_if<rtcp::Fir>(&message)) {
      // A FIR can carry several entries, and each one counts on its own sender.
      for (const auto& entry : fir->entries) {
        if (auto* s = sender_of(entry.ssrc)) s->on_fir();
      }
    }
  }
  std::vector<std::uint32_t> ssrcs;
  for (const auto& s : senders_) ssrcs.push_back(s->ssrc());
  // route_rtcp returns one batch per entry of ssrcs, in the same order, so batches[i] belongs to
  // senders_[i]. deliver_rtcp ignores empty batches.
  auto batches = route_rtcp(*messages, ssrcs);
  for (std::size_t i = 0; i < senders_.size(); ++i) senders_[i]->deliver_rtcp(std::move(batches[i]));
}

void PeerConnectionImpl::arm_report_timer() {
  // RFC 3550 6.3.1: randomised around the mean, so that reports of many
  // connections do not fall together.
  const auto mean = api_->settings.report_interval;
  const auto spread = static_cast<std::uint32_t>(std::max<std::int64_t>(1, mean.count()));
  // The wait is half the mean plus a random draw in milliseconds bounded by the mean's count.
  // Clamping that bound to at least 1 keeps it positive when the configured interval is zero.
  const auto wait = mean / 2 + std::chrono::milliseconds(base::random_below(spread));
  report_timer_->arm(api_->scheduler->now() + wait);
}

void PeerConnectionImpl::send_reports() {
  // Returning here also skips rearming the timer, so reports stop until it is armed again.
  if (closed_ || !route_->can_send()) return;
  const auto wall = std::chrono::system_clock::now();
  std::vector<rtcp::SenderReport> reports;
  for (const auto& s : senders_) {
    // Senders that are not sending, or that have sent nothing, give no report. If none gives one,
    // no compound goes out, but the timer is still rearmed.
    if (auto report = s->sender_report(wall)) reports.push_back(std::move(*report));
  }
  if (!reports.empty()) {
    std::vector<std::byte> buffer;
    rtcp::write_sender_compound(reports, cname_, buffer);
    route_->send_rtcp(buffer);
  }
  arm_report_timer();
}

}  // namespace velto::webrtc::pc
