/*
 * Derives the service's addresses and cleans display names, keeping no state. signal_url hands the
 * environment variable to signal_url_from; an address like that feeds web_base_url, which
 * viewer_link calls before swapping in the fixed viewer page for the deployment's own hosts.
 * default_ice_servers and sanitize_display_name stand alone.
 */
#include "core/links.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/deployment.hpp"

namespace velto::core {

namespace {

// Counts decoded characters that are kept, not bytes; dropped control characters do not count
// towards it.
constexpr std::size_t kDisplayNameChars = 64;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text after `prefix`, or nothing when `text` does not start with it.
std::optional<std::string_view> after_prefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

}  // namespace

// All STUN URLs go into a single IceServer, so the result always has exactly one element, even
// with no STUN servers listed.
std::vector<IceServer> default_ice_servers() {
  IceServer server;
  for (const auto& stun : deployment::kStunServers)
    server.urls.push_back(fmt::format("stun:{}:{}", stun.host, stun.port));
  return {std::move(server)};
}

std::string signal_url() {
  const char* value = std::getenv("VELTO_SIGNAL_URL");
  return signal_url_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::string signal_url_from(std::optional<std::string_view> env_value) {
  if (env_value && base::is_valid_utf8(*env_value)) {
    const auto trimmed = base::trim_white_space(*env_value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(deployment::kSignalUrl);
}

std::string web_base_url(std::string_view signal_address) {
  auto text = base::trim_white_space(signal_address);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (const auto rest = after_prefix(text, "wss://")) return fmt::format("https://{}", *rest);
  if (const auto rest = after_prefix(text, "ws://")) return fmt::format("http://{}", *rest);
  return std::string(text);
}

std::string viewer_link(std::string_view signal_address, const RoomCode& room) {
  const auto base = web_base_url(signal_address);
  auto rest = after_prefix(base, "https://");
  if (!rest) rest = after_prefix(base, "http://");
  if (rest) {
    auto host = rest->substr(0, rest->find('/'));
    host = host.substr(0, host.find(':'));
    if (std::ranges::find(deployment::kWebHosts, host) != deployment::kWebHosts.end()) {
      return fmt::format("{}/{}", deployment::kViewerBase, room.as_str());
    }
  }
  return fmt::format("{}/{}", base, room.as_str());
}

std::optional<std::string> sanitize_display_name(std::string_view text) {
  std::string kept;
  // At most 64 characters of up to 4 bytes each, so the reservation never exceeds 256 bytes.
  kept.reserve(std::min(text.size(), kDisplayNameChars * 4));
  std::size_t chars = 0;
  while (!text.empty() && chars < kDisplayNameChars) {
    const auto c = base::decode_utf8(text);
    const auto raw = text.substr(0, c.length);
    text.remove_prefix(c.length);
    if (!c.valid) {
      base::append_utf8(kept, base::kReplacementChar);
    } else if (is_control(c.code_point)) {
      continue;
    } else {
      kept.append(raw);
    }
    ++chars;
  }
  // Trimming after the cut can leave fewer than 64 characters; "\x01 Bob " gives "Bob".
  const auto trimmed = base::trim_white_space(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace velto::core
