/*
 * Checks the pure helpers behind server-reflexive addresses. These cover parsing and labelling
 * STUN server URLs, building URLs from a host and port table, and classifying the mappings that
 * several servers report. They also cover summarising each server's result, formatting the srflx
 * candidate line, and SrflxProbe's rules for retrying a round and picking the best one. Every test
 * is table-driven and compares one call's output with fixed expectations. probe_with builds the
 * SrflxProbe values that the retry and better_of tables share.
 */
#include "rtc/net/srflx.hpp"

#include <gtest/gtest.h>

namespace velto::rtc::net {
namespace {

// make_address_v4 throws on text that is not a dotted IPv4 address, so a typo in a test address
// aborts the test rather than reporting a mismatch.
Ipv4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }
Endpoint4 ep(const char* text, std::uint16_t port) { return {ip(text), port}; }

// The rows show how the parser treats a URL. The scheme must be lower-case "stun:". The host is
// split off at the last colon, so a bracketed IPv6 host stays whole. The port may carry a leading
// plus sign. A port that is empty, signed negative, contains a space or exceeds 65535 rejects the
// whole URL.
TEST(ParseStunUrl, AcceptsOnlyLowerCaseStunWithADecimalPort) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  } cases[] = {
      {"stun:stun.example.net:3478", {{"stun.example.net", 3478}}},
      {"stun:stun.example.net:+3478", {{"stun.example.net", 3478}}},
      {"stun:stun.example.net:65535", {{"stun.example.net", 65535}}},
      {"stun::3478", {{"", 3478}}},                            // the host is not checked
      {"stun:[2001:db8::1]:3478", {{"[2001:db8::1]", 3478}}},  // split at the last colon
      {"stun:stun.example.net:65536", std::nullopt},
      {"stun:stun.example.net", std::nullopt},
      {"stun:stun.example.net:", std::nullopt},
      {"stun:stun.example.net:+", std::nullopt},
      {"stun:stun.example.net:-", std::nullopt},
      {"stun:stun.example.net:-1", std::nullopt},
      {"stun:stun.example.net:34 78", std::nullopt},
      {"STUN:stun.example.net:3478", std::nullopt},
      {"turn:stun.example.net:3478", std::nullopt},
      {"stun", std::nullopt},
  };
  // Streaming the URL after each expectation names the failing row, since all rows run inside one
  // test.
  for (const auto& c : cases) EXPECT_EQ(parse_stun_url(c.url), c.want) << c.url;
}

// The host is matched without regard to case: the mixed-case numbered host still gets its own
// numbered label. A host matching none of the known names, such as an IP literal, falls back to
// the generic "stun" label.
TEST(StunServerLabel, TellsTheFourProvidersApart) {
  EXPECT_EQ(stun_server_label("stun:stun.cloudflare.com:3478"), "cf");
  EXPECT_EQ(stun_server_label("stun:stun.l.google.com:19302"), "goog");
  EXPECT_EQ(stun_server_label("stun:STUN1.L.Google.com:19302"), "goog1");
  EXPECT_EQ(stun_server_label("stun:global.stun.twilio.com:3478"), "twilio");
  EXPECT_EQ(stun_server_label("stun:198.51.100.2:3478"), "stun");
}

// stun_urls is given an array of a struct defined right here, so it relies only on the host and
// port members. It writes one "stun:host:port" string per row, keeping the table's order.
TEST(StunUrls, FollowTheTableOrder) {
  struct Server {
    std::string_view host;
    std::uint16_t port;
  };
  const Server table[] = {{"a.example", 3478}, {"b.example", 19302}};
  EXPECT_EQ(stun_urls(table), (std::vector<std::string>{"stun:a.example:3478", "stun:b.example:19302"}));
}

// Worked rows: {a,a,b} has a seen twice out of three, a majority of at least two, so the result is
// Eim. {a,b} and {a,a,b,b} tie, giving Edm. In {a,a2,b}, a2 counts apart from a, so no endpoint
// reaches two and the result is Edm. Fewer than two results stay Unknown.
TEST(ClassifyMapping, NeedsAClearMajorityOfAtLeastTwo) {
  const auto a = ep("203.0.113.9", 40000);
  const auto a2 = ep("203.0.113.9", 40001);  // same address, other port: another mapping
  const auto b = ep("198.51.100.7", 40000);
  struct Case {
    std::vector<Endpoint4> seen;
    MappingClass want;
  } cases[] = {
      {{}, MappingClass::Unknown},       {{a}, MappingClass::Unknown},      {{a, a}, MappingClass::Eim},
      {{a, a, b}, MappingClass::Eim},    {{a, a, a, b}, MappingClass::Eim}, {{a, b}, MappingClass::Edm},
      {{a, a, b, b}, MappingClass::Edm}, {{a, a2, b}, MappingClass::Edm},
  };
  // Only the size of the input is streamed, which is enough to tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(classify_mapping(c.seen), c.want) << c.seen.size();
}

