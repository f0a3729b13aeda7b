/*
 * Drives one offering peer connection. At creation it builds the ICE agent, packet route and DTLS
 * transport. It turns tracks into senders, writes offers, applies answers, and folds ICE and DTLS
 * events into one connection state. Layer callbacks capture a weak pointer, so a dropped
 * connection ignores them, and user callbacks run later through post(). The expected order is
 * add_track, create_offer, set_local_description (which starts gathering), then
 * set_remote_description; DTLS starts only once an answer is applied and the agent is writable.
 * After close, most calls return an error and events are ignored.
 */
#include "webrtc/pc/peer_connection_impl.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::webrtc::pc {
namespace {

constexpr std::string_view kTarget = "velto_webrtc::peer";

std::unexpected<base::Error> closed_error() { return std::unexpected(base::Error("peer connection closed")); }

// RFC 7022: a random CNAME per connection, so that viewers cannot link the
// host's sessions.
std::string random_cname() {
  return base::random_text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 16);
}

// RFC 8843 7.2.1: a first offer tags the section least likely to be
// rejected. A viewer that cannot decode the video codec rejects the video
// section; had it been the tagged one, a strict viewer would drop the whole
// bundle and get no sound either. Every viewer takes Opus.
std::size_t first_bundle_tag(const std::vector<sdp::OfferMedia>& media) {
  // Returns the first audio section. It falls back to index 0 when there is none, which includes
  // an empty list.
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (media[i].kind == rtp::MediaKind::Audio) return i;
  }
  return 0;
}

// Flattens every server's URLs into one list, in order; only the URLs reach the agent, as its STUN
// URLs.
std::vector<std::string> stun_urls(const std::vector<IceServer>& servers) {
  std::vector<std::string> out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) out.push_back(url);
  }
  return out;
}

}  // namespace

template <typename F>
void PeerConnectionImpl::post(F f) {
  // The task holds only a weak pointer, so a posted report neither keeps the connection alive nor
  // runs after it is gone. It runs after the current call returns, so user callbacks never run
  // inside the call that caused them.
  boost::asio::post(executor_, [weak = weak_from_this(), f = std::move(f)]() mutable {
    if (auto self = weak.lock()) f(*self);
  });
}

// The executor is the mux's, so every post() of this connection queues there.
PeerConnectionImpl::PeerConnectionImpl(std::shared_ptr<const Api::Shared> api)
    : api_(std::move(api)),
      executor_(api_->settings.udp_mux->executor()),
      cname_(random_cname()),
      // RFC 3264 5: below 2^63.
      session_id_(base::random_u64() >> 1) {}

// Construction and start() are split because start() needs weak_from_this() and
// shared_from_this(), which work only once make_shared owns the object. A mux that is already
// closed is refused before anything is built.
std::expected<std::shared_ptr<PeerConnectionImpl>, base::Error> PeerConnectionImpl::create(
    std::shared_ptr<const Api::Shared> api, const PeerConnectionConfig& config) {
  if (api->settings.udp_mux->closed()) return std::unexpected(base::Error("udp mux closed"));
  auto pc = std::make_shared<PeerConnectionImpl>(std::move(api));
  if (auto started = pc->start(config); !started) return std::unexpected(started.error());
  return pc;
}

