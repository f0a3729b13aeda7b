#pragma once
// The stack's option structs: what a caller may tune of the ICE agents, their
// answers to unauthenticated checks and the DTLS handshakes. Plain values with
// the product's defaults; tests replace them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "webrtc/net/endpoint.hpp"
#include "webrtc/srtp/srtp_keys.hpp"

namespace velto::webrtc {

struct IceTimings {
  std::chrono::milliseconds pacing{50};  // Ta: one new check per interval
  std::chrono::milliseconds check_rto{250};
  std::chrono::milliseconds check_rto_max{1600};
  int check_transmissions = 6;  // a check fails after about 6.5 s
  // The controlling agent nominates the best valid pair once no pair of
  // higher priority is still waiting or in progress, or this long after the
  // first pair became valid.
  std::chrono::milliseconds nomination_delay{1000};
  // Consent requests on the selected pair, each interval drawn from 0.8..1.2
  // times this; well below `disconnected_after`, so that a quiet but living
  // remote side keeps answering in time.
  std::chrono::milliseconds consent_interval{2000};
  std::chrono::milliseconds disconnected_after{5000};
  std::chrono::milliseconds failed_after{25000};
  std::chrono::milliseconds gather_rto{500};
  int gather_transmissions = 3;
};

// Error answers of an agent to checks that did not authenticate.
struct ReplyLimits {
  // Answers one source may have at once, and the time in which one more
  // becomes due. A peer whose password is stale learns it from the first.
  int per_source_burst = 4;
  std::chrono::milliseconds per_source_refill{250};
  // The same for all sources together.
  int total_burst = 16;
  std::chrono::milliseconds total_refill{25};
  std::size_t max_sources = 64;
};

// Which adapters (by name) and addresses host candidates are gathered on.
using InterfaceFilter = std::function<bool(std::string_view name)>;
using IpFilter = std::function<bool(const net::IpAddress& address)>;

// Leaves out loopback, unspecified, multicast and IPv6 link-local addresses
// and IPv4-mapped IPv6 addresses.
bool default_ip_filter(const net::IpAddress& address);

struct DtlsOptions {
  // Largest datagram we send. 1200 bytes fit every path WebRTC runs on.
  std::size_t mtu = 1200;
  // Retransmission of an unanswered flight: first after `initial_retransmit`,
  // then at doubling intervals up to `max_retransmit`. After 12 unanswered
  // retransmissions of one flight the handshake fails with Timeout.
  std::chrono::milliseconds initial_retransmit{400};
  std::chrono::milliseconds max_retransmit{8000};
  // The SRTP profiles we accept, best first. As server we pick the first the
  // client offers; as client the server picks. Browsers put GCM first too.
  std::vector<srtp::SrtpProfile> srtp_profiles{srtp::SrtpProfile::AeadAes128Gcm, srtp::SrtpProfile::Aes128CmSha1_80};
};

}  // namespace velto::webrtc
