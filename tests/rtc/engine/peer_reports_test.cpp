// What a viewer's connection reports to the run loop: hints from RTCP, the
// drop policy of the bounded channels, candidate normalisation and the
// statistics texts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "rtc/engine/peer_reports.hpp"
#include "tests/support/log_capture.hpp"

namespace velto::rtc::engine {
namespace {

namespace rtcp = webrtc::rtcp;

// One report block per given loss fraction; an empty list gives a report with no blocks.
rtcp::ReceiverReport report(std::vector<std::uint8_t> fractions) {
  rtcp::ReceiverReport rr;
  for (auto f : fractions) {
    rtcp::ReportBlock block;
    block.fraction_lost = f;
    rr.blocks.push_back(block);
  }
  return rr;
}

// One hint as text: "remb 300000", "loss 40", "key".
std::vector<std::string> texts(const std::vector<PeerHint>& hints) {
  std::vector<std::string> out;
  for (const auto& h : hints) {
    // Every hint must carry the peer id passed to `hints_of`.
    EXPECT_EQ(h.peer_id, "v1");
    if (const auto* remb = std::get_if<PeerHint::Remb>(&h.hint)) out.push_back(fmt::format("remb {}", remb->bitrate));
    if (const auto* loss = std::get_if<PeerHint::Loss>(&h.hint)) out.push_back(fmt::format("loss {}", loss->fraction));
    if (std::holds_alternative<PeerHint::KeyFrame>(h.hint)) out.push_back("key");
  }
  return out;
}

TEST(PeerHints, FollowThePacketsOfOneBatch) {
  struct Case {
    const char* name;
    std::vector<rtcp::RtcpMessage> batch;
    std::vector<std::string> hints;
  };
  rtcp::Remb remb;
  remb.bitrate = 300000;
  const std::vector<Case> cases = {
      {"ReportThenPli", {report({12, 40}), rtcp::Pli{}}, {"loss 40", "key"}},
      {"ReportWithoutBlocks", {report({})}, {"loss 0"}},
      {"FirAlone", {rtcp::Fir{}}, {}},
      {"RembAndOthersIgnored", {rtcp::SenderReport{}, remb, rtcp::GenericNack{}, rtcp::Sdes{}}, {"remb 300000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(hints_of("v1", c.batch)), c.hints) << c.name;
}

TEST(PeerHints, AFullChannelLogsTheFirstAndEvery128thDrop) {
  velto::test::LogCapture captured;
  base::log::DropCounter counter;
  // With capacity 1 the first offer fills the channel, so all 129 that follow are dropped.
  auto [tx, rx] = base::make_channel<PeerHint>(1);
  offer(tx, PeerHint{"v1", PeerHint::KeyFrame{}}, counter, "rtcp");
  for (int i = 0; i < 129; ++i) offer(tx, PeerHint{"v1", PeerHint::KeyFrame{}}, counter, "rtcp");
  EXPECT_EQ(counter.total(), 129u);
  // Warnings appear only at drop totals 1 and 129, the first drop and 128 after it.
  EXPECT_EQ(captured.count("ctl full, dropped rtcp hint"), 2u);
  EXPECT_TRUE(captured.contains("ctl full, dropped rtcp hint (total=1)"));
  EXPECT_TRUE(captured.contains("ctl full, dropped rtcp hint (total=129)"));
  // A closed channel drops the same way.
  auto [closed_tx, closed_rx] = base::make_channel<PeerStateHint>(4);
  // Closing the receiver makes the offer fail just as a full channel does, with the same "ctl
  // full" text.
  closed_rx.close();
  base::log::DropCounter state_counter;
  // The label argument is the word that names the hint in the warning.
  offer(closed_tx, PeerStateHint{"v1", 2}, state_counter, "state");
  EXPECT_TRUE(captured.contains("ctl full, dropped state hint (total=1)"));
}

TEST(PeerHints, StatesAndCandidatesReachTheLoop) {
  auto [state_tx, state_rx] = base::make_channel<PeerStateHint>(8);
  auto on_state = on_peer_state_change("v1", state_tx);
  using S = webrtc::PeerConnectionState;
  // Each state change sends one hint carrying that state's code, in the order the changes happen.
  for (auto s : {S::New, S::Connecting, S::Connected, S::Failed, S::Closed}) on_state(s);
  std::vector<int> codes;
  while (auto hint = state_rx.try_recv()) codes.push_back(hint->state);
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 4, 5}));

  auto [ice_tx, ice_rx] = base::make_channel<LocalCandidate>(8);
  auto buffer = std::make_shared<CandidateBuffer>();
  auto on_candidate = on_local_candidate("v1", ice_tx, buffer);
  // The candidate arrives with no media id and no line index; both are filled in as "0" and 0
  // before it is sent.
  on_candidate(webrtc::ice::IceCandidateInit{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", std::nullopt,
                                             std::nullopt, std::nullopt});
  on_candidate(std::nullopt);  // the end of gathering sends nothing
  auto sent = ice_rx.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->candidate.sdp_mid, "0");
  EXPECT_EQ(sent->candidate.sdp_mline_index, 0);
  EXPECT_FALSE(ice_rx.try_recv());
  // The buffer holds the same normalized candidate that was sent.
  ASSERT_EQ(buffer->copy().size(), 1u);
  EXPECT_EQ(buffer->copy()[0], sent->candidate);
  // An empty media id counts as absent; a given one stays.
  EXPECT_EQ(normalize_candidate({"c", "", 3, "u"}).sdp_mid, "0");
  EXPECT_EQ(normalize_candidate({"c", "1", 3, "u"}), (webrtc::ice::IceCandidateInit{"c", "1", 3, "u"}));
}

TEST(PeerStats, CandidateTypesAreCountedBySelectedPair) {
  // The two entries with 1 count as h2, the 4 as r1, and the 0 in none of the four counters.
  EXPECT_EQ(candidate_type_summary({{"a", 1}, {"b", 1}, {"c", 4}, {"d", 0}}), "h2s0p0r1");
  EXPECT_EQ(candidate_type_summary({}), "h0s0p0r0");
}

webrtc::LocalCandidateStats local(std::string id, webrtc::ice::CandidateType type) {
  webrtc::LocalCandidateStats c;
  c.id = std::move(id);
  c.type = type;
  return c;
}
webrtc::RemoteCandidateStats remote(std::string id, webrtc::ice::CandidateType type) {
  webrtc::RemoteCandidateStats c;
  c.id = std::move(id);
  c.type = type;
  return c;
}
// Builds a pair stats entry naming its two candidates by id, with its state, nomination flag and
// sent packet and byte counts.
webrtc::CandidatePairStats pair(std::string l, std::string r, webrtc::ice::PairState state, bool nominated,
                                std::uint32_t packets, std::uint64_t bytes) {
  webrtc::CandidatePairStats p;
  p.local_candidate_id = std::move(l);
  p.remote_candidate_id = std::move(r);
  p.state = state;
  p.nominated = nominated;
  p.packets_sent = packets;
  p.bytes_sent = bytes;
  return p;
}

TEST(PeerStats, PairSummaryNamesTheNominatedPair) {
  using T = webrtc::ice::CandidateType;
  using P = webrtc::ice::PairState;
  webrtc::OutboundRtpStats video;
  video.kind = "video";
  video.packets_sent = 120;
  video.bytes_sent = 150000;
  webrtc::OutboundRtpStats audio;
  audio.kind = "audio";
  audio.packets_sent = 7;
  webrtc::StatsReport report;
  // L1/R1 are host, L2 is server-reflexive and R2 is peer-reflexive, which gives local h1s1 and
  // remote h1p1; the nominated pair wins over the busier in-progress one, 130 packets against 500.
  report.entries = {local("L1", T::Host),
                    local("L2", T::ServerReflexive),
                    remote("R1", T::Host),
                    remote("R2", T::PeerReflexive),
                    pair("L2", "R1", P::InProgress, false, 500, 9),
                    pair("L1", "R2", P::Succeeded, true, 130, 160000),
                    video,
                    audio};
  // Only the video outbound entry feeds `video=`; the audio entry's packets do not appear.
  EXPECT_EQ(pair_summary(report),
            "local=h1s1p0r0 remote=h1s0p1r0 succeeded+nom host/prflx ice_pkts=130 ice_b=160000 pairs=2 "
            "video=120p/150000b");

  // No nominated pair: the busiest, the first of equals; unknown ids.
  report.entries = {pair("L9", "R9", P::InProgress, false, 5, 50), pair("L1", "R1", P::Waiting, false, 5, 60)};
  // Both pairs sent 5 packets, so the first listed is used; its ids match no candidate, so both
  // types read Unspecified and the bytes are its 50.
  EXPECT_EQ(
      pair_summary(report),
      "local=h0s0p0r0 remote=h0s0p0r0 inprogress Unspecified/Unspecified ice_pkts=5 ice_b=50 pairs=2 video=0p/0b");
  // With no pairs at all, `pair=none` replaces the state, types and ICE counts.
  EXPECT_EQ(pair_summary({}), "local=h0s0p0r0 remote=h0s0p0r0 pair=none pairs=0 video=0p/0b");
}

}  // namespace
}  // namespace velto::rtc::engine