std::expected<void, base::Error> PeerConnectionImpl::start(const PeerConnectionConfig& config) {
  const auto& settings = api_->settings;
  ice::IceAgentConfig ice;
  // This side always offers, so it takes the controlling ICE role.
  ice.role = ice::IceRole::Controlling;
  ice.stun_urls = stun_urls(config.ice_servers);
  ice.interface_filter = settings.interface_filter;
  ice.ip_filter = settings.ip_filter;
  ice.interfaces = settings.interfaces;
  ice.scheduler = api_->scheduler;
  ice.timings = settings.ice_timings;
  ice.reply_limits = settings.ice_reply_limits;
  // Replaced by the tagged section's once the offer is set (on_local_candidate).
  ice.sdp_mid = "0";
  ice.sdp_mline_index = 0;
  auto agent = ice::IceAgent::create(settings.udp_mux, std::move(ice));
  if (!agent) return std::unexpected(agent.error());
  agent_ = std::move(*agent);
  // The route is built before any callback can fire, and it is named by the local ufrag. The first
  // transport-wide number is random in [0, 0x7FFF], for example 0x1234, and then counts up by one
  // per packet, wrapping at 16 bits.
  route_ = std::make_shared<PacketRoute>(agent_, settings.udp_mux, settings.drop_outgoing_rtp,
                                         agent_->local_credentials().ufrag,
                                         static_cast<std::uint16_t>(base::random_below(0x8000)));

  const std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  // The agent gets this connection only as a weak receiver, so it cannot keep the connection
  // alive.
  agent_->set_receiver(std::weak_ptr<net::DatagramReceiver>(shared_from_this()));
  agent_->on_state_change([weak](ice::IceConnectionState state) {
    if (auto self = weak.lock()) self->on_ice_state(state);
  });
  agent_->on_local_candidate([weak](std::optional<ice::IceCandidateInit> candidate) {
    if (auto self = weak.lock()) self->on_local_candidate(std::move(candidate));
  });

  dtls::DtlsCallbacks callbacks;
  // The transport holds the agent it sends through; the agent holds this
  // connection only weakly, so there is no cycle.
  callbacks.send = [agent = agent_](std::span<const std::byte> datagram) { agent->send(datagram); };
  callbacks.on_connected = [weak](srtp::SrtpKeys keys) {
    if (auto self = weak.lock()) self->on_dtls_connected(std::move(keys));
  };
  callbacks.on_failed = [weak](const dtls::DtlsError& error) {
    if (auto self = weak.lock()) self->on_dtls_failed(error);
  };
  callbacks.on_closed = [weak] {
    if (auto self = weak.lock()) self->on_dtls_closed();
  };
  auto dtls = dtls::DtlsTransport::create(executor_, api_->certificate, std::move(callbacks), settings.dtls);
  if (!dtls) {
    // Without a DTLS transport the connection is unusable, so the agent that was already created
    // is closed before the error returns.
    agent_->close();
    return std::unexpected(base::Error(dtls.error().message()));
  }
  dtls_ = std::move(*dtls);

  // The timer is only created here; arm_report_timer runs once DTLS has delivered keys.
  report_timer_ = api_->scheduler->make_timer([weak] {
    if (auto self = weak.lock()) self->send_reports();
  });
  base::log::debug(kTarget, "peer {} created", agent_->local_credentials().ufrag);
  return {};
}

PeerConnectionImpl::~PeerConnectionImpl() { close_now(); }

// --- tracks and descriptions ---------------------------------------------------

std::expected<std::shared_ptr<RtpSender>, base::Error> PeerConnectionImpl::add_track(
    std::shared_ptr<TrackLocal> track) {
  if (closed_) return closed_error();
  if (!track) return std::unexpected(base::Error("add track: no track"));
  // The same track object may be added to a connection only once.
  for (const auto& s : senders_) {
    if (s->track() == track)
      return std::unexpected(base::Error(fmt::format("add track: {} is already added", track->id())));
  }
  // The track's MIME type must match, by mime_equal, a codec registered for its kind; otherwise no
  // section for it could be offered.
  const auto codecs = api_->media.codecs(track->kind());
  const bool registered = std::any_of(codecs.begin(), codecs.end(), [&](const rtp::RtpCodec& c) {
    return rtp::mime_equal(c.capability.mime_type, track->capability().mime_type);
  });
  if (!registered) {
    return std::unexpected(
        base::Error(fmt::format("add track: no {} codec registered", track->capability().mime_type)));
  }
  // Only video announces NACK, so only video keeps what it sent.
  const bool keep_history = api_->interceptors.nack() && track->kind() == rtp::MediaKind::Video;
  // The sender's mid is its index as text, so the third sender gets "2". The sender holds the
  // route weakly.
  auto sender = std::make_shared<SenderImpl>(executor_, api_->scheduler, track, std::to_string(senders_.size()),
                                             std::weak_ptr<PacketRoute>(route_), keep_history);
  // The track holds its sender weakly.
  track->bind(std::weak_ptr<TrackBinding>(sender));
  senders_.push_back(sender);
  return sender;
}

std::vector<std::shared_ptr<RtpSender>> PeerConnectionImpl::senders() const {
  return {senders_.begin(), senders_.end()};
}

