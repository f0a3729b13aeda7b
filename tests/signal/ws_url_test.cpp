/*
 * Checks, table by table, how ws_url turns a configured signaling address into the room's
 * WebSocket URL, which message each refused address yields, how non-ASCII host names are mapped,
 * how Url masks credentials for logs, and when ObsBatcher turns batching on. Each table loop
 * ASSERTs success or failure before comparing text, so a row with the wrong kind of result stops
 * the whole test at that row. The address or case name is streamed into every check so the failing
 * row can be identified.
 */
#include "signal/ws_url.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "signal/telemetry.hpp"

namespace velto::signal {
namespace {

// Every case shares this room code, so each expected URL that gains a path ends in
// /rooms/ABC123/ws; the dereference assumes the code parses.
const auto kRoom = *core::RoomCode::parse("ABC123");

TEST(WsUrl, Table) {
  struct Case {
    std::string_view address, result;
  };
  // The rows fix these rules: surrounding spaces are trimmed, http and https become ws and wss,
  // repeated trailing slashes collapse before the room path is appended, and a path ending in
  // lower-case /ws is kept as the endpoint while /WS is not. Query and fragment follow the new
  // path, a scheme's default port is dropped, scheme and host are lower-cased, a space in
  // credentials is percent-encoded, and IPv6 and hexadecimal IPv4 hosts come out in canonical
  // form.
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
    // The streamed url.error() is evaluated only when the assertion fails, that is when url holds
    // an error.
    ASSERT_TRUE(url) << c.address << ": " << url.error().message();
    EXPECT_EQ(url->text(), c.result) << c.address;
  }
}

TEST(WsUrl, Errors) {
  struct Case {
    std::string_view address, message;
  };
  // An unsupported scheme fails with a protocol message naming the scheme, while parse failures
  // carry the invalid signaling url prefix and the parser's reason; the empty string fails like
  // any relative text.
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

// Host names outside ASCII take their IDNA form; the mapping folds case, full-width
// forms and the ideographic full stops, and composes what is decomposed.
TEST(WsUrl, InternationalHostNames) {
  struct Case {
    std::string_view name, address, result;
  };
  // Every spelling of the same name must reach the same A-label, so these rows check that case
  // folding, the alternative full stops, percent-decoding and composition all happen before
  // encoding. The sharp s row expects an A-label rather than fass.de, and full-width digits must
  // end up as an address, not a name.
  const Case cases[] = {
      {"umlaut", "https://bücher.test/", "wss://xn--bcher-kva.test/rooms/ABC123/ws"},
      {"upper case", "https://BÜCHER.Test/", "wss://xn--bcher-kva.test/rooms/ABC123/ws"},
      {"ideographic full stop", "https://bücher\u3002test/", "wss://xn--bcher-kva.test/rooms/ABC123/ws"},
      {"full-width full stop", "https://bücher\uFF0Etest/", "wss://xn--bcher-kva.test/rooms/ABC123/ws"},
      {"half-width ideographic stop", "https://bücher\uFF61test/", "wss://xn--bcher-kva.test/rooms/ABC123/ws"},
      {"percent-encoded UTF-8", "https://b%C3%BCcher.test/", "wss://xn--bcher-kva.test/rooms/ABC123/ws"},
      {"decomposed", "https://bu\u0308cher.test/", "wss://xn--bcher-kva.test/rooms/ABC123/ws"},
      {"sharp s kept (non-transitional)", "https://faß.de/", "wss://xn--fa-hia.de/rooms/ABC123/ws"},
      {"A-label in upper case", "https://XN--BCHER-KVA.test/", "wss://xn--bcher-kva.test/rooms/ABC123/ws"},
      {"full-width ASCII", "https://\uFF45\uFF58\uFF41\uFF4D\uFF50\uFF4C\uFF45\uFF0E\uFF23\uFF2F\uFF2D/",
       "wss://example.com/rooms/ABC123/ws"},
      {"full-width digits are an address", "http://\uFF11\uFF12\uFF17\uFF0E\uFF10\uFF0E\uFF10\uFF0E\uFF11:9/",
       "ws://127.0.0.1:9/rooms/ABC123/ws"},
      {"underscore allowed", "https://a_b.ü/", "wss://a_b.xn--tda/rooms/ABC123/ws"},
      {"trailing dot kept", "https://bücher.test./", "wss://xn--bcher-kva.test./rooms/ABC123/ws"},
      {"credentials, port and path kept", "wss://u:p@bücher.test:8443/x/",
       "wss://u:p@xn--bcher-kva.test:8443/x/rooms/ABC123/ws"},
  };
  for (const auto& c : cases) {
    auto url = ws_url(c.address, kRoom);
    ASSERT_TRUE(url) << c.name << ": " << url.error().message();
    EXPECT_EQ(url->text(), c.result) << c.name;
  }
  // Beyond the text, the host parsed from full-width digits must be an Ipv4 value rather than a
  // domain, so the address form is chosen after mapping.
  EXPECT_EQ(Url::parse("http://\uFF11\uFF12\uFF17\uFF0E\uFF10\uFF0E\uFF10\uFF0E\uFF11/")->host(),
            Host{Ipv4{0x7F000001}});
}

TEST(WsUrl, RefusedInternationalHostNames) {
  struct Case {
    std::string_view name;
    std::string address;
    std::string_view error;
  };
  // Two messages separate names that the international-name step refuses from characters that
  // survive mapping but are forbidden in any host, such as a full-width solidus that maps to '/'.
  constexpr std::string_view kIdn = "invalid signaling url: invalid international domain name";
  constexpr std::string_view kCharacter = "invalid signaling url: invalid domain character";
  const Case cases[] = {
      {"A-label that does not decode", "https://xn--a.test/", kIdn},
      {"empty A-label", "https://xn--.test/", kIdn},
      {"symbol outside IDNA2008", "https://\u2603.net/", kIdn},
      {"not UTF-8", "https://%FF.test/", kIdn},
      {"leading hyphen", "https://-ü.test/", kIdn},
      {"joiner out of context", "https://a\u200Dü.test/", kIdn},
      {"label longer than 63", fmt::format("https://ü{}.test/", std::string(70, 'a')), kIdn},
      {"nothing left after mapping", "https://\u00AD/", kIdn},
      {"full-width solidus maps to '/'", "https://a\uFF0Fb.ü/", kCharacter},
      {"forbidden ASCII beside Unicode", "https://ü%.test/", kCharacter},
  };
  for (const auto& c : cases) {
    auto url = ws_url(c.address, kRoom);
    // On an unexpected success the message prints the URL that was produced; url->text() is
    // evaluated only when the assertion fails, so url then holds a value.
    ASSERT_FALSE(url) << c.name << ": " << url->text();
    EXPECT_EQ(url.error().message(), c.error) << c.name;
  }
}

// text() keeps credentials while redacted() replaces the user name and the password each with ***,
// leaving host, port and path; redacted_address returns its input unchanged when it has no
// credentials or does not parse.
TEST(Url, CredentialsAreMaskedForLogs) {
  const auto url = *Url::parse("wss://me:secret@h/x");
  EXPECT_EQ(url.text(), "wss://me:secret@h/x");
  EXPECT_EQ(url.redacted(), "wss://***:***@h/x");
  EXPECT_EQ(Url::parse("wss://token@h/")->redacted(), "wss://***@h/");
  EXPECT_EQ(redacted_address("https://me:secret@h:8443/"), "https://***:***@h:8443/");
  EXPECT_EQ(redacted_address("http://127.0.0.1:9"), "http://127.0.0.1:9");
  EXPECT_EQ(redacted_address("not a url"), "not a url");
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