// Each server is written as the mapped endpoint or "-", then "@label", then "/server_ip" when
// known, then "!error" when set, with items joined by commas. An IPv6 server address appears
// without brackets. An empty list gives "maps=-".
TEST(MapsSummary, WritesOneItemPerServer) {
  EXPECT_EQ(maps_summary({}), "maps=-");
  const std::vector<StunServerResult> servers = {
      {.mapped = std::nullopt, .label = "cf", .error = "dns", .server_ip = std::nullopt},
      {.mapped = ep("10.1.2.3", 50000),
       .label = "goog",
       .error = "cgnat",
       .server_ip = boost::asio::ip::make_address("198.51.100.20")},
      {.mapped = ep("203.0.113.9", 40000),
       .label = "goog1",
       .error = std::nullopt,
       .server_ip = boost::asio::ip::make_address("198.51.100.21")},
      {.mapped = std::nullopt,
       .label = "twilio",
       .error = "timeout",
       .server_ip = boost::asio::ip::make_address("2001:db8::5")},
  };
  EXPECT_EQ(maps_summary(servers),
            "maps=-@cf!dns,10.1.2.3:50000@goog/198.51.100.20!cgnat,203.0.113.9:40000@goog1/198.51.100.21,"
            "-@twilio/2001:db8::5!timeout");
}

TEST(SrflxCandidateLine, NamesTheLanAddressAsRelated) {
  const auto c = srflx_candidate_line("muxsrflx", 1694498815, {ip("203.0.113.9"), 40000}, 50000, ip("192.168.1.20"));
  EXPECT_EQ(c.candidate,
            "candidate:muxsrflx 1 udp 1694498815 203.0.113.9 40000 typ srflx raddr 192.168.1.20 rport 50000");
  EXPECT_EQ(c.sdp_mid, "0");
  EXPECT_EQ(c.sdp_mline_index, 0);
  EXPECT_EQ(c.username_fragment, std::nullopt);
  EXPECT_EQ(srflx_candidate_line("muxsrflx", 1694498815, {ip("203.0.113.9"), 40000}, 50000, std::nullopt).candidate,
            "candidate:muxsrflx 1 udp 1694498815 203.0.113.9 40000 typ srflx raddr 0.0.0.0 rport 50000");
}

// Builds a probe with one server entry per listed error, where std::nullopt stands for an answer
// without error, and no mapped endpoint. answered is set on its own, so a row can pair any error
// list with any answer count. A chosen address, with a fixed endpoint and the same mapping class,
// is added only on request.
SrflxProbe probe_with(std::vector<std::optional<std::string_view>> errors, std::uint8_t answered,
                      MappingClass mapping_class = MappingClass::Unknown, bool chosen = false) {
  SrflxProbe p;
  for (auto e : errors) p.servers.push_back({.mapped = std::nullopt, .label = "stun", .error = e, .server_ip = {}});
  p.answered = answered;
  p.mapping_class = mapping_class;
  if (chosen)
    p.chosen = PublicAddr{.label = "stun", .endpoint = {ip("203.0.113.9"), 1}, .mapping_class = mapping_class};
  return p;
}

// The rows imply the order in which the rules are tried. Used-up rounds stop. A chosen address
// stops. Edm retries only after the first round. Any timeout or dns error retries. Answers that
// are all cgnat stop. No answer and no error retries.
TEST(SrflxProbeRetry, FollowsTheFirstMatchingRule) {
  struct Case {
    const char* name;
    SrflxProbe best;
    std::uint8_t rounds, max_rounds;
    bool want;
  } cases[] = {
      {"rounds used up", probe_with({"timeout"}, 0), 3, 3, false},
      {"an address was chosen", probe_with({"timeout"}, 1, MappingClass::Unknown, true), 1, 3, false},
      {"edm after the first round", probe_with({std::nullopt, std::nullopt}, 2, MappingClass::Edm), 1, 3, true},
      {"edm after the second round", probe_with({std::nullopt, std::nullopt}, 2, MappingClass::Edm), 2, 3, false},
      {"a timeout", probe_with({"cgnat", "timeout"}, 1), 1, 3, true},
      {"a failed lookup", probe_with({"dns"}, 0), 2, 3, true},
      {"only cgnat answers", probe_with({"cgnat", "cgnat"}, 2), 1, 3, false},
      {"no answer and no error", probe_with({}, 0), 1, 3, true},
  };
  for (const auto& c : cases) EXPECT_EQ(SrflxProbe::should_retry(c.best, c.rounds, c.max_rounds), c.want) << c.name;
}

// better_of ranks a probe with a chosen address above one without, and then the probe with more
// answers. At equal rank the second argument wins, which is why the later round is passed second.
TEST(SrflxProbeBetterOf, PrefersAChosenAddressThenMoreAnswers) {
  const auto chosen = probe_with({}, 1, MappingClass::Unknown, true);
  const auto two = probe_with({}, 2);
  const auto one = probe_with({}, 1);
  EXPECT_EQ(SrflxProbe::better_of(two, chosen), chosen);
  EXPECT_EQ(SrflxProbe::better_of(chosen, two), chosen);
  EXPECT_EQ(SrflxProbe::better_of(one, two), two);
  EXPECT_EQ(SrflxProbe::better_of(two, one), two);
  auto later = probe_with({"timeout"}, 2);
  EXPECT_EQ(SrflxProbe::better_of(two, later), later);  // a tie goes to the latest round
}

}  // namespace
}  // namespace velto::rtc::net