// Rebuilds the offer from the current senders in senders_ order. set_remote_description relies on
// this order to pair sections with senders by index.
sdp::OfferInput PeerConnectionImpl::offer_input() const {
  sdp::OfferInput in;
  in.session_id = session_id_;
  in.session_version = session_version_;
  in.ice_ufrag = agent_->local_credentials().ufrag;
  in.ice_pwd = agent_->local_credentials().pwd;
  in.fingerprint_sha256 = api_->certificate->fingerprint().digest();
  in.cname = cname_;
  for (const auto& s : senders_) {
    const auto& track = *s->track();
    sdp::OfferMedia m;
    m.kind = track.kind();
    m.mid = s->mid();
    m.codecs = api_->media.codecs(track.kind());
    m.header_extensions = api_->media.header_extensions(track.kind());
    m.stream_id = track.stream_id();
    m.track_id = track.id();
    m.ssrc = s->ssrc();
    in.media.push_back(std::move(m));
  }
  // RFC 8843 7.2.1: once answered, the offer tags the section the answer
  // tagged, whose transport the viewer keeps; another tag would move the
  // bundle to a transport without our DTLS association (Chromium tags video).
  in.bundle_tag = answered_tag_ ? *answered_tag_ : first_bundle_tag(in.media);
  // Before the first answer every section carries the candidates, since the viewer may keep any
  // section's transport. After the answer, only the tagged section carries them.
  in.candidates_in_every_section = !answered_tag_;
  in.candidates = local_candidates_;
  in.end_of_candidates = gathering_done_;
  return in;
}

std::expected<SessionDescription, base::Error> PeerConnectionImpl::create_offer() {
  if (closed_) return closed_error();
  // Every offer made gets a new session version, so the first offer has version 1.
  ++session_version_;
  auto input = offer_input();
  auto text = sdp::write_offer(input);
  if (!text) return std::unexpected(base::Error(text.error().message()));
  // Both the input and its exact text are kept. set_local_description accepts only this text,
  // compared as a whole string.
  created_ = std::move(input);
  created_text_ = *text;
  return SessionDescription{SdpType::Offer, std::move(*text)};
}

std::expected<void, base::Error> PeerConnectionImpl::set_local_description(const SessionDescription& description) {
  if (closed_) return closed_error();
  if (description.type != SdpType::Offer) return std::unexpected(base::Error("sdp: this connection only offers"));
  if (!created_text_ || description.sdp != *created_text_) {
    return std::unexpected(base::Error("sdp: the local description must be the offer this connection made last"));
  }
  local_ = created_;
  signaling_ = SignalingState::HaveLocalOffer;
  // Gathering starts with the first local description only; later offers reuse the candidates
  // gathered so far.
  if (!gathering_started_) {
    gathering_started_ = true;
    agent_->gather();
  }
  return {};
}

// Writes the set offer again with the candidates known now, so the text grows as gathering
// trickles in. Nothing is returned when writing fails.
std::optional<SessionDescription> PeerConnectionImpl::local_description() const {
  if (!local_) return std::nullopt;
  auto input = *local_;
  input.candidates = local_candidates_;
  input.end_of_candidates = gathering_done_;
  auto text = sdp::write_offer(input);
  if (!text) return std::nullopt;
  return SessionDescription{SdpType::Offer, std::move(*text)};
}

std::expected<void, base::Error> PeerConnectionImpl::set_remote_description(const SessionDescription& description) {
  if (closed_) return closed_error();
  if (description.type != SdpType::Answer)
    return std::unexpected(base::Error("sdp: this connection only takes answers"));
  if (signaling_ != SignalingState::HaveLocalOffer || !local_) {
    return std::unexpected(base::Error("sdp: no offer awaits an answer"));
  }
  // Sections are paired with senders by index, because the offer's media were built from senders_
  // in order. Senders added after this offer are not part of it.
  std::vector<OfferedSection> offered;
  for (std::size_t i = 0; i < local_->media.size(); ++i) {
    const auto& track = *senders_[i]->track();
    offered.push_back({local_->media[i].mid, track.kind(), track.capability()});
  }
  auto terms = read_answer(description.sdp, offered);
  if (!terms) return std::unexpected(terms.error());
  // The answer is applied before remote_ and the signaling state change. A refused answer
  // therefore leaves the connection still awaiting an answer.
  if (auto applied = apply_answer(*terms); !applied) return applied;
  remote_ = description;
  signaling_ = SignalingState::Stable;
  update_state();
  return {};
}

