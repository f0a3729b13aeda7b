// Gathering: host candidates on the mux's port for every usable interface
// address, and server-reflexive ones from STUN Binding requests sent through
// the mux (RFC 8445 section 5.1.1).

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "webrtc/ice/agent_impl.hpp"
#include "webrtc/ice/priority.hpp"
#include "webrtc/stun/crc32.hpp"

namespace velto::webrtc::ice {

namespace {

// Log target passed to every debug message in this file.
constexpr std::string_view kTarget = "velto_webrtc::ice";
// Port used when a server URL names none, so "stun:host" is queried on 3478.
constexpr std::uint16_t kDefaultStunPort = 3478;

// One parsed server URL; the port keeps its default unless the URL spells one out.
struct StunServer {
  std::string host;
  std::uint16_t port = kDefaultStunPort;
};

// "stun:host", "stun:host:port", "stun:[v6]" or "stun:[v6]:port" (RFC 7064),
// the scheme in any letter case.
std::optional<StunServer> parse_stun_server(std::string_view url) {
  constexpr std::string_view kScheme = "stun:";
  // At least one character must follow the scheme, so a bare "stun:" is rejected.
  if (url.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // Only the input is lowercased; kScheme is already lowercase, so "STUN:" and "Stun:" both
    // match.
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  }
  auto rest = url.substr(kScheme.size());
  // Any query part is cut off before host and port are split, so "stun:host:3479?x" still yields
  // port 3479.
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  StunServer server;
  std::string_view port_text;
  // Bracketed form: the host is the text between the brackets, and anything after ']' must be ':'
  // followed by a port.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    server.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    // The split is at the last colon, e.g. "stun:host:5349" gives host "host" and port text
    // "5349".
    const auto colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      server.host = std::string(rest.substr(0, colon));
      port_text = rest.substr(colon + 1);
    } else {
      server.host = std::string(rest);
    }
  }
  if (server.host.empty()) return std::nullopt;
  // A trailing colon with nothing after it ("host:" or "[v6]:") enters this branch with empty port
  // text and is rejected, instead of falling back to the default port.
  if (!port_text.empty() || rest.ends_with(':')) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Rejects trailing non-digits ("3478x"), a sign, a value from_chars cannot hold, port 0 and
    // anything above 65535.
    if (port_text.empty() || ec != std::errc{} || ptr != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::nullopt;
    }
    server.port = static_cast<std::uint16_t>(value);
  }
  return server;
}

// RFC 8445 5.1.1.3: the same foundation for candidates of the same type,
// base address and server.
std::string foundation(CandidateType type, const net::IpAddress& base, std::string_view server) {
  // The key joins the type name, the base address, the transport and the server label, and its
  // CRC-32 is written as a decimal string, so equal inputs always give equal foundations.
  const auto key = fmt::format("{}|{}|udp|{}", candidate_type_name(type), base.to_string(), server);
  return fmt::format("{}", stun::crc32(std::as_bytes(std::span(key.data(), key.size()))));
}

}  // namespace

void AgentImpl::gather() {
  // Gathering runs at most once per agent; repeat calls, and calls after Closed or Failed, do
  // nothing.
  if (gathering_started_ || state_ == IceConnectionState::Closed || state_ == IceConnectionState::Failed) return;
  gathering_started_ = true;
  add_host_candidates();
  start_server_reflexive();
  // With no usable server URL nothing is pending, so gathering completes here and
  // end-of-candidates is posted at once.
  if (gather_pending_ == 0) gather_step_done();
}

