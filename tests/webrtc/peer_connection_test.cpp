// A peer connection against a viewer made of the stack's own layers, on
// loopback: negotiation, media, RTCP in both directions, NACK resends,
// the certificate check, close and statistics.

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tests/webrtc/loopback.hpp"
#include "tests/webrtc/test_viewer.hpp"
#include "webrtc/api.hpp"
#include "webrtc/rtcp/compound.hpp"

namespace velto::webrtc {
namespace {

using namespace std::chrono_literals;
using test::TestViewer;
using velto::test::run_until;

// The feedback that every registered H.264 codec advertises.
const std::vector<rtp::RtcpFeedback> kVideoFeedback = {
    {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};

rtp::RtpCodecCapability h264(std::string_view profile) {
  return {"video/H264",
          90000,
          0,
          fmt::format("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id={}", profile),
          {}};
}
rtp::RtpCodecCapability opus() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }

// The program's registration: Opus 111, H.264 102..105, NACK, reports, TWCC.
std::shared_ptr<Api> make_api(const std::shared_ptr<ice::UdpMux>& mux, SettingEngine settings = {}) {
  MediaEngine media;
  auto opus_codec = opus();
  EXPECT_TRUE(media.register_codec({111, opus_codec}, rtp::MediaKind::Audio));
  // Payload types follow the profile order: 42e01f gets 102, 42001f 103, 4d001f 104 and 64001f
  // 105; later tests rely on 102 being Baseline and 104 Main.
  std::uint8_t pt = 102;
  for (auto profile : {"42e01f", "42001f", "4d001f", "64001f"}) {
    auto cap = h264(profile);
    cap.rtcp_feedback = kVideoFeedback;
    EXPECT_TRUE(media.register_codec({pt++, cap}, rtp::MediaKind::Video));
  }
  InterceptorRegistry interceptors;
  EXPECT_TRUE(interceptors.configure_nack(media));
  EXPECT_TRUE(interceptors.configure_rtcp_reports());
  EXPECT_TRUE(interceptors.configure_twcc(media));
  // The mux and the loopback interface settings override the caller's; other fields, such as
  // report_interval or drop_outgoing_rtp, pass through unchanged.
  settings.udp_mux = mux;
  settings.interfaces = test::loopback_interfaces();
  settings.ip_filter = test::any_address;
  auto api = Api::create(std::move(settings), std::move(media), interceptors);
  EXPECT_TRUE(api) << api.error().message();
  return *api;
}

// An Annex-B frame of one IDR slice that needs three FU-A packets.
rtp::SharedBytes h264_frame(std::size_t slice = 3000) {
  std::vector<std::byte> au = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x65}};
  // The loop starts at 1 because the 0x65 header byte counts toward `slice`: the NAL unit is 3000
  // bytes by default. Filler runs from 0x10 to 0xEF and is never zero, so no start code can appear
  // inside it.
  for (std::size_t i = 1; i < slice; ++i) au.push_back(std::byte(0x10 + i % 0xe0));
  return std::make_shared<const std::vector<std::byte>>(std::move(au));
}
// 80 bytes per frame: two frames make the 160 octets and three the 240 bytes checked below.
rtp::SharedBytes opus_frame() { return std::make_shared<const std::vector<std::byte>>(80, std::byte{0x78}); }

// Runs the loop for a while, to show that something does not happen.
void run_for(boost::asio::io_context& io, std::chrono::milliseconds time) {
  // done never holds, so the loop always runs the full time, and the false result is ignored.
  run_until(
      io, [] { return false; }, time);
}

// The first line containing `prefix`, from the prefix up to but not including its CRLF; empty when
// the prefix is absent.
std::string offer_line(const std::string& sdp, std::string_view prefix) {
  const auto at = sdp.find(prefix);
  if (at == std::string::npos) return {};
  return sdp.substr(at, sdp.find("\r\n", at) - at);
}

// The lines of the media section that starts with `head` ("m=audio").
std::string media_section(const std::string& sdp, std::string_view head) {
  const auto begin = sdp.find(head);
  if (begin == std::string::npos) return {};
  // next + 2 keeps the CRLF that ends the section's last line and stops before the following "m=";
  // the last section runs to the end of the text.
  const auto next = sdp.find("\r\nm=", begin);
  return sdp.substr(begin, next == std::string::npos ? std::string::npos : next + 2 - begin);
}

// The messages of one alternative of the variant, in their original order.
template <typename T>
std::vector<T> of_kind(const std::vector<rtcp::RtcpMessage>& messages) {
  std::vector<T> out;
  for (const auto& m : messages) {
    if (const auto* v = std::get_if<T>(&m)) out.push_back(*v);
  }
  return out;
}