std::expected<void, base::Error> PeerConnectionImpl::apply_answer(const AnswerTerms& terms) {
  // transport_ is set by the first answer only. A later answer may change codecs and tags but must
  // repeat its ICE credentials, fingerprint and DTLS role.
  if (transport_) {
    // No ICE restart and no new DTLS association on a running connection.
    if (terms.ice != transport_->ice)
      return std::unexpected(base::Error("sdp: the answer changes the ICE credentials"));
    if (terms.fingerprint != transport_->fingerprint) {
      return std::unexpected(base::Error("sdp: the answer changes the certificate fingerprint"));
    }
    if (terms.role != transport_->role) return std::unexpected(base::Error("sdp: the answer changes the DTLS role"));
  } else {
    if (auto set = agent_->set_remote_credentials(terms.ice); !set) return set;
    transport_ = terms;
    base::log::debug(kTarget, "peer {} answer: dtls {}", agent_->local_credentials().ufrag,
                     dtls::dtls_role_name(terms.role));
    start_dtls_when_writable();
  }
  // An answer without a bundle tag keeps the tag its offer used.
  answered_tag_ = terms.bundle_tag.value_or(local_->bundle_tag);
  const bool twcc = api_->interceptors.twcc();
  // terms.sections are matched to senders_ by index. A section without a codec still negotiates,
  // with no payload type, and its sender then sends nothing.
  for (std::size_t i = 0; i < terms.sections.size(); ++i) {
    const auto& section = terms.sections[i];
    auto& sender = *senders_[i];
    if (!section.codec) {
      base::log::info(kTarget, "peer {} sends nothing on mid {}: the answer has no {} codec for it",
                      agent_->local_credentials().ufrag, sender.mid(), sender.track()->capability().mime_type);
    }
    sender.negotiate(section.codec ? std::optional<std::uint8_t>(section.codec->payload_type) : std::nullopt,
                     twcc ? section.transport_cc_id : std::nullopt, section.mid_id);
  }
  for (const auto& candidate : terms.candidates) {
    ice::IceCandidateInit init;
    init.candidate = candidate;
    // Every answer candidate is given mid "0" and index 0. A candidate the agent refuses is logged
    // and skipped instead of failing the answer.
    init.sdp_mid = "0";
    init.sdp_mline_index = 0;
    if (auto added = agent_->add_remote_candidate(init); !added) {
      base::log::debug(kTarget, "peer {} skips an answer candidate: {}", agent_->local_credentials().ufrag,
                       added.error().message());
    }
  }
  return {};
}

std::expected<void, base::Error> PeerConnectionImpl::add_ice_candidate(const ice::IceCandidateInit& candidate) {
  if (closed_) return closed_error();
  return agent_->add_remote_candidate(candidate);
}

// --- events of the layers ------------------------------------------------------

void PeerConnectionImpl::start_dtls_when_writable() {
  // This runs from both apply_answer and on_ice_state because either the answer or writability may
  // come last. The New check makes any later call a no-op once the handshake began.
  if (!transport_ || dtls_->state() != dtls::DtlsState::New || !agent_->writable()) return;
  dtls_->start(transport_->role, transport_->fingerprint);
}

void PeerConnectionImpl::on_ice_state(ice::IceConnectionState state) {
  // Repeated states are dropped, so each change is handled and reported once.
  if (closed_ || state == ice_state_) return;
  ice_state_ = state;
  start_dtls_when_writable();
  base::log::debug(kTarget, "peer {} ice {}", agent_->local_credentials().ufrag, to_string(state));
  post([state](PeerConnectionImpl& self) {
    if (auto callback = self.on_ice_state_) callback(state);
  });
  update_state();
}

