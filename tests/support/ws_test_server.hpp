#pragma once
// A websocket server on 127.0.0.1 for tests, plain or TLS, on a thread of its
// own. The test thread reads what clients sent and tells the server what to
// send, through blocking calls with time limits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velto::test {

struct TestPki {
  std::string ca_pem;      // the authority that signed the server certificate
  std::string cert_pem{};  // for localhost and 127.0.0.1
  std::string key_pem{};
  std::string other_cert_pem;  // signed by the same authority, for another name only
  std::string other_key_pem;
};
// Makes a fresh authority and certificates with the openssl command in `dir`.
TestPki make_test_pki(const std::filesystem::path& dir);

// What the server does with each client's opening handshake.
enum class WsHandshake : std::uint8_t {
  Accept,           // completes it; then the server sends what the test says
  Forbid,           // answers "403 Forbidden" and closes
  Cut,              // reads the request and closes the connection unanswered
  CloseAfterFirst,  // completes it and closes the websocket after the client's first frame
};

struct WsTestServerOptions {
  bool tls = false;
  std::string cert_pem{};
  std::string key_pem{};
  // Accepts TCP connections and never answers a byte.
  bool silent = false;
  WsHandshake handshake = WsHandshake::Accept;
};

struct ReceivedFrame {
  bool text;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

class WsTestServer {
 public:
  explicit WsTestServer(WsTestServerOptions options = {});
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // Waits until a client has finished the opening handshake; its request target.
  std::optional<std::string> wait_client(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next data frame from the client; empty on time-out or once the client closed.
  std::optional<ReceivedFrame> next_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the client's close frame arrived (or its connection ended).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Frames to the current client, in order.
  void send_text(std::string text);
  void send_binary(std::string data);
  void send_ping();
  void close();
  // For the clients that connect from now on.
  void set_handshake(WsHandshake handshake);
  // The number of TCP connections accepted so far.
  int accepted() const;
  // Waits until `count` TCP connections have been accepted in all.
  bool wait_accepted(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::test
