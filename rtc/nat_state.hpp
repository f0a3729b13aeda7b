#pragma once
// The transport state of one live session: the shared ICE socket and what
// is built on it, and what the program knows about how viewers on the
// internet reach that socket: the router mapping, the STUN results, the
// public address chosen from them and the one-line summary of it all.
//
// Reachability is the data part and works without any socket; NatState adds
// the session's handles. Used on the engine thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "rtc/net/mux_socket.hpp"
#include "rtc/net/port_mapping.hpp"
#include "rtc/net/srflx.hpp"
#include "webrtc/ice/candidate_init.hpp"

namespace velto::webrtc {
class Api;
}  // namespace velto::webrtc

namespace velto::webrtc::ice {
class UdpMux;
}  // namespace velto::webrtc::ice

namespace velto::rtc {

inline constexpr std::chrono::seconds kMappingRenewInterval{300};

// The source label, external address and port of the last mapping stored.
struct IgdInfo {
  std::string_view label;
  net::Endpoint4 external;
  friend bool operator==(const IgdInfo&, const IgdInfo&) = default;
};

struct Reachability {
  // The state of a fresh session on `udp_port`, before the first update.
  Reachability(std::uint16_t udp_port, std::chrono::steady_clock::time_point now)
      : renew_at(now + kMappingRenewInterval), udp_port(udp_port) {}

  std::vector<net::StunServerResult> srflx_results;  // of the last probe
  std::optional<net::PortMapping> mapping;           // kept when a later attempt fails
  std::chrono::steady_clock::time_point renew_at;
  std::optional<net::PublicAddr> public_addr;  // what viewers are told
  std::optional<IgdInfo> igd;
  std::optional<net::MapMiss> miss_reason;  // why no mapping is held; cleared when one is stored
  std::uint16_t udp_port = 0;
  net::MappingClass mapping_class = net::MappingClass::Unknown;  // of public_addr, else of the last probe
  std::uint8_t queried = 0;
  std::uint8_t sent = 0;
  std::uint8_t answered = 0;

  // Takes in a mapping attempt and a probe.
  void update(const net::PortMapResult& mapping_result, const net::SrflxProbe& probe,
              std::chrono::steady_clock::time_point now);

  // The status line, with the host's LAN address.
  std::string summary(std::optional<net::Ipv4> lan) const;
};

struct NatState : Reachability {
  // The state of a fresh session: the shared socket (through its MuxSocket),
  // the stack's mux over it and the session's WebRTC API object, from which
  // every viewer's peer connection is made, before the first update.
  NatState(std::shared_ptr<rtc::net::MuxSocket> mux_socket, std::shared_ptr<webrtc::ice::UdpMux> udp_mux,
           std::shared_ptr<webrtc::Api> api, std::uint16_t udp_port, std::chrono::steady_clock::time_point now)
      : Reachability(udp_port, now),
        api(std::move(api)),
        udp_mux(std::move(udp_mux)),
        mux_socket(std::move(mux_socket)),
        socket(this->mux_socket->socket()),
        probes(this->mux_socket->probes()) {}

  std::shared_ptr<webrtc::Api> api;  // replaced when the codec changes
  std::shared_ptr<webrtc::ice::UdpMux> udp_mux;
  std::shared_ptr<rtc::net::MuxSocket> mux_socket;
  // The MuxSocket's two halves, which the STUN probes use.
  std::shared_ptr<boost::asio::ip::udp::socket> socket;
  std::shared_ptr<net::ProbeTable> probes;
};

// The public address to advertise: the mapping's when STUN agrees with the
// router's WAN address or says nothing, else STUN's (double NAT).
std::optional<net::PublicAddr> pick_public_addr(const std::optional<net::PortMapping>& mapping,
                                                const std::optional<net::PublicAddr>& stun);

// The program's own server-reflexive candidates, the public one first, with
// the host's LAN address as their related address.
std::vector<webrtc::ice::IceCandidateInit> mux_srflx_candidates(const Reachability& nat, std::optional<net::Ipv4> lan);

}  // namespace velto::rtc
