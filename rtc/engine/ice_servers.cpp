/*
 * Filters and counts the room's ICE server URLs by a "stun:" prefix that ignores ASCII case.
 * first_stun_urls and ice_server_summary share is_stun_url, so the URLs the summary counts as stun
 * are exactly the ones passed on. ice_servers_for_peer hands out nothing once the host has a
 * public address.
 */
#include "rtc/engine/ice_servers.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velto::rtc::engine {

namespace {

bool is_stun_url(std::string_view url) {
  constexpr std::string_view kScheme = "stun:";
  if (url.size() < kScheme.size()) return false;
  // Only the URL's letters are lowered, since kScheme is already lowercase: "STUN:host" and
  // "Stun:host" match, while "turn:host" and "stun" (too short, rejected above) do not.
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char scheme, char c) {
    return scheme == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  });
}

}  // namespace

std::vector<webrtc::IceServer> first_stun_urls(std::span<const core::IceServer> servers) {
  std::vector<webrtc::IceServer> out;
  for (const auto& server : servers) {
    webrtc::IceServer entry;
    for (const auto& url : server.urls) {
      if (is_stun_url(url)) entry.urls.push_back(url);
    }
    if (entry.urls.empty()) continue;
    entry.username = server.username.value_or("");
    entry.credential = server.credential.value_or("");
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<core::IceServer> ice_servers_for_peer(const Reachability& nat, std::span<const core::IceServer> servers) {
  if (nat.public_addr) return {};
  return {servers.begin(), servers.end()};
}

std::string ice_server_summary(std::span<const core::IceServer> servers) {
  std::size_t stun = 0, dropped = 0;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) ++(is_stun_url(url) ? stun : dropped);
  }
  return fmt::format("stun={} dropped={}", stun, dropped);
}

}  // namespace velto::rtc::engine
