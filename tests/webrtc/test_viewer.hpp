/*
 * Each TestViewer comes from make, which binds a loopback mux of its own, creates an agent on it
 * that hands datagrams back to the viewer, and creates a DTLS transport that sends through that
 * agent. answer has to run before ICE connects: it stores the offer's fingerprint, which the
 * state-change handler gives to the DTLS client when the agent reports Connected. The keys from
 * the finished handshake then create the SRTP session. Until that session exists incoming media is
 * ignored; after that, RTP goes into received, raw and unprotect_failures and RTCP goes into rtcp,
 * all public fields that tests read directly.
 */
#pragma once
// The far end of a peer connection for tests on loopback, made of the
// stack's own layers: a controlled ICE agent on a mux of its own, a DTLS
// client (a=setup:active, as Chromium answers) and an SRTP session. It
// answers an offer with a plain receive-only answer, records the RTP it
// gets and sends RTCP when told.

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "tests/webrtc/loopback.hpp"
#include "tests/webrtc/test_answer.hpp"
#include "webrtc/dtls/certificate.hpp"
#include "webrtc/dtls/dtls_transport.hpp"
#include "webrtc/ice/agent.hpp"
#include "webrtc/ice/udp_mux.hpp"
#include "webrtc/rtp/codec.hpp"
#include "webrtc/rtp/rtp_packet.hpp"
#include "webrtc/sdp/offer.hpp"
#include "webrtc/srtp/srtp_session.hpp"

namespace velto::webrtc::test {

// A fixed list holding only the loopback interface, so the agent sees just 127.0.0.1.
inline std::shared_ptr<net::InterfaceSource> loopback_interfaces() {
  return std::make_shared<net::StaticInterfaces>(
      std::vector<net::NetworkInterface>{{"lo", boost::asio::ip::make_address("127.0.0.1")}});
}

// Used as the agent's ip_filter and lets every address through, loopback included.
inline bool any_address(const net::IpAddress&) { return true; }

class TestViewer final : public net::DatagramReceiver, public std::enable_shared_from_this<TestViewer> {
 public:
  struct Received {
    rtp::RtpHeader header;
    // Filled only when the header carries a two-byte extension under one of the ids recorded in
    // twcc_ids.
    std::optional<std::uint16_t> transport_sequence;
    std::vector<std::byte> extension_block;  // plain, from the profile word to the end of the padding
    std::vector<std::byte> payload;
    std::vector<std::byte> protected_bytes;
  };

  // The fields are set after make_shared and before any handler can run. The handlers hold a weak
  // pointer, so once a test drops the viewer they do nothing.
  static std::shared_ptr<TestViewer> make(boost::asio::io_context& io) {
    auto v = std::make_shared<TestViewer>();
    v->io_ = &io;
    v->mux_ = ice::UdpMux::create(io.get_executor(), velto::test::AsioUdpConn::bind_loopback(io));
    ice::IceAgentConfig config;
    config.role = ice::IceRole::Controlled;
    config.interfaces = loopback_interfaces();
    config.ip_filter = any_address;
    config.sdp_mid = "0";
    config.sdp_mline_index = 0;
    auto agent = ice::IceAgent::create(v->mux_, config);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(agent) << agent.error().message();
    v->agent = *agent;
    v->agent->set_receiver(std::weak_ptr<net::DatagramReceiver>(v));
    auto certificate = dtls::Certificate::generate();
    EXPECT_TRUE(certificate);
    v->certificate = *certificate;
    dtls::DtlsCallbacks callbacks;
    // The callback captures the agent's shared_ptr, so the DTLS transport keeps the agent alive.
    callbacks.send = [agent = v->agent](std::span<const std::byte> d) { agent->send(d); };
    std::weak_ptr<TestViewer> weak = v;
    // Runs when the handshake completes; the session made from its keys is what on_rtp_rtcp and
    // send_rtcp wait for.
    callbacks.on_connected = [weak](srtp::SrtpKeys keys) {
      if (auto self = weak.lock()) {
        auto session = srtp::SrtpSession::create(keys);
        EXPECT_TRUE(session);
        if (session) self->srtp = std::move(*session);
      }
    };
    callbacks.on_failed = [weak](const dtls::DtlsError& e) {
      if (auto self = weak.lock()) self->dtls_error = e.message();
    };
    DtlsOptions options;
    // A 100 ms first retransmit keeps a lost handshake flight from stalling a test for long.
    options.initial_retransmit = std::chrono::milliseconds(100);
    auto dtls = dtls::DtlsTransport::create(io.get_executor(), v->certificate, std::move(callbacks), options);
    EXPECT_TRUE(dtls);
    v->dtls = std::move(*dtls);
    v->agent->on_state_change([weak](ice::IceConnectionState s) {
      auto self = weak.lock();
      // As a browser does: the handshake starts as soon as ICE works.
      if (self && s == ice::IceConnectionState::Connected && self->dtls->state() == dtls::DtlsState::New) {
        self->dtls->start(dtls::DtlsRole::Client, *self->remote_fingerprint);
      }
    });
    return v;
  }

