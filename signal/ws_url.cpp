/*
 * Builds a room's websocket URL from a typed server address. It trims and parses the address,
 * turns http/https into ws/wss, refuses any other scheme, and either keeps a path already ending
 * in "/ws" or appends the room path to it.
 */
#include "signal/ws_url.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace velto::signal {

std::expected<Url, SignalError> ws_url(std::string_view address, const core::RoomCode& room) {
  auto url = Url::parse(base::trim_white_space(address));
  if (!url) return std::unexpected(SignalError::url(std::string(url_error_text(url.error()))));
  const auto& scheme = url->scheme();
  if (scheme == "http") {
    url->set_scheme("ws");
  } else if (scheme == "https") {
    url->set_scheme("wss");
  } else if (scheme != "ws" && scheme != "wss") {
    return std::unexpected(SignalError::protocol(fmt::format("unsupported scheme {}", scheme)));
  }
  // Trailing slashes are stripped first, so "/x/ws/" still counts as ending in "/ws", "/x/" gives
  // "/x/rooms/{code}/ws" rather than a double slash, and a bare "/" gives "/rooms/{code}/ws".
  std::string_view base = url->path();
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.size() > 2 && base.ends_with("/ws")) {
    url->set_path(std::string(base));
  } else {
    url->set_path(fmt::format("{}/rooms/{}/ws", base, room.as_str()));
  }
  return std::move(*url);
}

}  // namespace velto::signal