void PeerConnectionImpl::on_local_candidate(std::optional<ice::IceCandidateInit> candidate) {
  if (closed_) return;
  // A null candidate ends gathering. It is reported once as nullopt, and later offers mark end of
  // candidates.
  if (!candidate) {
    gathering_done_ = true;
    post([](PeerConnectionImpl& self) {
      if (auto callback = self.on_candidate_) callback(std::nullopt);
    });
    return;
  }
  // The bare candidate line is kept for later offers and for local_description().
  local_candidates_.push_back(candidate->candidate);
  // Trickled like the inline ones: on the tagged section once answered, on
  // every section before (the viewer may keep another section's transport
  // than the one we tagged, and candidates of a dropped one are lost).
  std::vector<ice::IceCandidateInit> copies;
  // Before an offer is set, or when it has no sections, the candidate is reported once, as the
  // agent made it.
  if (!local_ || local_->media.empty()) {
    copies.push_back(std::move(*candidate));
  } else {
    for (std::size_t i = 0; i < local_->media.size(); ++i) {
      // For example, with three sections and an answer tagging index 1, only the copy for index 1
      // is reported; before that answer, all three copies are.
      if (answered_tag_ && i != *answered_tag_) continue;
      auto copy = *candidate;
      copy.sdp_mid = local_->media[i].mid;
      copy.sdp_mline_index = static_cast<std::uint16_t>(i);
      copies.push_back(std::move(copy));
    }
  }
  post([copies = std::move(copies)](PeerConnectionImpl& self) {
    for (const auto& copy : copies) {
      if (auto callback = self.on_candidate_) callback(copy);
    }
  });
}

void PeerConnectionImpl::on_dtls(std::span<const std::byte> datagram) {
  if (closed_) return;
  // DTLS that arrives before any answer is logged once and is still handed to the transport.
  if (!transport_ && !early_dtls_seen_) {
    early_dtls_seen_ = true;
    base::log::debug(kTarget, "peer {} got dtls before the answer; kept for the handshake",
                     agent_->local_credentials().ufrag);
  }
  dtls_->handle_datagram(datagram);
}

void PeerConnectionImpl::on_dtls_connected(srtp::SrtpKeys keys) {
  if (closed_) return;
  auto session = srtp::SrtpSession::create(keys);
  // If SRTP cannot be keyed, DTLS is up but nothing could be protected, so this counts as a DTLS
  // failure.
  if (!session) {
    base::log::error(kTarget, "peer {} srtp: {}", agent_->local_credentials().ufrag, session.error().message());
    dtls_failed_ = true;
    update_state();
    return;
  }
  route_->start(std::move(*session));
  if (api_->settings.on_srtp_keys) api_->settings.on_srtp_keys(agent_->local_credentials().ufrag, keys);
  base::log::info(kTarget, "peer {} dtls up ({}, {})", agent_->local_credentials().ufrag,
                  dtls_->role() ? dtls::dtls_role_name(*dtls_->role()) : "?", srtp::srtp_profile_name(keys.profile));
  // Reports are armed only once keys exist, because they go out protected.
  if (api_->interceptors.reports()) arm_report_timer();
  update_state();
}

void PeerConnectionImpl::on_dtls_failed(const dtls::DtlsError& error) {
  if (closed_) return;
  base::log::warn(kTarget, "peer {} {}", agent_->local_credentials().ufrag, error.message());
  dtls_failed_ = true;
  // Stopping the route drops the session, so can_send() turns false and senders stop writing
  // media.
  route_->stop();
  update_state();
}

void PeerConnectionImpl::on_dtls_closed() {
  if (closed_) return;
  base::log::info(kTarget, "peer {} closed dtls", agent_->local_credentials().ufrag);
  dtls_closed_by_peer_ = true;
  route_->stop();
  update_state();
}