// The host's side: a mux on its own loopback socket, the API object, one
// connection with a video and an audio track.
struct Host {
  // mux is declared before api, so it already exists when make_api receives it.
  explicit Host(boost::asio::io_context& io, SettingEngine settings = {})
      : mux(ice::UdpMux::create(io.get_executor(), velto::test::AsioUdpConn::bind_loopback(io))),
        api(make_api(mux, std::move(settings))) {
    auto made = api->new_peer_connection(PeerConnectionConfig{});
    EXPECT_TRUE(made) << made.error().message();
    pc = *made;
    // Every state change is recorded, so tests can check both the sequence and the last entry.
    pc->on_connection_state_change([this](PeerConnectionState s) { states.push_back(s); });
    video = *SampleTrack::create(h264("42e01f"), "video", "velto");
    audio = *SampleTrack::create(opus(), "audio", "velto");
    // Video is added before audio: stats and senders are indexed in this order below, e.g.
    // stats[0] is video.
    video_sender = *pc->add_track(video);
    audio_sender = *pc->add_track(audio);
  }
  // Closes the mux the host's socket belongs to; the fixture-less tests close it themselves as
  // well.
  ~Host() { mux->close(); }

  std::shared_ptr<ice::UdpMux> mux;
  std::shared_ptr<Api> api;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<SampleTrack> video;
  std::shared_ptr<SampleTrack> audio;
  std::shared_ptr<RtpSender> video_sender;
  std::shared_ptr<RtpSender> audio_sender;
  std::vector<PeerConnectionState> states;
};

// Offer, answer and trickled candidates both ways, as signaling carries them.
std::string negotiate(Host& host, TestViewer& viewer, const test::AnswerOptions& options = {}) {
  // The null end-of-candidates marker is not forwarded; only real candidates reach the viewer's
  // agent.
  host.pc->on_ice_candidate([&viewer](std::optional<ice::IceCandidateInit> c) {
    if (c) {
      EXPECT_TRUE(viewer.agent->add_remote_candidate(*c));
    }
  });
  viewer.agent->on_local_candidate([pc = host.pc](std::optional<ice::IceCandidateInit> c) {
    if (c) {
      EXPECT_TRUE(pc->add_ice_candidate(*c));
    }
  });
  auto offer = host.pc->create_offer();
  EXPECT_TRUE(offer) << offer.error().message();
  EXPECT_TRUE(host.pc->set_local_description(*offer));
  const auto answer = viewer.answer(offer->sdp, options);
  auto applied = host.pc->set_remote_description({SdpType::Answer, answer});
  EXPECT_TRUE(applied) << applied.error().message();
  // The viewer starts gathering only after the answer is applied, so each candidate it trickles
  // reaches a connection that already has its remote description.
  viewer.agent->gather();
  return offer->sdp;
}

// Both ends count as up: the host reports Connected and the viewer holds its srtp object.
bool connected(const Host& host, const TestViewer& viewer) {
  return host.pc->connection_state() == PeerConnectionState::Connected && viewer.srtp != nullptr;
}

class PeerConnectionTest : public ::testing::Test {
 protected:
  // Keeps the offer text, which tests read lines from.
  void connect(const test::AnswerOptions& options = {}) {
    offer = negotiate(host, *viewer, options);
    ASSERT_TRUE(run_until(io, [&] { return connected(host, *viewer); })) << to_string(host.pc->connection_state());
  }
  void write_media(int video_frames, int audio_frames) {
    // At 90 kHz, 33,333,333 ns comes to the 3000 ticks between frames; at 48 kHz, 20 ms is the 960
    // ticks between audio frames.
    for (int i = 0; i < video_frames; ++i) ASSERT_TRUE(host.video->write_sample(h264_frame(), 33'333'333ns));
    for (int i = 0; i < audio_frames; ++i) ASSERT_TRUE(host.audio->write_sample(opus_frame(), 20ms));
  }
  std::vector<rtcp::RtcpMessage> read_rtcp(const std::shared_ptr<RtpSender>& sender) {
    // read_rtcp is a coroutine, so it is spawned on io and the loop is run until it stores a
    // result; a failed or missing read flags the test and yields an empty list.
    std::optional<std::expected<std::vector<rtcp::RtcpMessage>, base::Error>> got;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { got = co_await sender->read_rtcp(); }, boost::asio::detached);
    EXPECT_TRUE(run_until(io, [&] { return got.has_value(); }));
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : std::vector<rtcp::RtcpMessage>{};
  }
  // The error message of a failed read, or an empty string when the read succeeded or never
  // finished.
  std::string read_rtcp_error() {
    std::optional<std::expected<std::vector<rtcp::RtcpMessage>, base::Error>> got;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { got = co_await host.video_sender->read_rtcp(); },
        boost::asio::detached);
    EXPECT_TRUE(run_until(io, [&] { return got.has_value(); }));
    return got && !*got ? got->error().message() : std::string();
  }
  // close() is awaited in a spawned coroutine; the loop runs until it has returned.
  void close_host() {
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await host.pc->close();
          done = true;
        },
        boost::asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return done; }));
  }

  boost::asio::io_context io;
  // Members are built in declaration order: io and settings must precede host, which uses both.
  // The 50 ms report interval lets sender reports arrive within a test's run.
  SettingEngine settings = fast_reports();
  Host host{io, settings};
  std::shared_ptr<TestViewer> viewer = TestViewer::make(io);
  std::string offer;

  static SettingEngine fast_reports() {
    SettingEngine s;
    s.report_interval = 50ms;
    return s;
  }
};