void AgentImpl::add_host_candidates() {
  // Preference counts down from 65535 in interface-list order, so earlier interfaces rank higher;
  // it stops at 0 instead of wrapping.
  std::uint16_t preference = 65535;
  for (const auto& iface : config_.interfaces->list()) {
    if (config_.interface_filter && !config_.interface_filter(iface.name)) continue;
    const auto address = iface.address;
    // IPv6 addresses are skipped when the mux has no IPv6 support, and v4-mapped ones are skipped
    // in every case.
    if (address.is_v6() && (!mux_->ipv6() || address.to_v6().is_v4_mapped())) continue;
    if (config_.ip_filter && !config_.ip_filter(address)) continue;
    const net::Endpoint endpoint(address, mux_->port());
    // Every host candidate is the interface address on the one shared mux port; an endpoint
    // already in locals_ is not added twice.
    if (std::any_of(locals_.begin(), locals_.end(), [&](const Local& l) { return l.address == endpoint; })) continue;
    Local local;
    // Ids are "L" plus the one-based position at push time, e.g. the third local becomes L3.
    local.id = fmt::format("L{}", locals_.size() + 1);
    local.address = endpoint;
    local.local_preference = preference;
    if (preference > 0) --preference;
    local.candidate.foundation = foundation(CandidateType::Host, address, "");
    local.candidate.priority = candidate_priority(CandidateType::Host, local.local_preference);
    local.candidate.address = address.to_string();
    local.candidate.port = endpoint.port();
    local.candidate.type = CandidateType::Host;
    locals_.push_back(local);
    // Reporting is posted, so the callback never runs inside gather().
    report_candidate(local);
  }
  // Pairs made before this, on the socket's base, keep it: the kernel sends
  // from the same socket either way.
  form_pairs();
}

void AgentImpl::start_server_reflexive() {
  for (const auto& url : config_.stun_urls) {
    // URLs that do not parse are logged and skipped without counting as pending.
    auto server = parse_stun_server(url);
    if (!server) {
      base::log::debug(kTarget, "ice {} skips ice server url {}", local_.ufrag, url);
      continue;
    }
    // Counted before resolving starts; gather_step_done takes it back when resolution fails or
    // when on_gather_response handles the answer.
    ++gather_pending_;
    // The resolver is captured by its own handler, which keeps it alive until the handler runs.
    auto resolver = std::make_shared<boost::asio::ip::udp::resolver>(mux_->executor());
    resolver->async_resolve(
        server->host, std::to_string(server->port),
        [weak = weak_from_this(), resolver, host = server->host](const boost::system::error_code& ec,
                                                                 boost::asio::ip::udp::resolver::results_type results) {
          // The weak pointer keeps a pending resolution from holding the agent alive; once the
          // agent is gone, Closed or Failed, the result is ignored.
          auto self = weak.lock();
          if (!self || self->state_ == IceConnectionState::Closed || self->state_ == IceConnectionState::Failed) {
            return;
          }
          std::optional<net::Endpoint> target;
          if (!ec) {
            // The first address the socket can reach wins: IPv4 (a v4-mapped address is unmapped
            // first) or IPv6 only when the mux supports it.
            for (const auto& entry : results) {
              const auto ep = net::Endpoint(net::unmap_v4(entry.endpoint().address()), entry.endpoint().port());
              if (ep.address().is_v4() || self->mux_->ipv6()) {
                target = ep;
                break;
              }
            }
          }
          if (!target) {
            base::log::debug(kTarget, "ice {} stun server {} did not resolve{}{}", self->local_.ufrag, host,
                             ec ? ": " : "", ec ? ec.message() : "");
            self->gather_step_done();
            return;
          }
          // A Binding request under a fresh transaction id is sent now, with its next send due one
          // rto later.
          Transaction tx;
          tx.kind = TxKind::Gather;
          tx.id = stun::random_transaction_id();
          tx.destination = *target;
          tx.bytes = stun::Message(stun::kBindingRequest, tx.id).serialize(std::nullopt, true);
          tx.rto = self->config_.timings.gather_rto;
          tx.next_send = self->scheduler_->now() + tx.rto;
          tx.sent = 1;
          // The id is registered with the mux under this agent's ufrag before sending, so the
          // answer can be routed back to this agent.
          self->mux_->add_transaction(self->local_.ufrag, tx.id);
          self->mux_->send(tx.bytes, tx.destination);
          self->transactions_.push_back(std::move(tx));
          // Pokes the timer so it re-arms for this transaction's retransmission deadline.
          self->poke();
        });
  }
}

