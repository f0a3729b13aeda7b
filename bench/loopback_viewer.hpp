#pragma once
// A viewer made of the stack's own ICE and DTLS layers on a loopback
// socket, for benchmarks of the host side: ICE as the controlled agent, DTLS
// as the client, against a host connection of the session's API object.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "tests/webrtc/loopback.hpp"
#include "tests/webrtc/test_answer.hpp"
#include "webrtc/api.hpp"
#include "webrtc/dtls/dtls_transport.hpp"
#include "webrtc/ice/agent.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::bench {

struct LoopbackViewer : webrtc::net::DatagramReceiver {
  std::shared_ptr<webrtc::ice::UdpMux> mux;
  std::shared_ptr<webrtc::ice::IceAgent> agent;
  std::shared_ptr<const webrtc::dtls::Certificate> certificate = *webrtc::dtls::Certificate::generate();
  std::unique_ptr<webrtc::dtls::DtlsTransport> dtls;
  std::optional<webrtc::dtls::Fingerprint> remote;  // the host's, from its offer
  bool up = false;                                  // DTLS done
  void on_dtls(std::span<const std::byte> d) override { dtls->handle_datagram(d); }
  void on_rtp_rtcp(std::span<const std::byte>) override {}
};

// Host candidates on 127.0.0.1 only, for both sides.
inline std::shared_ptr<webrtc::net::InterfaceSource> loopback_interfaces() {
  return std::make_shared<webrtc::net::StaticInterfaces>(
      std::vector<webrtc::net::NetworkInterface>{{"lo", boost::asio::ip::make_address("127.0.0.1")}});
}

// A viewer on its own loopback socket, run by `io`. It starts DTLS once its
// ICE is connected.
inline std::shared_ptr<LoopbackViewer> make_loopback_viewer(boost::asio::io_context& io) {
  using namespace webrtc;
  auto v = std::make_shared<LoopbackViewer>();
  v->mux = ice::UdpMux::create(io.get_executor(), velto::test::AsioUdpConn::bind_loopback(io));
  ice::IceAgentConfig config;
  config.role = ice::IceRole::Controlled;
  config.interfaces = loopback_interfaces();
  config.ip_filter = [](const net::IpAddress&) { return true; };
  v->agent = *ice::IceAgent::create(v->mux, config);
  v->agent->set_receiver(std::weak_ptr<net::DatagramReceiver>(v));
  dtls::DtlsCallbacks callbacks;
  callbacks.send = [agent = v->agent](std::span<const std::byte> d) { agent->send(d); };
  LoopbackViewer* raw = v.get();
  callbacks.on_connected = [raw](srtp::SrtpKeys) { raw->up = true; };
  v->dtls = *dtls::DtlsTransport::create(io.get_executor(), v->certificate, std::move(callbacks));
  v->agent->on_state_change([raw](ice::IceConnectionState s) {
    if (s == ice::IceConnectionState::Connected && raw->dtls->state() == dtls::DtlsState::New) {
      raw->dtls->start(dtls::DtlsRole::Client, *raw->remote);
    }
  });
  return v;
}

// Trickles candidates both ways between `pc` and `v`, makes the offer, sets
// it and hands its credentials and fingerprint to the viewer; the caller
// answers with the returned summary.
inline webrtc::test::OfferSummary offer_to(const std::shared_ptr<webrtc::PeerConnection>& pc,
                                           const std::shared_ptr<LoopbackViewer>& v) {
  pc->on_ice_candidate([v](std::optional<webrtc::ice::IceCandidateInit> c) {
    if (c) (void)v->agent->add_remote_candidate(*c);
  });
  v->agent->on_local_candidate([pc](std::optional<webrtc::ice::IceCandidateInit> c) {
    if (c) (void)pc->add_ice_candidate(*c);
  });
  auto offer = *pc->create_offer();
  (void)pc->set_local_description(offer);
  auto summary = webrtc::test::OfferSummary::parse(offer.sdp);
  (void)v->agent->set_remote_credentials({summary.ufrag, summary.pwd});
  v->remote = *webrtc::dtls::Fingerprint::parse("sha-256 " + summary.fingerprint);
  return summary;
}

}  // namespace velto::bench