TEST_F(PeerConnectionTest, SendsMediaWithTheAnsweredTypesClocksAndTransportNumbers) {
  connect();
  EXPECT_EQ(host.states, (std::vector{PeerConnectionState::Connecting, PeerConnectionState::Connected}));
  // The first offer lists audio's mid 1 ahead of video's mid 0 in the bundle group.
  EXPECT_NE(offer.find("a=group:BUNDLE 1 0\r\n"), std::string::npos);
  EXPECT_EQ(host.video_sender->payload_type(), 102);
  EXPECT_EQ(host.audio_sender->payload_type(), 111);
  write_media(3, 2);
  // 11 packets: three video frames of three packets each, plus two audio frames.
  ASSERT_TRUE(run_until(io, [&] { return viewer->received.size() >= 11; }));

  const auto video = viewer->of_ssrc(host.video_sender->ssrc());
  const auto audio = viewer->of_ssrc(host.audio_sender->ssrc());
  ASSERT_EQ(video.size(), 9u);  // three frames of three FU-A packets
  ASSERT_EQ(audio.size(), 2u);
  for (std::size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].header.payload_type, 102);
    EXPECT_EQ(video[i].header.sequence_number, static_cast<std::uint16_t>(video[0].header.sequence_number + i));
    // 1/30 s on the 90 kHz clock, from a random start.
    EXPECT_EQ(video[i].header.timestamp, video[0].header.timestamp + 3000 * (i / 3));
    // Only the last FU-A packet of each frame (i = 2, 5, 8) carries the marker.
    EXPECT_EQ(video[i].header.marker, i % 3 == 2);
  }
  EXPECT_EQ(audio[0].header.payload_type, 111);
  // 20 ms at 48 kHz is 960 ticks.
  EXPECT_EQ(audio[1].header.timestamp - audio[0].header.timestamp, 960u);
  // One transport-wide count over both streams, in sending order.
  for (std::size_t i = 0; i < viewer->received.size(); ++i) {
    ASSERT_TRUE(viewer->received[i].transport_sequence);
    EXPECT_EQ(*viewer->received[i].transport_sequence,
              static_cast<std::uint16_t>(*viewer->received[0].transport_sequence + i));
  }

  // Sender reports with the connection's CNAME for both SSRCs.
  ASSERT_TRUE(run_until(io, [&] {
    // Waits for a compound carrying two sender reports, one per sender.
    for (const auto& bytes : viewer->rtcp) {
      auto messages = rtcp::parse_compound(bytes);
      if (messages && of_kind<rtcp::SenderReport>(*messages).size() == 2) return true;
    }
    return false;
  }));
  // Everything after "cname:" (6 characters) on the first a=ssrc: line.
  const auto cname = offer_line(offer, "a=ssrc:").substr(offer_line(offer, "a=ssrc:").find("cname:") + 6);
  for (const auto& bytes : viewer->rtcp) {
    auto messages = rtcp::parse_compound(bytes);
    ASSERT_TRUE(messages);
    const auto srs = of_kind<rtcp::SenderReport>(*messages);
    // Only the first compound that carries both reports is checked.
    if (srs.size() != 2) continue;
    EXPECT_EQ(srs[0].ssrc, host.video_sender->ssrc());
    EXPECT_EQ(srs[0].packet_count, 9u);
    // srs[1] is audio's report: two 80-byte frames make 160 octets.
    EXPECT_EQ(srs[1].octet_count, 160u);
    const auto sdes = of_kind<rtcp::Sdes>(*messages);
    ASSERT_EQ(sdes.size(), 1u);
    EXPECT_EQ(sdes[0].chunks[0].items[0].text, cname);
    break;
  }
}