void AgentImpl::on_gather_response(const Transaction& tx, const stun::Message& response) {
  if (response.type().cls == stun::Class::Success) {
    auto mapped = response.xor_mapped_address();
    // Falls back to MAPPED-ADDRESS when XOR-MAPPED-ADDRESS is absent.
    if (!mapped) mapped = response.mapped_address();  // servers of the RFC 3489 kind
    if (mapped) {
      // Unmapping lets a v4-mapped answer compare equal to IPv4 endpoints already in locals_.
      add_server_reflexive(net::Endpoint(net::unmap_v4(mapped->address()), mapped->port()));
    } else {
      base::log::debug(kTarget, "ice {} stun answer from {} without a mapped address", local_.ufrag,
                       net::to_string(tx.destination));
    }
  } else {
    const auto error = response.error_code();
    // Logs 0 when an error answer carries no ERROR-CODE.
    base::log::debug(kTarget, "ice {} stun server {} answered {}", local_.ufrag, net::to_string(tx.destination),
                     error ? error->code : 0);
  }
  // Each answer, successful or not, finishes one pending gather step.
  gather_step_done();
}

void AgentImpl::add_server_reflexive(const net::Endpoint& mapped) {
  // RFC 8445 5.1.3: a server-reflexive candidate equal to a candidate already
  // gathered adds nothing.
  if (std::any_of(locals_.begin(), locals_.end(), [&](const Local& l) { return l.address == mapped; })) return;
  // The base is the first signalled host local of the same family; without one, that family's
  // wildcard address stands in as the related address and the local preference is 0.
  const bool v6 = mapped.address().is_v6();
  const Local* base = nullptr;
  for (const auto& l : locals_) {
    if (l.signalled && l.candidate.type == CandidateType::Host && l.address.address().is_v6() == v6) {
      base = &l;
      break;
    }
  }
  const auto base_address = base ? base->address.address()
                                 : (v6 ? net::IpAddress(boost::asio::ip::address_v6::any())
                                       : net::IpAddress(boost::asio::ip::address_v4::any()));
  Local local;
  local.id = fmt::format("L{}", locals_.size() + 1);
  local.address = mapped;
  local.local_preference = base ? base->local_preference : 0;
  // The base address and the fixed label "stun" make up the key, so server-reflexive candidates
  // from one base share a foundation whichever server answered.
  local.candidate.foundation = foundation(CandidateType::ServerReflexive, base_address, "stun");
  local.candidate.priority = candidate_priority(CandidateType::ServerReflexive, local.local_preference);
  local.candidate.address = mapped.address().to_string();
  local.candidate.port = mapped.port();
  local.candidate.type = CandidateType::ServerReflexive;
  local.candidate.related_address = base_address.to_string();
  // The related port is always the mux port, because every candidate uses the one socket.
  local.candidate.related_port = mux_->port();
  locals_.push_back(local);
  report_candidate(local);
}

void AgentImpl::gather_step_done() {
  // The count never drops below zero, and gathering_done_ makes completion fire only once, when
  // nothing is left pending.
  if (gather_pending_ > 0) --gather_pending_;
  if (gather_pending_ > 0 || gathering_done_) return;
  gathering_done_ = true;
  // End-of-candidates is an empty optional, posted and dropped if the agent is gone, has no
  // callback, or is Closed.
  boost::asio::post(mux_->executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->on_candidate_ && self->state_ != IceConnectionState::Closed) self->on_candidate_(std::nullopt);
  });
}

void AgentImpl::report_candidate(const Local& local) {
  IceCandidateInit init;
  // The init carries the serialized candidate line, the media identifiers from config and the
  // local ufrag.
  init.candidate = local.candidate.serialize();
  init.sdp_mid = config_.sdp_mid;
  init.sdp_mline_index = config_.sdp_mline_index;
  init.username_fragment = local_.ufrag;
  // Posted like end-of-candidates and subject to the same checks when it runs.
  boost::asio::post(mux_->executor(), [weak = weak_from_this(), init = std::move(init)] {
    auto self = weak.lock();
    if (self && self->on_candidate_ && self->state_ != IceConnectionState::Closed) self->on_candidate_(init);
  });
}

}  // namespace velto::webrtc::ice
