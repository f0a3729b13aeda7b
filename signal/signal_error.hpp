#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velto::signal {

// The error of building the room's websocket URL and of connecting to it.
class SignalError {
 public:
  enum class Kind : std::uint8_t { Url, WebSocket, Io, Protocol };

  static SignalError url(std::string parser_text) { return {Kind::Url, std::move(parser_text)}; }
  static SignalError websocket(std::string client_text) { return {Kind::WebSocket, std::move(client_text)}; }
  static SignalError io(std::string system_text) { return {Kind::Io, std::move(system_text)}; }
  static SignalError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "invalid signaling url: {}", "websocket: {}", "io: {}" or "protocol: {}".
  std::string message() const;

  friend bool operator==(const SignalError&, const SignalError&) = default;

 private:
  SignalError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace velto::signal