// Every RTP packet names its section (RFC 8843 9.1) under the id the answer
// gave the MID extension, after the transport-wide number; nothing of an
// extension the answer left out. The extension blocks byte for byte.
TEST(PeerConnectionExtensions, PacketsCarryTheExtensionsTheAnswerAccepted) {
  struct Row {
    const char* name;
    test::AnswerOptions options;
    // The block of a video packet and of an audio packet; "TT" is where the
    // transport-wide number goes.
    const char* video;
    const char* audio;
  };
  const auto options = [](bool twcc, bool mid, std::optional<int> mid_id) {
    test::AnswerOptions o;
    o.twcc = twcc;
    o.mid = mid;
    o.mid_id = mid_id;
    return o;
  };
  // One-byte form: BEDE, then the length in 32-bit words; each element opens with id<<4 |
  // (length-1), so 21 is id 2 carrying two bytes (TTTT) and 1030 is id 1 carrying one byte, 0x30,
  // the ASCII mid "0" (0x31, "1", for audio). Zeros pad to a whole word; with the answer's id 9
  // the MID element opens with 90.
  const Row rows[] = {
      {"both, the offer's ids", options(true, true, std::nullopt), "BEDE0002 21TTTT 1030 000000",
       "BEDE0002 21TTTT 1031 000000"},
      {"MID under an id of the answer's", options(true, true, 9), "BEDE0002 21TTTT 9030 000000",
       "BEDE0002 21TTTT 9031 000000"},
      {"MID alone", options(false, true, std::nullopt), "BEDE0001 1030 0000", "BEDE0001 1031 0000"},
      {"transport-wide alone", options(true, false, std::nullopt), "BEDE0001 21TTTT 00", "BEDE0001 21TTTT 00"},
      {"neither", options(false, false, std::nullopt), "", ""},
      // Two-byte ids cannot go into the one-byte form we write: left out.
      {"MID under a two-byte id", options(false, true, 200), "", ""},
  };
  // Bytes 5 and 6 follow the four-byte block header and the 0x21 element byte and hold the
  // transport number, which differs per packet, so they print as TT.
  const auto hex = [](const std::vector<std::byte>& bytes, std::optional<std::uint16_t> transport) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const bool tt = transport && i >= 5 && i <= 6;
      out += tt ? std::string("TT") : fmt::format("{:02X}", std::to_integer<unsigned>(bytes[i]));
    }
    return out;
  };
  const auto without_blanks = [](std::string text) {
    std::erase(text, ' ');
    return text;
  };
  // Each row gets its own loop, host and viewer, so no state carries over between answers.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    boost::asio::io_context io;
    Host host(io);
    auto viewer = TestViewer::make(io);
    negotiate(host, *viewer, row.options);
    ASSERT_TRUE(run_until(io, [&] { return connected(host, *viewer); }));
    ASSERT_TRUE(host.video->write_sample(h264_frame(), 33'333'333ns));
    ASSERT_TRUE(host.audio->write_sample(opus_frame(), 20ms));
    ASSERT_TRUE(run_until(io, [&] { return viewer->received.size() >= 4; }));
    const auto video = viewer->of_ssrc(host.video_sender->ssrc());
    const auto audio = viewer->of_ssrc(host.audio_sender->ssrc());
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    // Every packet of the frame carries the same block, not just the first.
    for (const auto& packet : video) {
      EXPECT_EQ(hex(packet.extension_block, packet.transport_sequence), without_blanks(row.video));
    }
    EXPECT_EQ(hex(audio[0].extension_block, audio[0].transport_sequence), without_blanks(row.audio));
    viewer->close();
  }
}

TEST_F(PeerConnectionTest, HandsEachSenderTheRtcpAboutItAndCountsKeyFrameRequests) {
  connect();
  const auto video_ssrc = host.video_sender->ssrc();
  const auto audio_ssrc = host.audio_sender->ssrc();
  constexpr std::uint32_t kViewerSsrc = 0x5eed;
  std::vector<std::byte> compound;
  // Its only block names video, so audio's sender does not get this report.
  rtcp::ReceiverReport rr{kViewerSsrc, {}};
  rr.blocks.push_back({.ssrc = video_ssrc, .fraction_lost = 40});
  rr.serialize(compound);
  rtcp::Sdes{{{kViewerSsrc, {{rtcp::kSdesCname, "viewer"}}}}}.serialize(compound);
  rtcp::Pli{kViewerSsrc, video_ssrc}.serialize(compound);
  rtcp::Remb{kViewerSsrc, 1'000'000, {video_ssrc}}.serialize(compound);
  ASSERT_TRUE(viewer->send_rtcp(compound));
  // Bytes that fail authentication, and an authentic compound whose second
  // packet is cut short, are dropped whole and change nothing; the RTCP
  // among them is counted.
  ASSERT_TRUE(viewer->agent->send(std::vector<std::byte>(40, std::byte{0x81})));
  std::vector<std::byte> forged(40, std::byte{0x81});
  forged[1] = std::byte{rtcp::kReceiverReport};
  // With an RTCP type in the second byte these bytes read as RTCP, unlike the 40 before them.
  ASSERT_TRUE(viewer->agent->send(forged));
  std::vector<std::byte> cut;
  rtcp::ReceiverReport{kViewerSsrc, {}}.serialize(cut);
  rtcp::Pli{kViewerSsrc, video_ssrc}.serialize(cut);
  // Dropping the last four bytes leaves the PLI shorter than its header says.
  cut.resize(cut.size() - 4);
  ASSERT_TRUE(viewer->send_rtcp(cut));

  const auto video = read_rtcp(host.video_sender);
  // Four messages, all from the first compound; the cut compound adds nothing, not even its
  // report.
  ASSERT_EQ(video.size(), 4u);
  EXPECT_EQ(std::get<rtcp::ReceiverReport>(video[0]).max_fraction_lost(), 40);
  EXPECT_TRUE(std::holds_alternative<rtcp::Sdes>(video[1]));
  EXPECT_EQ(std::get<rtcp::Pli>(video[2]).media_ssrc, video_ssrc);
  EXPECT_EQ(std::get<rtcp::Remb>(video[3]).bitrate, 1'000'000u);
  // The viewer's own SDES is about the connection: every sender gets it.
  const auto audio = read_rtcp(host.audio_sender);
  // Audio gets no report (its only block names video), no PLI and no REMB (both name video).
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rtcp::Sdes>(audio[0]));

  std::vector<std::byte> fir;
  rtcp::Fir{kViewerSsrc, 0, {{audio_ssrc, 1}}}.serialize(fir);
  ASSERT_TRUE(viewer->send_rtcp(fir));
  EXPECT_EQ(of_kind<rtcp::Fir>(read_rtcp(host.audio_sender)).size(), 1u);
  const auto stats = host.pc->get_stats().all<OutboundRtpStats>();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].pli_count, 1u);
  EXPECT_EQ(stats[1].fir_count, 1u);
  // 2: the forged RTCP and the cut compound; the first 40 bytes carry no RTCP type and are not
  // counted.
  EXPECT_EQ(host.pc->get_stats().all<TransportStats>().at(0).rtcp_dropped_packets, 2u);
  EXPECT_EQ(host.pc->connection_state(), PeerConnectionState::Connected);
}

