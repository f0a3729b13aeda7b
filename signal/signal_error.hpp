#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto::signal {

enum class SignalErrorKind : std::uint8_t { Url, WebSocket, Io, Protocol };

// The error of building the room's websocket URL and of connecting to it.
// Its text is "invalid signaling url: {}", "websocket: {}", "io: {}" or
// "protocol: {}" around the cause's own text.
class SignalError : public base::KindError<SignalErrorKind> {
 public:
  static SignalError url(std::string_view parser_text) { return {Kind::Url, "invalid signaling url", parser_text}; }
  static SignalError websocket(std::string_view client_text) { return {Kind::WebSocket, "websocket", client_text}; }
  static SignalError io(std::string_view system_text) { return {Kind::Io, "io", system_text}; }
  static SignalError protocol(std::string_view text) { return {Kind::Protocol, "protocol", text}; }

 private:
  SignalError(Kind kind, std::string_view prefix, std::string_view detail) : KindError(kind, chain(prefix, detail)) {}
};

}  // namespace velto::signal
