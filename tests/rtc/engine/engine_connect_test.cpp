// The engine against servers the test makes to fail its connects: one that
// forbids the upgrade, one that closes after the hello, one whose TLS
// certificate is not trusted, one that cuts the handshake, one that never
// welcomes. The window only shows that it is connecting, so the log says
// why: once for a run of attempts that fail alike, and again after a join.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/rtc/engine/engine_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ws_test_server.hpp"

namespace velto::rtc::engine {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::start_params;
using velto::test::WsHandshake;

constexpr std::string_view kWelcome =
    R"({"t":"welcome","peer_id":"h1","room":"ABC123","role":"host","peers":[],"ice":{"ice_servers":[]}})";

TEST(EngineConnect, EachReasonAConnectFailsForIsLoggedOnceUntilAJoin) {
  velto::test::TempDir dir("velto-pki");
  const auto pki = velto::test::make_test_pki(dir.path());
  struct Case {
    const char* name;
    WsHandshake handshake;  // while failing
    bool tls;               // fails while the engine does not trust the server's authority
    bool withholds_welcome;
    std::string reason;  // how the warning begins
  };
  const Case cases[] = {
      {"forbidden", WsHandshake::Forbid, false, false, "websocket: "},
      {"closed after the hello", WsHandshake::CloseAfterFirst, false, false,
       "protocol: signaling closed before welcome"},
      {"untrusted certificate", WsHandshake::Accept, true, false, "websocket: certificate verify failed"},
      {"cut handshake", WsHandshake::Cut, false, false, "websocket: "},
      {"no welcome", WsHandshake::Accept, false, true, "protocol: timeout waiting for welcome from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto::test::LogCapture log("velto_rtc::engine::signaling=warn");
    velto::test::WsTestServer server(
        {.tls = c.tls, .cert_pem = pki.cert_pem, .key_pem = pki.key_pem, .handshake = c.handshake});
    EngineHarness h([](EngineServices& s) {
      s.connect.direct_handshake = 5s;
      s.connect.fallback = 5s;
    });
    const auto failing = [&](bool fail) {
      if (c.handshake != WsHandshake::Accept) server.set_handshake(fail ? c.handshake : WsHandshake::Accept);
      if (c.tls) {
        h.on_engine([&](Engine& e) { e.services.connect.extra_trusted_ca_pem = fail ? "" : pki.ca_pem; });
      }
    };
    // One attempt's end: the welcome wait runs out on the engine's clock when
    // the server keeps it, and the next attempt waits `backoff`.
    const auto fails_then_waits = [&](std::chrono::seconds backoff) {
      if (c.withholds_welcome) {
        ASSERT_TRUE(h.wait_armed_in(kWelcomeTimeout));
        h.advance(kWelcomeTimeout);
      }
      ASSERT_TRUE(h.wait_armed_in(backoff));
    };
    const auto warnings = [&] { return log.messages(base::log::Level::Warn, "velto_rtc::engine::signaling"); };

    h.send(EngineCommand::Start{start_params(fmt::format("{}://127.0.0.1:{}", c.tls ? "wss" : "ws", server.port()))});
    for (const auto backoff : {4s, 8s, 16s}) {
      fails_then_waits(backoff);
      if (backoff != 16s) h.advance(backoff);
    }
    ASSERT_EQ(warnings().size(), 1u);
    const auto first = warnings().front();
    EXPECT_TRUE(first.starts_with("signaling connect failed: " + c.reason)) << first;

    // A join, then the same failure again once the link drops.
    failing(false);
    const int before = server.accepted();
    h.advance(16s);
    ASSERT_TRUE(server.wait_accepted(before + 1));
    ASSERT_TRUE(server.wait_client());
    server.send_text(std::string(kWelcome));
    h.next_of<EngineEvent::Joined>();
    failing(true);
    h.advance(5s);  // the link has lived longer than the backoff: the rejoin starts at once
    server.close();
    fails_then_waits(4s);
    EXPECT_EQ(warnings(), (std::vector<std::string>{first, first}));
  }
}

}  // namespace
}  // namespace velto::rtc::engine