// The loss hook drops one packet; the viewer's NACK brings back the kept
// protected bytes, and a NACK for a packet that did arrive resends exactly
// what was sent the first time (which the viewer's SRTP drops as a replay).
TEST(PeerConnectionLoss, NacksGetTheKeptProtectedPacketsBack) {
  boost::asio::io_context io;
  std::optional<std::uint16_t> dropped;
  int video_packets = 0;
  SettingEngine settings;
  settings.drop_outgoing_rtp = [&](std::span<const std::byte> plain) {
    auto view = rtp::RtpPacketView::parse(plain);
    // Short-circuiting means the counter advances only for payload type 102, so just the frame's
    // second FU-A packet is dropped; returning true asks for the drop.
    if (!view || view->header.payload_type != 102 || ++video_packets != 2) return false;
    dropped = view->header.sequence_number;
    return true;
  };
  Host host(io, settings);
  auto viewer = TestViewer::make(io);
  negotiate(host, *viewer);
  ASSERT_TRUE(run_until(io, [&] { return connected(host, *viewer); }));
  ASSERT_TRUE(host.video->write_sample(h264_frame(), 33ms));
  // Two of the frame's three packets arrive.
  ASSERT_TRUE(run_until(io, [&] { return viewer->received.size() >= 2; }));
  ASSERT_TRUE(dropped);
  const auto video = viewer->of_ssrc(host.video_sender->ssrc());
  ASSERT_EQ(video.size(), 2u);
  for (const auto& r : video) EXPECT_NE(r.header.sequence_number, *dropped);

  std::vector<std::byte> nack;
  // The NACK's own sender SSRC is 1; what matters is the media SSRC and the missing sequence
  // number.
  rtcp::GenericNack{1, host.video_sender->ssrc(), rtcp::GenericNack::items_for(std::vector{*dropped})}.serialize(nack);
  ASSERT_TRUE(viewer->send_rtcp(nack));
  ASSERT_TRUE(run_until(io, [&] { return viewer->of_ssrc(host.video_sender->ssrc()).size() == 3; }));
  const auto resent = viewer->of_ssrc(host.video_sender->ssrc()).back();
  EXPECT_EQ(resent.header.sequence_number, *dropped);
  // It keeps its place in the transport-wide count.
  EXPECT_EQ(*resent.transport_sequence, static_cast<std::uint16_t>(*video[0].transport_sequence + 1));

  const auto first = video[0];
  std::vector<std::byte> again;
  // A bitmask of 0 asks for this one packet only.
  rtcp::GenericNack{1, host.video_sender->ssrc(), {{first.header.sequence_number, 0}}}.serialize(again);
  const auto failures = viewer->unprotect_failures;
  ASSERT_TRUE(viewer->send_rtcp(again));
  // The resent copy is byte-identical to the first, so the viewer's SRTP rejects it as a replay,
  // and the failure count rises by exactly one.
  ASSERT_TRUE(run_until(io, [&] { return viewer->unprotect_failures == failures + 1; }));
  ASSERT_FALSE(viewer->raw.empty());
  // raw keeps the protected bytes as received, so the resend can be compared with the original
  // byte for byte.
  EXPECT_EQ(viewer->raw.back(), first.protected_bytes);

  const auto stats = host.pc->get_stats().all<OutboundRtpStats>();
  // 3 counts the frame's first sending only; both resends, the lost packet and the replayed one,
  // count as retransmissions, one for each NACK.
  EXPECT_EQ(stats[0].packets_sent, 3u);
  EXPECT_EQ(stats[0].retransmitted_packets_sent, 2u);
  EXPECT_EQ(stats[0].nack_count, 2u);
  // No fixture here, so the mux and the viewer are closed by hand.
  host.mux->close();
  viewer->close();
}