  // Reads the offer, takes its credentials and fingerprint, and answers.
  std::string answer(const std::string& offer_sdp, const AnswerOptions& options = {}) {
    const auto offer = OfferSummary::parse(offer_sdp);
    // An offer with no ufrag leaves both the remote credentials and the fingerprint unset.
    if (!offer.ufrag.empty()) {
      EXPECT_TRUE(agent->set_remote_credentials({offer.ufrag, offer.pwd}));
      auto fp = dtls::Fingerprint::parse("sha-256 " + offer.fingerprint);
      EXPECT_TRUE(fp);
      remote_fingerprint = *fp;
    }
    const auto& creds = options.credentials ? *options.credentials : agent->local_credentials();
    const auto fingerprint = options.fingerprint ? *options.fingerprint : certificate->fingerprint().to_sdp();
    for (const auto& s : offer.sections) {
      // Records, per mid, the extension id the answer accepts, or nothing when TWCC is off or not
      // offered; on_rtp_rtcp looks packets up by these ids.
      twcc_ids[s.mid] = options.twcc && s.twcc_id ? std::optional<std::uint8_t>(std::stoi(*s.twcc_id)) : std::nullopt;
    }
    return write_test_answer(offer, creds, fingerprint, options);
  }

  // One plain compound RTCP packet to the host.
  bool send_rtcp(std::vector<std::byte> plain) {
    if (!srtp) return false;
    const auto size = plain.size();
    // Grows the buffer by the largest RTCP overhead so protect_rtcp can add its trailer in place;
    // n is the protected length that gets sent.
    plain.resize(size + srtp::SrtpSession::kMaxRtcpOverhead);
    auto n = srtp->protect_rtcp(plain, size);
    return n && agent->send(std::span<const std::byte>(plain.data(), *n));
  }

  // DatagramReceiver
  void on_dtls(std::span<const std::byte> d) override { dtls->handle_datagram(d); }
  void on_rtp_rtcp(std::span<const std::byte> d) override {
    if (!srtp) return;
    // Unprotecting works in place, so it runs on a copy and d stays the protected datagram for raw
    // and protected_bytes.
    std::vector<std::byte> copy(d.begin(), d.end());
    if (rtp::is_rtcp_packet(d)) {
      if (auto n = srtp->unprotect_rtcp(copy)) rtcp.emplace_back(copy.begin(), copy.begin() + *n);
      return;
    }
    // Stored before unprotecting, so datagrams that then fail still appear in raw.
    raw.emplace_back(d.begin(), d.end());
    auto n = srtp->unprotect_rtp(copy);
    if (!n) {
      ++unprotect_failures;
      return;
    }
    auto view = rtp::RtpPacketView::parse(std::span<const std::byte>(copy.data(), *n));
    ASSERT_TRUE(view);
    Received r;
    r.header = view->header;
    // Every recorded id is tried, and a later match overwrites an earlier one. The two bytes are
    // read big-endian, so 0x01 0x02 gives 258.
    for (const auto& [mid, id] : twcc_ids) {
      if (!id) continue;
      if (auto ext = view->extension(*id); ext && ext->size() == 2) {
        r.transport_sequence = static_cast<std::uint16_t>(std::to_integer<unsigned>((*ext)[0]) << 8 |
                                                          std::to_integer<unsigned>((*ext)[1]));
      }
    }
    // 12 fixed bytes plus 4 per CSRC; with two CSRCs the extension profile starts at byte 20, and
    // the block runs from there to header_size.
    const auto fixed = rtp::kFixedHeaderSize + 4 * view->header.csrcs.size();
    if (view->extension_profile != 0) r.extension_block.assign(copy.begin() + fixed, copy.begin() + view->header_size);
    r.payload.assign(view->payload.begin(), view->payload.end());
    r.protected_bytes.assign(d.begin(), d.end());
    received.push_back(std::move(r));
  }

  // Returns copies in arrival order, so a test can keep them while more packets come in.
  std::vector<Received> of_ssrc(std::uint32_t ssrc) const {
    std::vector<Received> out;
    for (const auto& r : received) {
      if (r.header.ssrc == ssrc) out.push_back(r);
    }
    return out;
  }

  // Closes the layers from the top down: DTLS first, then the agent, then the mux beneath them.
  void close() {
    dtls->close();
    agent->close();
    mux_->close();
  }

  std::shared_ptr<ice::IceAgent> agent;
  std::shared_ptr<const dtls::Certificate> certificate;
  std::unique_ptr<dtls::DtlsTransport> dtls;
  std::unique_ptr<srtp::SrtpSession> srtp;
  std::optional<dtls::Fingerprint> remote_fingerprint;
  std::optional<std::string> dtls_error;
  std::map<std::string, std::optional<std::uint8_t>> twcc_ids;
  std::vector<Received> received;
  std::vector<std::vector<std::byte>> rtcp;
  std::vector<std::vector<std::byte>> raw;  // every RTP datagram as it came
  int unprotect_failures = 0;

 private:
  boost::asio::io_context* io_ = nullptr;
  std::shared_ptr<ice::UdpMux> mux_;
};

}  // namespace velto::webrtc::test
