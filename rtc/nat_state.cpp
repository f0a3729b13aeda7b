/*
 * Folds a router mapping attempt and a STUN probe into the session's Reachability, chooses the
 * public address to advertise, and renders the status line and the program's own server-reflexive
 * candidates. summary and mux_srflx_candidates read only what update stored. They therefore
 * reflect the last probe, and the last mapping held even when later attempts failed.
 */
#include "rtc/nat_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

namespace velto::rtc {

namespace {

constexpr std::string_view kTarget = "velto_rtc::transport";
constexpr std::uint32_t kSrflxPriority = 0x64FFFFFF;

}  // namespace

void Reachability::update(const net::PortMapResult& mapping_result, const net::SrflxProbe& probe,
                          std::chrono::steady_clock::time_point now) {
  // A successful attempt replaces the stored mapping and schedules its renewal
  // kMappingRenewInterval (300 s) from now.
  if (mapping_result) {
    mapping = *mapping_result;
    igd = IgdInfo{.label = mapping->label, .external = mapping->external};
    miss_reason.reset();
    renew_at = now + kMappingRenewInterval;
  } else if (!mapping) {
    miss_reason = mapping_result.error();
  }
  // Recomputed on every update from the current mapping and the probe's chosen address.
  public_addr = pick_public_addr(mapping, probe.chosen);
  mapping_class = public_addr ? public_addr->mapping_class : probe.mapping_class;
  queried = probe.queried;
  sent = probe.sent;
  answered = probe.answered;
  srflx_results = probe.servers;
}

std::optional<net::PublicAddr> pick_public_addr(const std::optional<net::PortMapping>& mapping,
                                                const std::optional<net::PublicAddr>& stun) {
  if (!mapping) return stun;
  // Agreement is by IP only: the mapping's endpoint is advertised as Eim even when STUN saw
  // another port.
  if (!stun || stun->endpoint.ip == mapping->external.ip) {
    return net::PublicAddr{
        .label = mapping->label, .endpoint = mapping->external, .mapping_class = net::MappingClass::Eim};
  }
  base::log::warn(kTarget, "{} wan {} disagrees with stun {}; double nat, trusting stun", mapping->label,
                  mapping->external.ip.to_string(), stun->endpoint.ip.to_string());
  return stun;
}

std::string Reachability::summary(std::optional<net::Ipv4> lan) const {
  const auto class_name = net::mapping_class_name(mapping_class);
  const auto probe = fmt::format("probe=q{}r{}a{}", queried, sent, answered);
  const auto lan_part = lan ? fmt::format(" lan={}", lan->to_string()) : std::string(" lan=none");
  const auto igd_part = igd ? fmt::format("igd={}:{}:{}", igd->label, igd->external.ip.to_string(), igd->external.port)
                            : fmt::format("igd={}", miss_reason ? net::map_miss_text(*miss_reason) : "none");
  const auto maps = net::maps_summary(srflx_results);
  if (public_addr) {
    // For example, udp_port 50000 mapped externally to 50001 appends " remap".
    const std::string_view remap = public_addr->endpoint.port != udp_port ? " remap" : "";
    return fmt::format("udp={} {}={}:{} map={}{} {}{} {} {}", udp_port, public_addr->label,
                       public_addr->endpoint.ip.to_string(), public_addr->endpoint.port, class_name, remap, probe,
                       lan_part, igd_part, maps);
  }
  std::string_view drop = "none";
  if (mapping_class == net::MappingClass::Edm) {
    drop = "edm";
  } else {
    // The result is "cgnat" only when at least one server reported a mapped address and every
    // server that did also reported an error. Empty results leave "none".
    const bool any_mapped = std::ranges::any_of(srflx_results, [](const auto& s) { return s.mapped.has_value(); });
    const bool all_mapped_failed =
        std::ranges::all_of(srflx_results, [](const auto& s) { return !s.mapped || s.error.has_value(); });
    if (any_mapped && all_mapped_failed) drop = "cgnat";
  }
  return fmt::format("udp={} srflx=no map={} {} nat={}{}{} {} {}", udp_port, class_name, probe,
                     miss_reason ? net::map_miss_text(*miss_reason) : "miss", fmt::format(" drop={}", drop), lan_part,
                     igd_part, maps);
}

std::vector<webrtc::ice::IceCandidateInit> mux_srflx_candidates(const Reachability& nat, std::optional<net::Ipv4> lan) {
  std::vector<webrtc::ice::IceCandidateInit> out;
  // Endpoints already emitted, so each public endpoint is advertised once.
  std::vector<net::Endpoint4> seen;
  if (nat.public_addr) {
    out.push_back(net::srflx_candidate_line("muxsrflx", kSrflxPriority, nat.public_addr->endpoint, nat.udp_port, lan));
    seen.push_back(nat.public_addr->endpoint);
  }
  std::uint32_t extra = 0;
  for (const auto& s : nat.srflx_results) {
    // Servers that errored, reported no address or repeat an endpoint add nothing.
    if (s.error || !s.mapped || std::ranges::find(seen, *s.mapped) != seen.end()) continue;
    // Extras are numbered from 2 with priorities below the public candidate's. The first extra is
    // "muxsrflx2" at kSrflxPriority - 2, the next "muxsrflx3" at kSrflxPriority - 3.
    const std::uint32_t k = extra + 2;
    out.push_back(
        net::srflx_candidate_line(fmt::format("muxsrflx{}", k), kSrflxPriority - k, *s.mapped, nat.udp_port, lan));
    seen.push_back(*s.mapped);
    ++extra;
  }
  return out;
}

}  // namespace velto::rtc