TEST_F(PeerConnectionTest, FailsWhenTheViewersCertificateIsNotTheOneItsAnswerNamed) {
  const auto other = dtls::Certificate::generate();
  ASSERT_TRUE(other);
  test::AnswerOptions options;
  // The answer names a fingerprint of a certificate the viewer does not use.
  options.fingerprint = (*other)->fingerprint().to_sdp();
  negotiate(host, *viewer, options);
  ASSERT_TRUE(run_until(io, [&] { return host.pc->connection_state() == PeerConnectionState::Failed; }));
  // Also waits for the recorded state, which arrives through the callback rather than through
  // connection_state().
  ASSERT_TRUE(run_until(io, [&] { return !host.states.empty() && host.states.back() == PeerConnectionState::Failed; }));
  EXPECT_EQ(viewer->srtp, nullptr);
  ASSERT_TRUE(host.video->write_sample(h264_frame(), 33ms));
  run_for(io, 100ms);
  // The write is accepted, but nothing reaches the viewer within 100 ms.
  EXPECT_TRUE(viewer->received.empty());
  // Failed is final; only closing it still changes the state.
  close_host();
  EXPECT_EQ(host.states.back(), PeerConnectionState::Closed);
  // end()[-2] is the state just before Closed.
  EXPECT_EQ(host.states.end()[-2], PeerConnectionState::Failed);
}

TEST_F(PeerConnectionTest, CloseFailsReadsAndWritesAndLeavesTheMux) {
  connect();
  const auto ufrag = test::OfferSummary::parse(offer).ufrag;
  // While open, the connection's ufrag from the offer is registered with the mux.
  ASSERT_TRUE(host.mux->is_registered(ufrag));
  std::optional<std::expected<std::vector<rtcp::RtcpMessage>, base::Error>> waiting;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { waiting = co_await host.video_sender->read_rtcp(); },
      boost::asio::detached);
  // After 20 ms the read is still waiting, since nothing has been sent.
  run_for(io, 20ms);
  ASSERT_FALSE(waiting);

  close_host();
  // Closing completes the pending read with an error instead of leaving it waiting.
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(*waiting);
  EXPECT_EQ(waiting->error().message(), "peer connection closed");
  EXPECT_EQ(host.states.back(), PeerConnectionState::Closed);
  EXPECT_EQ(host.pc->connection_state(), PeerConnectionState::Closed);
  EXPECT_FALSE(host.mux->is_registered(ufrag));
  EXPECT_FALSE(host.video->write_sample(h264_frame(), 33ms));
  EXPECT_FALSE(host.pc->create_offer());
  // A well-formed candidate is refused as well, as the connection is closed.
  EXPECT_FALSE(host.pc->add_ice_candidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, std::nullopt}));
  const auto after = read_rtcp_error();
  EXPECT_EQ(after, "peer connection closed");
  // A second close must neither fail nor record Closed again.
  close_host();  // again: nothing more happens
  EXPECT_EQ(std::count(host.states.begin(), host.states.end(), PeerConnectionState::Closed), 1);
}

TEST_F(PeerConnectionTest, ALaterOfferKeepsTheTransportAndItsAnswerIsAppliedAgain) {
  connect();
  auto second = host.pc->create_offer();
  ASSERT_TRUE(second);
  // ICE credentials, fingerprint and SSRC lines must match across offers; the o= line keeps its
  // session id and raises its version.
  for (auto prefix : {"a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:", "a=ssrc:", "o=- "}) {
    const auto before = offer_line(offer, prefix);
    const auto after = offer_line(second->sdp, prefix);
    if (std::string_view(prefix) == "o=- ") {
      // The same session, its version one up.
      EXPECT_EQ(before, "o=- " + test::OfferSummary::session_id(offer) + " 1 IN IP4 127.0.0.1");
      EXPECT_EQ(after, "o=- " + test::OfferSummary::session_id(offer) + " 2 IN IP4 127.0.0.1");
    } else {
      EXPECT_EQ(before, after) << prefix;
    }
  }
  ASSERT_TRUE(host.pc->set_local_description(*second));
  EXPECT_EQ(host.pc->signaling_state(), SignalingState::HaveLocalOffer);
  test::AnswerOptions changed;
  changed.credentials = ice::IceCredentials{"abcd", "abcdefghijklmnopqrstuvwx"};
  // An answer with other ICE credentials is refused and leaves the offer pending in
  // HaveLocalOffer.
  EXPECT_FALSE(host.pc->set_remote_description({SdpType::Answer, viewer->answer(second->sdp, changed)}));
  EXPECT_EQ(host.pc->signaling_state(), SignalingState::HaveLocalOffer);
  // The viewer now prefers Main profile: the track's Baseline falls back to it.
  test::AnswerOptions main;
  // The viewer answers mid 0 with 104, which make_api gave to Main (4d001f).
  main.payload_types["0"] = "104";
  ASSERT_TRUE(host.pc->set_remote_description({SdpType::Answer, viewer->answer(second->sdp, main)}));
  EXPECT_EQ(host.video_sender->payload_type(), 104);
  // The transport is kept: the connection stays Connected through the new answer.
  EXPECT_EQ(host.pc->connection_state(), PeerConnectionState::Connected);
  write_media(1, 0);
  // Three packets: the one frame written here, since no media was sent before.
  ASSERT_TRUE(run_until(io, [&] { return viewer->received.size() >= 3; }));
  EXPECT_EQ(viewer->received.back().header.payload_type, 104);
}

