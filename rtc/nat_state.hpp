#pragma once
// What the program knows about how viewers on the internet reach the ICE
// port of one live session: the router mapping, the STUN results, the public
// address chosen from them and the one-line summary of it all.
//
// This is the data part of the session's transport state. The state proper
// adds the handles of the shared socket, its probe table, the stack's UDP mux
// and the WebRTC API object beside it; everything here works without them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/ice_candidate.hpp"
#include "rtc/port_mapping.hpp"
#include "rtc/srflx.hpp"

namespace velto::rtc {

inline constexpr std::chrono::seconds kMappingRenewInterval{300};

// The source label, external address and port of the last mapping stored.
struct IgdInfo {
  std::string_view label;
  Ipv4 ip;
  std::uint16_t port = 0;
  friend bool operator==(const IgdInfo&, const IgdInfo&) = default;
};

struct Reachability {
  // The state of a fresh session on `udp_port`, before the first update.
  Reachability(std::uint16_t udp_port, std::chrono::steady_clock::time_point now)
      : renew_at(now + kMappingRenewInterval), udp_port(udp_port) {}

  std::vector<StunServerResult> srflx_results;  // of the last probe
  std::optional<PortMapping> mapping;           // kept when a later attempt fails
  std::chrono::steady_clock::time_point renew_at;
  std::optional<PublicAddr> public_addr;  // what viewers are told
  std::optional<IgdInfo> igd;
  std::optional<MapMiss> miss_reason;  // why no mapping is held; cleared when one is stored
  std::uint16_t udp_port = 0;
  MappingClass mapping_class = MappingClass::Unknown;  // of public_addr, else of the last probe
  std::uint8_t queried = 0;
  std::uint8_t sent = 0;
  std::uint8_t answered = 0;

  // Takes in a mapping attempt and a probe.
  void update(const PortMapResult& mapping_result, const SrflxProbe& probe, std::chrono::steady_clock::time_point now);

  // The status line, with the LAN address looked up now.
  std::string summary() const;
  // The same with the LAN address given.
  std::string summary(std::optional<Ipv4> lan) const;
};

// The public address to advertise: the mapping's when STUN agrees with the
// router's WAN address or says nothing, else STUN's (double NAT).
std::optional<PublicAddr> pick_public_addr(const std::optional<PortMapping>& mapping,
                                           const std::optional<PublicAddr>& stun);

// The program's own server-reflexive candidates, the public one first.
std::vector<IceCandidateInit> mux_srflx_candidates(const Reachability& nat);
// The same with the related address given instead of looked up.
std::vector<IceCandidateInit> mux_srflx_candidates(const Reachability& nat, std::optional<Ipv4> lan);

}  // namespace velto::rtc
