#pragma once

#include <expected>
#include <string_view>

#include "core/id.hpp"
#include "signal/signal_error.hpp"
#include "signal/url.hpp"

namespace velto::signal {

// The websocket URL of a room: http(s) becomes ws(s), and the path gets
// "/rooms/{code}/ws" unless it already ends with "/ws".
std::expected<Url, SignalError> ws_url(std::string_view address, const core::RoomCode& room);

}  // namespace velto::signal