// A first offer tags audio and gives its candidates on both sections, inline
// and trickled, as the viewer may keep either section's transport; once
// answered, the connection tags the section the answer tagged (RFC 8843
// 7.2.1) and gives its candidates on that one only.
TEST(PeerConnectionBundle, ALaterOfferTagsTheSectionTheAnswerTagged) {
  struct Row {
    const char* name;
    std::optional<std::vector<std::string>> bundle;  // the answer's group; m-line order otherwise
    std::set<std::string> rejected;
    std::string tagged_mid;  // of the later offers
  };
  const Row rows[] = {
      {"the answer tags video, as Chromium does", std::nullopt, {}, "0"},
      {"the answer keeps our tag", std::vector<std::string>{"1", "0"}, {}, "1"},
      {"the answer rejects video", std::nullopt, {"0"}, "1"},
      {"the answer's group leads with a section it rejects", std::vector<std::string>{"0", "1"}, {"0"}, "1"},
  };
  using Trickled = std::vector<std::pair<std::string, std::string>>;  // candidate, mid
  const auto record = [](Trickled& trickled, bool& gathered) {
    return [&trickled, &gathered](std::optional<ice::IceCandidateInit> c) {
      if (!c) {
        gathered = true;
        return;
      }
      // Mid 0 is the video line at index 0 and mid 1 the audio line at index 1.
      EXPECT_EQ(c->sdp_mline_index, c->sdp_mid == "0" ? 0 : 1);
      trickled.emplace_back(c->candidate, c->sdp_mid.value_or(""));
    };
  };
  const auto has_candidates = [](const std::string& section) {
    return section.find("\r\na=candidate:") != std::string::npos &&
           section.find("\r\na=end-of-candidates\r\n") != std::string::npos;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The tagged mid decides the expected group order and which section must carry the candidates.
    const bool video_tagged = row.tagged_mid == "0";
    const std::string group = video_tagged ? "a=group:BUNDLE 0 1\r\n" : "a=group:BUNDLE 1 0\r\n";
    const char* tagged = video_tagged ? "m=video" : "m=audio";
    const char* other = video_tagged ? "m=audio" : "m=video";
    boost::asio::io_context io;
    test::AnswerOptions options;
    options.bundle = row.bundle;
    options.rejected = row.rejected;

    // Gathered before the answer: on both sections.
    Host host(io);
    auto viewer = TestViewer::make(io);
    Trickled trickled;
    bool gathered = false;
    host.pc->on_ice_candidate(record(trickled, gathered));
    auto first = host.pc->create_offer();
    ASSERT_TRUE(first);
    ASSERT_TRUE(host.pc->set_local_description(*first));
    ASSERT_TRUE(run_until(io, [&] { return gathered; }));
    ASSERT_FALSE(trickled.empty());
    // Each candidate comes twice in a row, first for mid 0 and then for mid 1.
    ASSERT_EQ(trickled.size() % 2, 0U);
    for (std::size_t i = 0; i < trickled.size(); i += 2) {
      EXPECT_EQ(trickled[i].first, trickled[i + 1].first);
      EXPECT_EQ(trickled[i].second, "0");
      EXPECT_EQ(trickled[i + 1].second, "1");
    }
    const auto local = host.pc->local_description();
    ASSERT_TRUE(local);
    // Before any answer the offer tags audio, listing mid 1 first.
    EXPECT_NE(local->sdp.find("a=group:BUNDLE 1 0\r\n"), std::string::npos);
    EXPECT_TRUE(has_candidates(media_section(local->sdp, "m=video")));
    EXPECT_TRUE(has_candidates(media_section(local->sdp, "m=audio")));

    auto answered = host.pc->set_remote_description({SdpType::Answer, viewer->answer(local->sdp, options)});
    ASSERT_TRUE(answered) << answered.error().message();
    // Twice: the tag holds across the later offers' own answers.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      auto later = host.pc->create_offer();
      ASSERT_TRUE(later);
      // Later offers list the tagged mid first in the group.
      EXPECT_NE(later->sdp.find(group), std::string::npos);
      EXPECT_TRUE(has_candidates(media_section(later->sdp, tagged)));
      EXPECT_EQ(media_section(later->sdp, other).find("a=candidate:"), std::string::npos);
      EXPECT_EQ(media_section(later->sdp, other).find("a=end-of-candidates"), std::string::npos);
      ASSERT_TRUE(host.pc->set_local_description(*later));
      ASSERT_TRUE(host.pc->set_remote_description({SdpType::Answer, viewer->answer(later->sdp, options)}));
    }

    // Gathered after the answer: on the section it tagged only.
    Host early(io);
    auto early_viewer = TestViewer::make(io);
    Trickled late_trickled;
    bool late_gathered = false;
    early.pc->on_ice_candidate(record(late_trickled, late_gathered));
    auto offer = early.pc->create_offer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(early.pc->set_local_description(*offer));
    ASSERT_TRUE(early.pc->set_remote_description({SdpType::Answer, early_viewer->answer(offer->sdp, options)}));
    ASSERT_TRUE(run_until(io, [&] { return late_gathered; }));
    ASSERT_FALSE(late_trickled.empty());
    // Every candidate is trickled on the tagged mid alone.
    for (const auto& [candidate, mid] : late_trickled) EXPECT_EQ(mid, row.tagged_mid) << candidate;
  }
}

