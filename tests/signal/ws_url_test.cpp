#include "signal/ws_url.hpp"

#include <gtest/gtest.h>

#include "signal/telemetry.hpp"

namespace velto::signal {
namespace {

const auto kRoom = *core::RoomCode::parse("ABC123");

TEST(WsUrl, Table) {
  struct Case {
    std::string_view address, result;
  };
  const Case cases[] = {
      {"  https://velto.live  ", "wss://velto.live/rooms/ABC123/ws"},
      {"https://velto.live/", "wss://velto.live/rooms/ABC123/ws"},
      {"http://h:8080/base/", "ws://h:8080/base/rooms/ABC123/ws"},
      {"http://h/base//", "ws://h/base/rooms/ABC123/ws"},
      {"wss://h/ws", "wss://h/ws"},
      {"wss://h/ws///", "wss://h/ws"},
      {"wss://h/x/WS", "wss://h/x/WS/rooms/ABC123/ws"},
      {"ws://h/?a=1#f", "ws://h/rooms/ABC123/ws?a=1#f"},
      {"wss://h:443/", "wss://h/rooms/ABC123/ws"},
      {"WSS://H.Example/", "wss://h.example/rooms/ABC123/ws"},
      {"ws://user:pa ss@127.0.0.1:9/", "ws://user:pa%20ss@127.0.0.1:9/rooms/ABC123/ws"},
      {"ws://[0:0::1]:9", "ws://[::1]:9/rooms/ABC123/ws"},
      {"http://0x7f.1/", "ws://127.0.0.1/rooms/ABC123/ws"},
  };
  for (const auto& c : cases) {
    auto url = ws_url(c.address, kRoom);
    ASSERT_TRUE(url) << c.address << ": " << url.error().message();
    EXPECT_EQ(url->text(), c.result) << c.address;
  }
}

TEST(WsUrl, Errors) {
  struct Case {
    std::string_view address, message;
  };
  const Case cases[] = {
      {"ftp://h/", "protocol: unsupported scheme ftp"},
      {"mailto:x@y", "protocol: unsupported scheme mailto"},
      {"not a url", "invalid signaling url: relative URL without a base"},
      {"", "invalid signaling url: relative URL without a base"},
      {"wss://", "invalid signaling url: empty host"},
      {"wss://h:99999/", "invalid signaling url: invalid port number"},
      {"wss://[::1/", "invalid signaling url: invalid IPv6 address"},
      {"wss://1.2.3.256/", "invalid signaling url: invalid IPv4 address"},
      {"wss://a<b/", "invalid signaling url: invalid domain character"},
  };
  for (const auto& c : cases) {
    auto url = ws_url(c.address, kRoom);
    ASSERT_FALSE(url) << c.address;
    EXPECT_EQ(url.error().message(), c.message) << c.address;
  }
}

TEST(Url, CredentialsAreMaskedForLogs) {
  const auto url = *Url::parse("wss://me:secret@h/x");
  EXPECT_EQ(url.text(), "wss://me:secret@h/x");
  EXPECT_EQ(url.redacted(), "wss://***:***@h/x");
  EXPECT_EQ(Url::parse("wss://token@h/")->redacted(), "wss://***@h/");
}

TEST(ObsBatcher, BatchesOnlyForServersElsewhere) {
  struct Case {
    std::string_view url;
    bool enabled;
  };
  const Case cases[] = {
      {"ws://localhost:1/", false}, {"ws://LocalHost/", false}, {"ws://127.0.0.1/", false},
      {"ws://127.9.8.7/", false},   {"ws://[::1]/", false},     {"wss://velto.live/", true},
      {"ws://128.0.0.1/", true},    {"ws://[::2]/", true},      {"ws://localhost.example/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ObsBatcher(*Url::parse(c.url)).enabled, c.enabled) << c.url;
}

}  // namespace
}  // namespace velto::signal
