// The welcome and the link's reset against stand-in viewers, and the texts
// the engine derives from what it knows.

#include <gtest/gtest.h>

#include "rtc/engine/ice_servers.hpp"
#include "rtc/engine/join.hpp"
#include "rtc/engine/records.hpp"
#include "tests/rtc/engine/engine_harness.hpp"

namespace velto::rtc::engine {
namespace {

using test::EngineHarness;
// Dereferenced without a check, so the literal must stay a valid room code; every welcome in this
// file names this room.
const core::RoomCode kRoom = *core::RoomCode::parse("ABC123");

// Builds a guest member with a fixed name and no client label, so the welcomes below differ only
// in the ids they list.
core::PeerInfo member(std::string id) {
  return core::PeerInfo{.id = std::move(id), .name = "n", .role = core::Role::Guest, .client = std::nullopt};
}

// Before the welcome the engine knows "gone" and "stays" (only "stays" is connected) and holds a
// 3000 kbps cap for "gone". The welcome lists "stays" and "new", so "gone" must leave, its cap
// must go, and both listed ids must be joined in list order.
TEST(EngineWelcome, StaleViewersLeaveAndListedMembersJoinInOrder) {
  EngineHarness h;
  // Consumes the start-up media probe line so that the next event read is the first one the
  // welcome emits.
  h.next_of<EngineEvent::Log>();
  h.on_engine([](Engine& e) {
    // Puts the engine mid-join, as if a hello were outstanding; the welcome must move it to
    // Joined.
    e.signal_state = SignalState::Joining;
    e.viewers.set_client_label("gone", std::nullopt);
    e.viewers.set_client_label("stays", std::nullopt);
    e.abr.caps["gone"] = 3000;
  });
  h.viewers->entries["stays"].connected = true;
  const auto result = h.co_on_engine([](Engine& e) {
    return e.on_welcome(
        "host1", {member("stays"), member("new")},
        {core::IceServer{.urls = {"stun:a", "turn:b"}, .username = std::nullopt, .credential = std::nullopt}}, kRoom,
        core::Role::Host);
  });
  ASSERT_TRUE(result);
  // The welcome's single server has one "stun:" url and one "turn:" url, so the summary counts
  // stun=1 dropped=1, matching ice_server_summary below. This line comes before Joined.
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Log{"ice stun udp=? stun=1 dropped=1"}));
  const auto joined = h.next_of<EngineEvent::Joined>();
  EXPECT_EQ(joined.self_id, "host1");
  // No Start was sent to this engine, and Joined is expected to report it unreachable.
  EXPECT_FALSE(joined.reachable);
  // Only "gone" leaves: it was known but is absent from the member list, while "stays" is listed
  // and is not told to leave even though it is already connected.
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::PeerLeft{"gone"}));
  // Viewers are joined in the welcome's order, "stays" included, so a reorder of the member loop
  // would show up here.
  EXPECT_EQ(h.viewers->joined, (std::vector<core::PeerId>{"stays", "new"}));
  struct After {
    SignalState state;
    std::optional<std::string> self_id;
    bool capped;
    int rebalances;
  };
  // Reads all four values in one pass on the engine thread so they describe the same moment.
  const auto after = h.on_engine([&](Engine& e) {
    return After{e.signal_state, e.self_id, e.abr.caps.contains("gone"), h.media->rebalances};
  });
  EXPECT_EQ(after.state, SignalState::Joined);
  EXPECT_EQ(after.self_id, "host1");
  // The departed viewer's cap is removed, and the welcome triggers exactly one bitrate rebalance.
  EXPECT_FALSE(after.capped);
  EXPECT_EQ(after.rebalances, 1);

  // A later welcome (a rejoin) tells the window nothing new.
  ASSERT_TRUE(h.co_on_engine([](Engine& e) { return e.on_welcome("host1", {}, {}, kRoom, core::Role::Host); }));
  // An empty pass on the engine thread waits for the rejoin's work to finish, so the drain below
  // sees everything it emitted.
  h.on_engine([](Engine&) {});
  for (const auto& event : h.drain()) EXPECT_FALSE(event.is<EngineEvent::Joined>());
}

// A welcome that assigns Guest fails with a fixed text, and self_id stays unset, so a refused
// welcome leaves no identity behind.
TEST(EngineWelcome, AGuestRoleIsRefusedAndChangesNothing) {
  EngineHarness h;
  const auto result = h.co_on_engine([](Engine& e) { return e.on_welcome("p", {}, {}, kRoom, core::Role::Guest); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "signaling assigned Guest; desktop publishes as host");
  EXPECT_FALSE(h.on_engine([](Engine& e) { return e.self_id.has_value(); }));
}

TEST(EngineResetLink, ConnectedViewersStayAndTheOthersGo) {
  EngineHarness h;
  h.next_of<EngineEvent::Log>();
  h.viewers->entries["up"].connected = true;
  h.viewers->entries["down"];
  h.on_engine([](Engine& e) { e.abr.caps["up"] = 3000; });
  h.co_on_engine([](Engine& e) -> boost::asio::awaitable<bool> {
    co_await e.reset_link();
    co_return true;
  });
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::PeerLeft{"down"}));
  EXPECT_EQ(h.next(), EngineEvent(EngineEvent::Viewers{1}));
  EXPECT_EQ(h.viewers->ids(), (std::vector<core::PeerId>{"up"}));
  // Viewers remain, so the bitrate state keeps their caps.
  EXPECT_TRUE(h.on_engine([](Engine& e) { return e.abr.caps.contains("up"); }));

  h.viewers->entries["up"].connected = false;
  h.co_on_engine([](Engine& e) -> boost::asio::awaitable<bool> {
    co_await e.reset_link();
    co_return true;
  });
  EXPECT_FALSE(h.on_engine([](Engine& e) { return e.abr.caps.contains("up"); }));
}