TEST_F(PeerConnectionTest, StatsNameCandidatesPairsAndStreams) {
  connect();
  write_media(2, 3);
  // Nine packets: two video frames of three packets, plus three audio frames.
  ASSERT_TRUE(run_until(io, [&] { return viewer->received.size() >= 9; }));
  const auto report = host.pc->get_stats();
  const auto locals = report.all<LocalCandidateStats>();
  const auto remotes = report.all<RemoteCandidateStats>();
  ASSERT_FALSE(locals.empty());
  ASSERT_FALSE(remotes.empty());
  EXPECT_EQ(locals[0].type, ice::CandidateType::Host);
  EXPECT_EQ(locals[0].address, "127.0.0.1");
  auto has_id = [](const auto& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.id == id; });
  };
  const auto pairs = report.all<CandidatePairStats>();
  const auto selected = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.selected; });
  ASSERT_NE(selected, pairs.end());
  EXPECT_TRUE(has_id(locals, selected->local_candidate_id));
  EXPECT_TRUE(has_id(remotes, selected->remote_candidate_id));
  EXPECT_EQ(selected->state, ice::PairState::Succeeded);
  EXPECT_TRUE(selected->nominated);
  EXPECT_GE(selected->packets_sent, 9u);
  // Two frames' payloads alone come to 6010 bytes, so the pair must have sent more than 6000.
  EXPECT_GT(selected->bytes_sent, 6000u);
  const auto streams = report.all<OutboundRtpStats>();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].kind, "video");
  EXPECT_EQ(streams[0].packets_sent, 6u);
  // Each frame's 2999 bytes after the NAL header, plus 2 bytes of FU-A headers in each of its 3
  // packets: 2 × 3005 = 6010.
  EXPECT_EQ(streams[0].bytes_sent, 2u * (2999 + 3 * 2));  // the NAL bodies and the FU-A headers
  EXPECT_EQ(streams[1].kind, "audio");
  EXPECT_EQ(streams[1].packets_sent, 3u);
  // Three 80-byte frames: 240 bytes.
  EXPECT_EQ(streams[1].bytes_sent, 240u);
}

TEST_F(PeerConnectionTest, RawRtpTrackPacketsGoOutWithTheConnectionsTypeAndSsrc) {
  // Added before connect, so the offer carries a third section for this track.
  auto raw = *RtpTrack::create({"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}}, "video2",
                               "velto");
  auto raw_sender = *host.pc->add_track(raw);
  connect();
  std::vector<std::byte> packet;
  const std::vector<std::byte> payload(100, std::byte{0x41});
  const std::span<const std::byte> pieces[1] = {payload};
  // Payload type 0 and SSRC 0 are replaced by the connection's; the marker, the sequence number
  // 65535 and the timestamp 9000 are kept.
  rtp::write_rtp(
      {.marker = true, .payload_type = 0, .sequence_number = 65535, .timestamp = 9000, .ssrc = 0, .csrcs = {}}, {},
      pieces, packet);
  ASSERT_TRUE(raw->write_rtp(packet));
  ASSERT_TRUE(run_until(io, [&] { return !viewer->of_ssrc(raw_sender->ssrc()).empty(); }));
  const auto got = viewer->of_ssrc(raw_sender->ssrc()).front();
  EXPECT_EQ(got.header.payload_type, *raw_sender->payload_type());
  EXPECT_EQ(got.header.sequence_number, 65535);
  EXPECT_EQ(got.header.timestamp, 9000u);
  EXPECT_TRUE(got.header.marker);
  EXPECT_TRUE(got.transport_sequence);
  // Its own section's mid, after the transport-wide number.
  ASSERT_EQ(got.extension_block.size(), 12u);
  EXPECT_EQ(got.extension_block[7], std::byte{0x10});
  EXPECT_EQ(got.extension_block[8], std::byte{'2'});
  EXPECT_EQ(got.payload, payload);
  // Five bytes are fewer than the 12-byte fixed RTP header, so the write is refused.
  EXPECT_FALSE(raw->write_rtp(std::vector<std::byte>(5, std::byte{0x80})));  // no RTP packet
}

}  // namespace
}  // namespace velto::webrtc
