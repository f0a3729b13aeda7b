#pragma once
// A viewer made of the stack's own ICE and DTLS layers on its own loopback
// socket, for the benchmarks: it completes ICE (controlled) and the DTLS
// handshake (as client, like a browser that answers a=setup:active) and
// lets the packets arrive unread.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tests/webrtc/loopback.hpp"
#include "tests/webrtc/test_answer.hpp"
#include "webrtc/api.hpp"
#include "webrtc/dtls/dtls_transport.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::bench {

struct BenchViewer : webrtc::net::DatagramReceiver {
  std::shared_ptr<webrtc::ice::UdpMux> mux;
  std::shared_ptr<webrtc::ice::IceAgent> agent;
  std::shared_ptr<const webrtc::dtls::Certificate> certificate = *webrtc::dtls::Certificate::generate();
  std::unique_ptr<webrtc::dtls::DtlsTransport> dtls;
  std::optional<webrtc::dtls::Fingerprint> remote;  // the offer's, set before ICE connects
  bool up = false;                                  // DTLS done
  void on_dtls(std::span<const std::byte> d) override { dtls->handle_datagram(d); }
  void on_rtp_rtcp(std::span<const std::byte>) override {}
};

inline std::shared_ptr<BenchViewer> make_bench_viewer(boost::asio::io_context& io) {
  using namespace webrtc::ice;
  using namespace webrtc::net;
  using namespace webrtc::dtls;
  using namespace webrtc::srtp;
  auto v = std::make_shared<BenchViewer>();
  v->mux = UdpMux::create(io.get_executor(), velto::test::AsioUdpConn::bind_loopback(io));
  IceAgentConfig config;
  config.role = IceRole::Controlled;
  config.interfaces = std::make_shared<StaticInterfaces>(
      std::vector<NetworkInterface>{{"lo", boost::asio::ip::make_address("127.0.0.1")}});
  config.ip_filter = [](const IpAddress&) { return true; };
  v->agent = *IceAgent::create(v->mux, config);
  v->agent->set_receiver(std::weak_ptr<DatagramReceiver>(v));
  DtlsCallbacks callbacks;
  callbacks.send = [agent = v->agent](std::span<const std::byte> d) { agent->send(d); };
  BenchViewer* raw = v.get();
  callbacks.on_connected = [raw](SrtpKeys) { raw->up = true; };
  v->dtls = *DtlsTransport::create(io.get_executor(), v->certificate, std::move(callbacks));
  v->agent->on_state_change([raw](IceConnectionState s) {
    if (s == IceConnectionState::Connected && raw->dtls->state() == DtlsState::New) {
      raw->dtls->start(DtlsRole::Client, *raw->remote);
    }
  });
  return v;
}

// Trickles candidates both ways between `pc` and `v`, makes the offer, sets
// it and hands its credentials and fingerprint to the viewer; the caller
// answers with the returned summary.
inline webrtc::test::OfferSummary offer_to(const std::shared_ptr<webrtc::PeerConnection>& pc,
                                           const std::shared_ptr<BenchViewer>& v) {
  using webrtc::dtls::Fingerprint;
  using webrtc::ice::IceCandidateInit;
  pc->on_ice_candidate([v](std::optional<IceCandidateInit> c) {
    if (c) (void)v->agent->add_remote_candidate(*c);
  });
  v->agent->on_local_candidate([pc](std::optional<IceCandidateInit> c) {
    if (c) (void)pc->add_ice_candidate(*c);
  });
  auto offer = *pc->create_offer();
  (void)pc->set_local_description(offer);
  auto summary = webrtc::test::OfferSummary::parse(offer.sdp);
  (void)v->agent->set_remote_credentials({summary.ufrag, summary.pwd});
  v->remote = *Fingerprint::parse("sha-256 " + summary.fingerprint);
  return summary;
}

}  // namespace velto::bench
