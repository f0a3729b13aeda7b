#pragma once
// The engine behind PeerConnection. Internal to the stack: include
// peer_connection.hpp.
//
// The layers and who holds whom:
//   PeerConnectionImpl ──owns──▶ IceAgent (held by the mux only weakly)
//                      ──owns──▶ DtlsTransport ──sends through──▶ IceAgent
//                      ──owns──▶ PacketRoute ──▶ IceAgent, owns the SrtpSession once DTLS is up
//                      ──owns──▶ SenderImpl ×n ──weakly──▶ PacketRoute
//   TrackLocal ──weakly──▶ SenderImpl (one binding per connection it is on)
// The agent hands datagrams to this object as its DatagramReceiver, held
// weakly, so a dropped connection receives nothing.
//
// Races between the layers, and where each is handled:
// - The viewer's DTLS ClientHello can come before its answer reached us
//   (Chromium starts the handshake once ICE works, and ICE works as soon as
//   it has our offer): the DtlsTransport exists from the start and keeps
//   such datagrams until start() in set_remote_description().
// - The handshake starts once the answer is known and ICE can send: the
//   replayed ClientHello is answered at once, and a flight sent before our
//   own checks succeeded would be lost until its retransmission.
// - Viewer candidates can come before the answer: the agent takes them at
//   any time and checks them once the credentials are known.
// - DTLS can be up before the agent reports Connected (its reports are
//   posted): the state is recomputed from both on every event.
// - Media written before the keys exist, or for a section without an
//   answered codec, is skipped by the sender (PacketRoute::can_send()).
// - As DTLS server we call the handshake done when our last flight leaves;
//   if that flight is lost the viewer drops our first media until its
//   retransmission got through (the DtlsTransport answers it itself).
// - close() while the handshake runs abandons it without an alert; events
//   the agent posted before the close are ignored once closed.
// - The viewer's close_notify ends the SRTP association: nothing more is
//   sent, and the state follows ICE (which then times out) as a browser's
//   does.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "webrtc/api.hpp"
#include "webrtc/dtls/dtls_transport.hpp"
#include "webrtc/net/datagram_path.hpp"
#include "webrtc/pc/negotiation.hpp"
#include "webrtc/pc/packet_route.hpp"
#include "webrtc/pc/sender.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/sdp/offer.hpp"
#include "webrtc/srtp/srtp_session.hpp"

namespace velto::webrtc {

struct Api::Shared {
  SettingEngine settings;
  MediaEngine media;
  InterceptorRegistry interceptors;
  std::shared_ptr<const dtls::Certificate> certificate;
  std::shared_ptr<net::Scheduler> scheduler;
};

namespace pc {

class PeerConnectionImpl final : public PeerConnection,
                                 public net::DatagramReceiver,
                                 public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  static std::expected<std::shared_ptr<PeerConnectionImpl>, base::Error> create(std::shared_ptr<const Api::Shared> api,
                                                                                const PeerConnectionConfig& config);
  explicit PeerConnectionImpl(std::shared_ptr<const Api::Shared> api);
  ~PeerConnectionImpl() override;

  // PeerConnection
  std::expected<std::shared_ptr<RtpSender>, base::Error> add_track(std::shared_ptr<TrackLocal> track) override;
  std::vector<std::shared_ptr<RtpSender>> senders() const override;
  std::expected<SessionDescription, base::Error> create_offer() override;
  std::expected<void, base::Error> set_local_description(const SessionDescription& description) override;
  std::optional<SessionDescription> local_description() const override;
  std::expected<void, base::Error> set_remote_description(const SessionDescription& description) override;
  std::optional<SessionDescription> remote_description() const override { return remote_; }
  std::expected<void, base::Error> add_ice_candidate(const ice::IceCandidateInit& candidate) override;
  PeerConnectionState connection_state() const override { return state_; }
  ice::IceConnectionState ice_connection_state() const override { return ice_state_; }
  SignalingState signaling_state() const override { return signaling_; }
  StatsReport get_stats() const override;
  boost::asio::awaitable<void> close() override;
  void on_connection_state_change(std::function<void(PeerConnectionState)> callback) override {
    on_state_ = std::move(callback);
  }
  void on_ice_connection_state_change(std::function<void(ice::IceConnectionState)> callback) override {
    on_ice_state_ = std::move(callback);
  }
  void on_ice_candidate(std::function<void(std::optional<ice::IceCandidateInit>)> callback) override {
    on_candidate_ = std::move(callback);
  }

  // DatagramReceiver
  void on_dtls(std::span<const std::byte> datagram) override;
  void on_rtp_rtcp(std::span<const std::byte> datagram) override;

 private:
  std::expected<void, base::Error> start(const PeerConnectionConfig& config);
  sdp::OfferInput offer_input() const;
  std::expected<void, base::Error> apply_answer(const AnswerTerms& terms);

  void start_dtls_when_writable();
  void on_ice_state(ice::IceConnectionState state);
  void on_local_candidate(std::optional<ice::IceCandidateInit> candidate);
  void on_dtls_connected(srtp::SrtpKeys keys);
  void on_dtls_failed(const dtls::DtlsError& error);
  void on_dtls_closed();
  void update_state();
  void handle_rtcp(std::span<const std::byte> datagram);
  void arm_report_timer();
  void send_reports();
  void close_now();
  // Runs `f` on the executor later, unless the connection is gone by then.
  template <typename F>
  void post(F f);

  std::shared_ptr<const Api::Shared> api_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ice::IceAgent> agent_;
  std::unique_ptr<dtls::DtlsTransport> dtls_;
  // Every packet we send goes this way; it holds the SRTP session.
  std::shared_ptr<PacketRoute> route_;
  std::vector<std::shared_ptr<SenderImpl>> senders_;

  std::string cname_;
  std::uint64_t session_id_ = 0;
  std::uint64_t session_version_ = 0;
  std::optional<sdp::OfferInput> created_;  // the offer create_offer() made last
  std::optional<std::string> created_text_;
  std::optional<sdp::OfferInput> local_;  // the offer set last
  std::optional<SessionDescription> remote_;
  std::vector<std::string> local_candidates_;
  bool gathering_started_ = false;
  bool gathering_done_ = false;
  // The transport of the first answer; later answers must keep it.
  std::optional<AnswerTerms> transport_;
  // The section the last answer tagged (else the one its offer tagged).
  std::optional<std::size_t> answered_tag_;

  bool closed_ = false;
  bool dtls_failed_ = false;
  bool dtls_closed_by_peer_ = false;
  bool early_dtls_seen_ = false;
  PeerConnectionState state_ = PeerConnectionState::New;
  ice::IceConnectionState ice_state_ = ice::IceConnectionState::New;
  SignalingState signaling_ = SignalingState::Stable;
  std::function<void(PeerConnectionState)> on_state_;
  std::function<void(ice::IceConnectionState)> on_ice_state_;
  std::function<void(std::optional<ice::IceCandidateInit>)> on_candidate_;

  std::unique_ptr<net::Timer> report_timer_;
  std::vector<std::byte> rtcp_buffer_;
  base::log::DropCounter bad_rtcp_;
  base::log::DropCounter unexpected_rtp_;
};

}  // namespace pc
}  // namespace velto::webrtc
