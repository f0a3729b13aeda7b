/*
 * Pure helpers for STUN probing: naming mapping classes, deciding whether another probe round is
 * worth it and which round to keep, classifying observed public endpoints, parsing and labelling
 * STUN URLs, and turning results into a log summary and a server-reflexive ICE candidate. The
 * round code gathers one StunServerResult per URL, feeds the public observations to
 * classify_mapping, and uses should_retry and better_of between rounds.
 */
#include "rtc/net/srflx.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace velto::rtc::net {

std::string_view mapping_class_name(MappingClass c) {
  switch (c) {
    case MappingClass::Eim: return "eim";
    case MappingClass::Edm: return "edm";
    case MappingClass::Unknown: break;
  }
  return "unknown";
}

// Rounds stop at max_rounds or once an address is chosen. An Edm result retries only after round
// 1, so with max_rounds 3 a second Edm ends the probing. "cgnat" is not transient; such entries
// carry a mapped address, so they also count in `answered`.
bool SrflxProbe::should_retry(const SrflxProbe& best, std::uint8_t rounds, std::uint8_t max_rounds) {
  if (rounds >= max_rounds) return false;
  if (best.chosen) return false;
  // An endpoint-dependent answer gets one more look, not two.
  if (best.mapping_class == MappingClass::Edm) return rounds == 1;
  // A server behind carrier-grade NAT answers the same next time; the other
  // errors may pass.
  const bool transient = std::ranges::any_of(best.servers, [](const StunServerResult& s) {
    return s.error && (*s.error == "url" || *s.error == "dns" || *s.error == "build" || *s.error == "send" ||
                       *s.error == "timeout");
  });
  if (transient) return true;
  return best.answered == 0;
}

SrflxProbe SrflxProbe::better_of(SrflxProbe previous, SrflxProbe latest) {
  // A chosen address always wins, the latest first; otherwise more answers win and a tie goes to
  // the latest round.
  if (latest.chosen) return latest;
  if (previous.chosen) return previous;
  return latest.answered >= previous.answered ? std::move(latest) : std::move(previous);
}

// Counts each distinct endpoint, then keeps the two highest counts. [A,A,B] gives top 2, second 1:
// Eim. [A,B] gives top 1: Edm. [A,A,B,B] ties at 2: Edm.
MappingClass classify_mapping(std::span<const Endpoint4> addresses) {
  if (addresses.size() < 2) return MappingClass::Unknown;
  std::vector<std::pair<Endpoint4, std::size_t>> counts;
  for (const auto& a : addresses) {
    auto it = std::ranges::find_if(counts, [&](const auto& c) { return c.first == a; });
    if (it == counts.end()) {
      counts.emplace_back(a, 1);
    } else {
      ++it->second;
    }
  }
  std::size_t top = 0;
  std::size_t second = 0;
  for (const auto& [addr, n] : counts) {
    if (n > top) {
      second = top;
      top = n;
    } else if (n > second) {
      second = n;
    }
  }
  if (second >= top || top < 2) return MappingClass::Edm;
  return MappingClass::Eim;
}

std::optional<std::pair<std::string, std::uint16_t>> parse_stun_url(std::string_view url) {
  constexpr std::string_view scheme = "stun:";
  // The host is everything before the last colon. "stun:example.org:+3478" gives ("example.org",
  // 3478); a port above 65535 makes from_chars report out of range, giving nullopt.
  if (url.size() <= 4 || !url.starts_with(scheme)) return std::nullopt;
  const auto rest = url.substr(scheme.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port_text = rest.substr(colon + 1);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  if (port_text.empty() || !std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, colon)), port};
}

std::string_view stun_server_label(std::string_view url) {
  // Only ASCII letters are lowered. The returned views point to literals, never into `lower`.
  std::string lower(url);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("cloudflare") != std::string::npos) return "cf";
  // The second Google server's name contains the first's provider name too.
  if (lower.find("stun1.l.google") != std::string::npos) return "goog1";
  if (lower.find("google") != std::string::npos) return "goog";
  if (lower.find("twilio") != std::string::npos) return "twilio";
  return "stun";
}

std::string maps_summary(std::span<const StunServerResult> servers) {
  if (servers.empty()) return "maps=-";
  std::string out = "maps=";
  bool first = true;
  // Each item is the mapped endpoint or '-', then '@' and the label, '/' and the server IP when
  // known, and '!' and the error when set.
  for (const auto& s : servers) {
    if (!first) out += ',';
    first = false;
    if (s.mapped) {
      out += fmt::format("{}:{}", s.mapped->ip.to_string(), s.mapped->port);
    } else {
      out += '-';
    }
    out += '@';
    out += s.label;
    if (s.server_ip) {
      out += '/';
      out += s.server_ip->to_string();
    }
    if (s.error) {
      out += '!';
      out += *s.error;
    }
  }
  return out;
}

webrtc::ice::IceCandidateInit srflx_candidate_line(std::string_view foundation, std::uint32_t priority,
                                                   const Endpoint4& mapped, std::uint16_t rport,
                                                   std::optional<Ipv4> lan) {
  const auto raddr = lan.value_or(Ipv4::any());
  // Component 1 over UDP, tied to the first media section with mid "0".
  return webrtc::ice::IceCandidateInit{
      .candidate = fmt::format("candidate:{} 1 udp {} {} {} typ srflx raddr {} rport {}", foundation, priority,
                               mapped.ip.to_string(), mapped.port, raddr.to_string(), rport),
      .sdp_mid = "0",
      .sdp_mline_index = 0,
      .username_fragment = std::nullopt,
  };
}

}  // namespace velto::rtc::net