// Failed is final; from there only close moves the state, to Closed. Otherwise the state is
// recomputed from ICE and DTLS together, with priority Failed, Disconnected, Connected, New, else
// Connecting. For example, ICE Connected while DTLS is still handshaking gives Connecting.
void PeerConnectionImpl::update_state() {
  PeerConnectionState next = state_;
  if (closed_) {
    next = PeerConnectionState::Closed;
  } else if (state_ == PeerConnectionState::Failed) {
    return;
  } else {
    const auto dtls = dtls_->state();
    const bool dtls_up =
        dtls == dtls::DtlsState::Connected || (dtls == dtls::DtlsState::Closed && dtls_closed_by_peer_);
    if (ice_state_ == ice::IceConnectionState::Failed || dtls == dtls::DtlsState::Failed || dtls_failed_) {
      next = PeerConnectionState::Failed;
    } else if (ice_state_ == ice::IceConnectionState::Disconnected) {
      next = PeerConnectionState::Disconnected;
    } else if (ice_state_ == ice::IceConnectionState::Connected && dtls_up) {
      next = PeerConnectionState::Connected;
    } else if (ice_state_ == ice::IceConnectionState::New && dtls == dtls::DtlsState::New) {
      next = PeerConnectionState::New;
    } else {
      next = PeerConnectionState::Connecting;
    }
  }
  // Only a real change is logged and posted to the user callback.
  if (next == state_) return;
  state_ = next;
  base::log::info(kTarget, "peer {} {}", agent_->local_credentials().ufrag, to_string(next));
  post([next](PeerConnectionImpl& self) {
    if (auto callback = self.on_state_) callback(next);
  });
}

// --- statistics and close --------------------------------------------------------

StatsReport PeerConnectionImpl::get_stats() const {
  StatsReport report;
  const auto ice = agent_->stats();
  // The generic lambda fills whichever candidate stats type it is given and returns it.
  auto candidate = [](const ice::IceCandidateStats& c, auto out) {
    out.id = c.id;
    out.type = c.type;
    out.address = c.address.address().to_string();
    out.port = c.address.port();
    out.priority = c.priority;
    return out;
  };
  for (const auto& c : ice.local) report.entries.push_back(candidate(c, LocalCandidateStats{}));
  for (const auto& c : ice.remote) report.entries.push_back(candidate(c, RemoteCandidateStats{}));
  for (const auto& p : ice.pairs) {
    CandidatePairStats pair;
    // A pair's id joins its candidate ids; local "L1" and remote "R2" give "CPL1_R2".
    pair.id = fmt::format("CP{}_{}", p.local_id, p.remote_id);
    pair.local_candidate_id = p.local_id;
    pair.remote_candidate_id = p.remote_id;
    pair.state = p.state;
    pair.nominated = p.nominated;
    pair.selected = p.selected;
    pair.packets_sent = p.packets_sent;
    pair.packets_received = p.packets_received;
    pair.bytes_sent = p.bytes_sent;
    pair.bytes_received = p.bytes_received;
    report.entries.push_back(std::move(pair));
  }
  for (const auto& s : senders_) report.entries.push_back(s->stats());
  TransportStats transport;
  transport.id = "T01";
  transport.dtls_dropped_records = dtls_ ? dtls_->dropped_records() : 0;
  transport.ice_withheld_replies = ice.withheld_replies;
  transport.rtcp_dropped_packets = bad_rtcp_.total();
  report.entries.push_back(std::move(transport));
  return report;
}

// closed_ makes this run once; the destructor calls it as well. The report timer and senders stop
// first, then DTLS, then the route, and the agent last.
void PeerConnectionImpl::close_now() {
  if (closed_) return;
  closed_ = true;
  signaling_ = SignalingState::Closed;
  if (report_timer_) report_timer_->cancel();
  for (const auto& s : senders_) s->close();
  // close_notify goes out through the agent, so the agent closes last.
  if (dtls_) dtls_->close();
  if (route_) route_->stop();
  if (agent_) agent_->close();
  if (ice_state_ != ice::IceConnectionState::Closed) {
    ice_state_ = ice::IceConnectionState::Closed;
    // Called from the destructor, the weak pointer no longer locks, so this report is not
    // delivered.
    post([](PeerConnectionImpl& self) {
      if (auto callback = self.on_ice_state_) callback(ice::IceConnectionState::Closed);
    });
  }
  // update_state logs with the agent's ufrag, so it is skipped when start() failed before the
  // agent existed. With closed_ set, it never reads dtls_.
  if (agent_) update_state();
}

boost::asio::awaitable<void> PeerConnectionImpl::close() {
  // self keeps the connection alive across the co_await even if the caller drops its last
  // reference meanwhile.
  auto self = shared_from_this();
  close_now();
  // The Closed reports were posted before this continuation: they have run
  // when close() returns, even if the caller drops the connection next.
  co_await boost::asio::post(executor_, boost::asio::use_awaitable);
}

}  // namespace velto::webrtc::pc