TEST(EngineHello, FieldsFollowTheSession) {
  auto [tx, rx] = base::make_unbounded_channel<SignalEvent>();
  JoinAttempt attempt(kRoom, tx);
  attempt.display_name = "Ana";
  attempt.width = 1280;
  attempt.height = 720;
  attempt.fps = 30;
  auto hello = make_hello(attempt);
  EXPECT_EQ(hello.name, "Ana");
  EXPECT_EQ(hello.role, core::Role::Host);
  EXPECT_EQ(hello.v, 1u);
  EXPECT_EQ(hello.fps, 30u);
  EXPECT_FALSE(hello.session);
  EXPECT_FALSE(hello.client);
  EXPECT_FALSE(hello.pass);
  EXPECT_FALSE(hello.resume);

  attempt.session_id = "abc";
  attempt.password = "pw";
  attempt.resume_token = "tok";
  hello = make_hello(attempt);
  EXPECT_EQ(hello.session, "abc");
  EXPECT_EQ(hello.client, "habc");
  EXPECT_EQ(hello.pass, "pw");
  EXPECT_EQ(hello.resume, "tok");
  EXPECT_EQ(hello.release, "0.6.5");
  EXPECT_EQ(hello.os, "windows");
}

TEST(EngineIceServers, StunUrlsAndSummary) {
  const std::vector<core::IceServer> servers = {
      core::IceServer{.urls = {"STUN:a", "turn:b", "stun:c"}, .username = "u", .credential = "c"},
      core::IceServer{.urls = {"turn:only"}, .username = std::nullopt, .credential = std::nullopt},
      core::IceServer{.urls = {"stun:"}, .username = std::nullopt, .credential = std::nullopt},
  };
  const auto stun = first_stun_urls(servers);
  ASSERT_EQ(stun.size(), 2u);
  EXPECT_EQ(stun[0], (webrtc::IceServer{.urls = {"STUN:a", "stun:c"}, .username = "u", .credential = "c"}));
  EXPECT_EQ(stun[1], (webrtc::IceServer{.urls = {"stun:"}, .username = "", .credential = ""}));
  EXPECT_EQ(ice_server_summary(servers), "stun=3 dropped=2");
  EXPECT_EQ(ice_server_summary({}), "stun=0 dropped=0");
}

TEST(EngineRecords, NominalRefreshRates) {
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {{0, 60},    {58, 60},   {59, 60},   {61, 60},   {62, 62},
                                                          {50, 50},   {72, 72},   {75, 75},   {90, 90},   {99, 100},
                                                          {119, 120}, {143, 144}, {144, 144}, {165, 165}, {239, 240}};
  for (const auto& [reported, nominal] : rows) EXPECT_EQ(nominal_refresh(reported), nominal) << reported;
}

TEST(EngineRecords, BootDetail) {
  media::MediaProbe probe;
  probe.gpu = media::GpuVendor::Nvidia;
  EXPECT_EQ(boot_detail(DisplayMode{2560, 1440, 59}, 1920, 1080, 60, 8000, media::VideoCodec::H264, "NVENC", probe,
                        false, "NVIDIA GeForce"),
            "windows x86_64 panel=2560x1440@60 want=1920x1080@60 8000k codec=H.264 enc=NVENC cap=DDA gpu=NVIDIA "
            "gpus=[NVIDIA GeForce]");
  EXPECT_EQ(boot_detail(std::nullopt, 1280, 720, 30, 2500, media::VideoCodec::Av1, "SVT-AV1", probe, true, ""),
            "windows x86_64 panel=1920x1080@60 want=1280x720@30 2500k codec=AV1 enc=SVT-AV1 cap=DDA gpu=NVIDIA "
            "cpu=forced");
  EXPECT_EQ(
      boot_detail(DisplayMode{300, 200, 75}, 1280, 720, 30, 2500, media::VideoCodec::H264, "QSV", probe, false, ""),
      "windows x86_64 panel=1920x1080@60 want=1280x720@30 2500k codec=H.264 enc=QSV cap=DDA gpu=NVIDIA");
}

TEST(EngineStartUp, TheFirstEventDescribesTheMediaProbe) {
  EngineHarness h([](EngineServices& s) {
    s.probe.available = {media::VideoCodec::H264, media::VideoCodec::Av1};
    s.probe.encoders = {media::EncoderBackend::Nvenc, std::nullopt, media::EncoderBackend::Nvenc};
    s.probe.gpu = media::GpuVendor::Nvidia;
    s.probe.notes = {"nvidia-smi found", "say \"hi\""};
  });
  EXPECT_EQ(h.next(),
            EngineEvent(EngineEvent::Log{"media probe encoder=NVENC codec=H.264 available=[H264, Av1] capture=DDA "
                                         "hw=true gpu=NVIDIA [\"nvidia-smi found\", \"say \\\"hi\\\"\"]"}));
}

}  // namespace
}  // namespace velto::rtc::engine
