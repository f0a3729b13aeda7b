/*
 * Tests the link helpers: the default ICE server list, the signalling address taken from an
 * optional environment value, the mapping from a signalling address to a web base, the viewer link
 * built from an address and a room code, and display-name cleaning. Most tests are parameterised
 * tables. Each case struct carries a name that PrintTo prints and that the naming lambda turns
 * into the test's suffix, so a failing row is reported by name rather than by its raw bytes. The
 * environment test changes the process environment and puts the saved value back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "core/links.hpp"

namespace velto::core {
namespace {

// Expects exactly one ICE server entry whose urls vector holds all four STUN addresses, compared
// in this exact order.
TEST(DefaultIceServers, FourPublicStunServersWithoutCredentials) {
  const auto servers = default_ice_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls,
            (std::vector<std::string>{"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302",
                                      "stun:stun1.l.google.com:19302", "stun:global.stun.twilio.com:3478"}));
  // Both credential fields must be absent, not empty strings, because nullopt compares unequal to
  // "".
  EXPECT_EQ(servers[0].username, std::nullopt);
  EXPECT_EQ(servers[0].credential, std::nullopt);
}

// One row of the signal_url_from table: an absent env stands for an unset variable, and expected
// is the exact string returned.
struct SignalUrlCase {
  const char* name;
  std::optional<std::string> env;
  std::string expected;
  // gtest calls PrintTo to show a parameter; printing only the name keeps control characters and
  // ill-formed bytes out of the failure output.
  friend void PrintTo(const SignalUrlCase& c, std::ostream* os) { *os << c.name; }
};

class SignalUrlFrom : public testing::TestWithParam<SignalUrlCase> {};

TEST_P(SignalUrlFrom, TrimsOrFallsBack) {
  const auto& c = GetParam();
  // Turns the owned optional<string> into an optional<string_view> over the case's own string,
  // which outlives the call.
  EXPECT_EQ(signal_url_from(c.env ? std::optional<std::string_view>(*c.env) : std::nullopt), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalUrlFrom,
                         testing::Values(SignalUrlCase{"unset", std::nullopt, "wss://velto.live"},
                                         SignalUrlCase{"empty", "", "wss://velto.live"},
                                         SignalUrlCase{"blanks_only", " \t\n ", "wss://velto.live"},
                                         SignalUrlCase{"unicode_blanks_only", "\u3000\u00a0", "wss://velto.live"},
                                         SignalUrlCase{"ill_formed_utf8", "wss://a\xc3.example", "wss://velto.live"},
                                         SignalUrlCase{"trimmed_and_otherwise_unchanged", "  ws://127.0.0.1:8080/x/ \n",
                                                       "ws://127.0.0.1:8080/x/"},
                                         SignalUrlCase{"unicode_blanks_trimmed", "\u2003wss://h\u3000", "wss://h"},
                                         SignalUrlCase{"not_validated", "not a url", "not a url"}),
                         [](const auto& info) { return std::string(info.param.name); });

// signal_url must read VELTO_SIGNAL_URL on every call rather than cache it: each of the three
// calls sees a different state.
TEST(SignalUrl, ReadsTheEnvironmentAtEveryCall) {
  // The pointer from getenv may be invalidated by the next setenv, so the value is copied into an
  // owned string first.
  const char* saved = std::getenv("VELTO_SIGNAL_URL");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("VELTO_SIGNAL_URL", " ws://localhost:9000 ", 1);
  EXPECT_EQ(signal_url(), "ws://localhost:9000");
  ::setenv("VELTO_SIGNAL_URL", "ws://other", 1);
  EXPECT_EQ(signal_url(), "ws://other");
  ::unsetenv("VELTO_SIGNAL_URL");
  EXPECT_EQ(signal_url(), "wss://velto.live");
  // If the variable was unset before the test, it stays unset after the unsetenv above. EXPECT
  // rather than ASSERT keeps this line reachable when a check fails.
  if (restore) ::setenv("VELTO_SIGNAL_URL", restore->c_str(), 1);
}

struct WebBaseCase {
  const char* name;
  std::string address;
  std::string base;
  friend void PrintTo(const WebBaseCase& c, std::ostream* os) { *os << c.name; }
};

class WebBaseUrl : public testing::TestWithParam<WebBaseCase> {};

TEST_P(WebBaseUrl, MapsTheScheme) { EXPECT_EQ(web_base_url(GetParam().address), GetParam().base); }

INSTANTIATE_TEST_SUITE_P(
    Cases, WebBaseUrl,
    testing::Values(WebBaseCase{"wss", "wss://velto.live", "https://velto.live"},
                    WebBaseCase{"wss_trailing_slashes", "wss://a.example/x///", "https://a.example/x"},
                    WebBaseCase{"ws_with_port", "ws://127.0.0.1:8080", "http://127.0.0.1:8080"},
                    WebBaseCase{"blanks_then_slash", "  wss://h:1/ \t", "https://h:1"},
                    WebBaseCase{"https_with_path", "https://h.example/a/b", "https://h.example/a/b"},
                    WebBaseCase{"http_kept", "http://h", "http://h"},
                    WebBaseCase{"capital_scheme", "WSS://h.example", "WSS://h.example"},
                    WebBaseCase{"only_slashes", "///", ""}, WebBaseCase{"empty", "", ""},
                    WebBaseCase{"scheme_only_loses_its_slashes", "wss://", "wss:"},
                    WebBaseCase{"other_text", " ftp://x/ ", "ftp://x"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LinkCase {
  const char* name;
  std::string address;
  std::string link;
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class ViewerLink : public testing::TestWithParam<LinkCase> {};

// parse returns an expected-like value; dereferencing it relies on "ABC123" being a valid code.
TEST_P(ViewerLink, UsesTheViewerHostForTheServiceItself) {
  const auto code = *RoomCode::parse("ABC123");
  EXPECT_EQ(viewer_link(GetParam().address, code), GetParam().link);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerLink,
    testing::Values(LinkCase{"built_in", "wss://velto.live", "https://ver.velto.live/ABC123"},
                    LinkCase{"www_with_port", "wss://www.velto.live:443", "https://ver.velto.live/ABC123"},
                    LinkCase{"app_with_path", "wss://app.velto.live/signal/", "https://ver.velto.live/ABC123"},
                    LinkCase{"viewer_host_plain_ws", "ws://ver.velto.live", "https://ver.velto.live/ABC123"},
                    LinkCase{"service_host_in_capitals", "wss://VELTO.live", "https://VELTO.live/ABC123"},
                    LinkCase{"other_sub_domain", "wss://x.velto.live", "https://x.velto.live/ABC123"},
                    LinkCase{"host_is_only_a_suffix", "wss://evilvelto.live", "https://evilvelto.live/ABC123"},
                    LinkCase{"plain_ws_with_port", "ws://127.0.0.1:8080", "http://127.0.0.1:8080/ABC123"},
                    LinkCase{"generic_with_path", "wss://h.example/base/", "https://h.example/base/ABC123"},
                    LinkCase{"no_scheme", "velto.live", "velto.live/ABC123"}, LinkCase{"empty", "", "/ABC123"}),
    [](const auto& info) { return std::string(info.param.name); });

// An absent cleaned value means the name is rejected.
struct NameCase {
  const char* name;
  std::string input;
  std::optional<std::string> cleaned;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class SanitizeDisplayName : public testing::TestWithParam<NameCase> {};

TEST_P(SanitizeDisplayName, Cleans) { EXPECT_EQ(sanitize_display_name(GetParam().input), GetParam().cleaned); }

// Control characters (C0, DEL, C1) are dropped and do not count toward the limit. Ill-formed bytes
// become U+FFFD. The result is cut to 64 characters and then trimmed of white space, Unicode
// blanks included, while inner blanks are kept. A name that ends up empty is rejected. Trace: 64
// blanks followed by "a" are cut to the 64 blanks, which trim to empty, giving nullopt. With 63
// blanks, "a" is the 64th character and survives.
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeDisplayName,
    testing::Values(NameCase{"blanks_and_bell", "  Ana\aLu  ", "AnaLu"},
                    NameCase{"seventy_letters", std::string(70, 'x'), std::string(64, 'x')},
                    NameCase{"line_feed_and_tab", "\n\t", std::nullopt}, NameCase{"empty", "", std::nullopt},
                    NameCase{"letter_after_64_blanks", std::string(64, ' ') + "a", std::nullopt},
                    NameCase{"letter_after_63_blanks", std::string(63, ' ') + "a", "a"},
                    // 70 two-byte letters: 64 characters are kept, not 64 bytes.
                    NameCase{"counts_characters_not_bytes",
                             [] {
                               // Builds 140 bytes: 70 copies of the two-byte é.
                               std::string s;
                               for (int i = 0; i < 70; ++i) s += "\u00e9";
                               return s;
                             }(),
                             [] {
                               // Builds the expected value: 64 copies of é, which is 128 bytes.
                               std::string s;
                               for (int i = 0; i < 64; ++i) s += "\u00e9";
                               return s;
                             }()},
                    NameCase{"dropped_controls_do_not_count", std::string(10, '\x01') + std::string(64, 'b') + "c",
                             std::string(64, 'b')},
                    // DEL and the C1 range U+0080..U+009F go; U+00A0 is white space and is trimmed.
                    NameCase{"c1_controls", "\x7f\u0080Jo\u009fao\u00a0", "Joao"},
                    NameCase{"inner_blanks_kept", " Maria  Clara ", "Maria  Clara"},
                    NameCase{"unicode_blanks_trimmed", "\u3000Zé\u2028", "Zé"},
                    NameCase{"ill_formed_utf8_replaced", "Ana\xff\xfe", "Ana\ufffd\ufffd"},
                    NameCase{"truncated_sequence_replaced", "Ana\xe2\x82", "Ana\ufffd"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::core
