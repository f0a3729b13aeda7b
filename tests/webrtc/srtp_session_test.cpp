/*
 * Runs SrtpSession end to end for both profiles, through two sessions whose master keys mirror
 * each other, so that what one side protects the other can unprotect. The profile tests cover the
 * round trips of RTP and RTCP, the tag and trailer sizes, deterministic resends, the replay
 * windows on both the sending and the receiving side, and authentication failures. A failed
 * authentication must leave no trace in stream state. The remaining tests pin down exact error
 * kinds and messages for malformed input, bad key lengths and the key-free debug form. Packets
 * come from the shared helpers in srtp_test_packets.hpp.
 */
#include "webrtc/srtp/srtp_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "tests/webrtc/srtp_test_packets.hpp"

namespace velto::webrtc::srtp {
namespace {

using ::testing::HasSubstr;
using namespace test;

// The two ends of one call. The host's local keys are the viewer's remote keys, and the other way
// round.
struct Sessions {
  std::unique_ptr<SrtpSession> host;    // what we run
  std::unique_ptr<SrtpSession> viewer;  // the peer, with the keys mirrored
};

// Draws a fresh master key plus salt for each direction, sized for the profile, and hands the same
// two byte strings to both sessions in swapped order.
Sessions make_sessions(SrtpProfile profile) {
  const auto length = srtp_master_key_length(profile) + srtp_master_salt_length(profile);
  const auto ours = random_bytes(length);
  const auto theirs = random_bytes(length);
  auto host = SrtpSession::create(SrtpKeys(profile, ours, theirs));
  auto viewer = SrtpSession::create(SrtpKeys(profile, theirs, ours));
  EXPECT_TRUE(host && viewer);
  return {std::move(*host), std::move(*viewer)};
}

class SrtpProfileTest : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpProfileTest, RtpRoundTripsWithTheProfilesTag) {
  auto [host, viewer] = make_sessions(GetParam());
  // The tag is 16 bytes under AEAD_AES_128_GCM and 10 under AES128_CM_SHA1_80.
  const auto tag = GetParam() == SrtpProfile::AeadAes128Gcm ? 16u : 10u;
  EXPECT_EQ(host->rtp_overhead(), tag);
  // The RTCP trailer is the tag plus the 4-byte word that carries the E flag and the SRTCP index.
  EXPECT_EQ(host->rtcp_overhead(), tag + 4);
  // 12 header bytes plus 1188 payload bytes.
  const auto plain = rtp_packet(7, 1188);  // 1200 bytes in all
  auto wire = protect_rtp(*host, plain);
  ASSERT_EQ(wire.size(), plain.size() + tag);
  // The header stays readable, the payload does not.
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, wire.begin()));
  EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), wire.begin() + 12));
  // Unprotects in place and returns the plain size; resizing drops the tag.
  auto size = viewer->unprotect_rtp(wire);
  ASSERT_TRUE(size) << size.error().message();
  wire.resize(*size);
  EXPECT_EQ(wire, plain);
}

TEST_P(SrtpProfileTest, RtcpRoundTripsBothWays) {
  auto [host, viewer] = make_sessions(GetParam());
  // Runs once in each direction, so both sessions' sending and receiving keys are exercised.
  for (auto* from : {host.get(), viewer.get()}) {
    auto* to = from == host.get() ? viewer.get() : host.get();
    const auto plain = rtcp_sender_report();
    auto wire = plain;
    // protect_rtcp writes the trailer behind the plain bytes, so the buffer needs spare room
    // beyond the size it is told.
    wire.resize(plain.size() + SrtpSession::kMaxRtcpOverhead);
    auto size = from->protect_rtcp(wire, plain.size());
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, plain.size() + from->rtcp_overhead());
    wire.resize(*size);
    auto back = to->unprotect_rtcp(wire);
    ASSERT_TRUE(back) << back.error().message();
    wire.resize(*back);
    EXPECT_EQ(wire, plain);
  }
}

// The keystream and tag depend only on the keys and the packet's index, so protecting the same
// packet again gives the same bytes, even after packet 101 has moved the highest index. The
// receiver still takes only the first copy.
TEST_P(SrtpProfileTest, ResendOfTheSamePacketIsProtectedAgainAndDroppedAsReplay) {
  auto [host, viewer] = make_sessions(GetParam());
  const auto plain = rtp_packet(100, 500);
  const auto first = protect_rtp(*host, plain);
  protect_rtp(*host, rtp_packet(101, 500));
  const auto again = protect_rtp(*host, plain);  // a NACKed resend
  EXPECT_EQ(again, first);

  auto copy = first;
  ASSERT_TRUE(viewer->unprotect_rtp(copy));
  copy = again;
  auto replay = viewer->unprotect_rtp(copy);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind(), SrtpError::Kind::Replay);
  EXPECT_THAT(replay.error().message(), HasSubstr("srtp: unprotect rtp: replayed packet"));
}

TEST_P(SrtpProfileTest, ReorderedPacketsWithinTheWindowAreAccepted) {
  auto [host, viewer] = make_sessions(GetParam());
  std::vector<std::vector<std::byte>> wire;
  // 636 packets before the wrap and 500 after. The later ones need roll-over counter 1, which the
  // receiver works out from the first packet.
  for (std::uint16_t sequence = 64900; sequence != 500; ++sequence) {  // across the wrap: 1136 packets
    wire.push_back(protect_rtp(*host, rtp_packet(sequence, 40)));
  }
  // The first packet tells the receiver where the stream starts (its index
  // has no roll-over yet); then the newest, then older ones back to the edge
  // of the window.
  ASSERT_TRUE(viewer->unprotect_rtp(wire.front()));
  // Takes the newest 1024 packets, newest first. The oldest of them, wire[112], is 1023 behind the
  // newest and sits right at the window's edge.
  for (std::size_t i = 0; i < SrtpSession::kReplayWindow; ++i) {
    auto& packet = wire[wire.size() - 1 - i];
    auto size = viewer->unprotect_rtp(packet);
    ASSERT_TRUE(size) << i << ": " << size.error().message();
  }
  // wire[1] was never unprotected, but it is 1134 behind the newest, so it is refused as a replay
  // anyway.
  auto too_old = viewer->unprotect_rtp(wire[1]);
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().kind(), SrtpError::Kind::Replay);
}

TEST_P(SrtpProfileTest, TamperedOrForeignPacketsFailAuthentication) {
  auto [host, viewer] = make_sessions(GetParam());
  auto [other, unused] = make_sessions(GetParam());
  const auto plain = rtp_packet(1, 200);
  struct Case {
    const char* name;
    std::vector<std::byte> wire;
  };
  auto flipped = protect_rtp(*host, plain);
  // Byte 50 lies in the encrypted payload, past the 12-byte header.
  flipped[50] ^= std::byte{1};
  auto header_flipped = protect_rtp(*host, rtp_packet(2, 200));
  header_flipped[1] ^= std::byte{1};  // payload type: authenticated, not encrypted
  auto tag_flipped = protect_rtp(*host, rtp_packet(3, 200));
  tag_flipped.back() ^= std::byte{0x80};
  // All four must fail the same way: a change in any covered byte, or a packet under foreign keys,
  // is an authentication failure.
  const Case cases[] = {
      {"payload", flipped},
      {"header", header_flipped},
      {"tag", tag_flipped},
      {"other keys", protect_rtp(*other, rtp_packet(4, 200))},
  };
  // A copy per case, because the cases are const and unprotect_rtp works in place.
  for (auto item : cases) {
    SCOPED_TRACE(item.name);
    auto result = viewer->unprotect_rtp(item.wire);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SrtpError::Kind::Auth);
    EXPECT_EQ(result.error().message(), "srtp: unprotect rtp: authentication failed (7)");
  }
  // RTCP likewise.
  auto rtcp = rtcp_sender_report();
  const auto rtcp_size = rtcp.size();
  rtcp.resize(rtcp_size + SrtpSession::kMaxRtcpOverhead);
  auto size = viewer->protect_rtcp(rtcp, rtcp_size);
  ASSERT_TRUE(size);
  rtcp.resize(*size);
  // Byte 10 lies past the 8-byte header and SSRC, in the sender report's encrypted part.
  rtcp[10] ^= std::byte{4};
  auto result = host->unprotect_rtcp(rtcp);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SrtpError::Kind::Auth);
}

TEST_P(SrtpProfileTest, PacketsAtAnOddAddressWork) {
  auto [host, viewer] = make_sessions(GetParam());
  const auto plain = rtp_packet(9, 300);
  // Starting one byte into the storage leaves the packet at an odd address. Both calls work in
  // place on that misaligned span.
  std::vector<std::byte> storage(1 + plain.size() + SrtpSession::kMaxRtpOverhead);
  std::memcpy(storage.data() + 1, plain.data(), plain.size());
  const std::span<std::byte> buffer(storage.data() + 1, storage.size() - 1);
  auto size = host->protect_rtp(buffer, plain.size());
  ASSERT_TRUE(size) << size.error().message();
  auto back = viewer->unprotect_rtp(buffer.first(*size));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
}

TEST_P(SrtpProfileTest, SrtcpReplaysAndTamperedTrailersAreRefused) {
  auto [host, viewer] = make_sessions(GetParam());
  std::vector<std::vector<std::byte>> wire;
  // 1100 reports from one sender, with SRTCP indices rising from the first.
  for (int i = 0; i < 1100; ++i) wire.push_back(protect_rtcp(*viewer, rtcp_sender_report(0x55667788)));
  // Finds the index word: last under GCM, before the 10-byte tag under AES-CM.
  const auto word_at = [&](const std::vector<std::byte>& packet) {
    // Behind the tag under GCM, in front of the 10-byte tag under AES-CM.
    return GetParam() == SrtpProfile::AeadAes128Gcm ? packet.size() - 4 : packet.size() - 14;
  };
  auto e_cleared = wire[5];
  // Clears the E flag, the word's top bit. Authentication must fail, so the flag is covered by the
  // tag.
  e_cleared[word_at(e_cleared)] &= std::byte{0x7f};
  auto index_moved = wire[5];
  // Flips the lowest bit of the SRTCP index, which is also covered by the tag.
  index_moved[word_at(index_moved) + 3] ^= std::byte{1};
  for (auto* tampered : {&e_cleared, &index_moved}) {
    auto result = host->unprotect_rtcp(*tampered);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "srtp: unprotect rtcp: authentication failed (7)");
  }

  // Accepting 1099 makes the window reach back to index 76.
  for (auto* packet : {&wire[0], &wire[1], &wire[600], &wire[1099]}) {
    auto copy = *packet;
    ASSERT_TRUE(host->unprotect_rtcp(copy));
  }
  struct Case {
    const char* name;
    std::vector<std::byte> packet;
    const char* message;
  };
  // "Too old" wins over "seen": wire[1] is refused for its age, just like the unseen wire[2].
  const Case cases[] = {
      {"again", wire[1099], "srtp: unprotect rtcp: replayed packet (9)"},
      {"within the window, seen", wire[600], "srtp: unprotect rtcp: replayed packet (9)"},
      {"beyond the window, seen", wire[1], "srtp: unprotect rtcp: packet too old for the replay window (10)"},
      {"beyond the window, unseen", wire[2], "srtp: unprotect rtcp: packet too old for the replay window (10)"},
  };
  for (auto item : cases) {
    SCOPED_TRACE(item.name);
    auto result = host->unprotect_rtcp(item.packet);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SrtpError::Kind::Replay);
    EXPECT_EQ(result.error().message(), item.message);
  }
  auto unseen = wire[100];  // 999 behind the newest: still within the window
  EXPECT_TRUE(host->unprotect_rtcp(unseen));
}

// The forged index would be the new highest: 40000 from 10, or 5000 from 0. Both real packets must
// then still pass.
TEST_P(SrtpProfileTest, ForgedPacketsLeaveNoTraceInTheStreams) {
  // Were a forged packet's index taken before its tag was checked, the real
  // packets after it would be read with the wrong roll-over counter, or be
  // too old for the window.
  auto [host, viewer] = make_sessions(GetParam());
  const auto rtp = protect_rtp(*viewer, rtp_packet(10, 200));
  auto forged_rtp = rtp;
  // 0x9c40 is 40000.
  forged_rtp[2] = std::byte{0x9c};  // sequence number 40000 from 10
  forged_rtp[3] = std::byte{0x40};
  const auto rtcp = protect_rtcp(*viewer, rtcp_sender_report(0x55667788));
  auto forged_rtcp = rtcp;
  const auto word = GetParam() == SrtpProfile::AeadAes128Gcm ? forged_rtcp.size() - 4 : forged_rtcp.size() - 14;
  // 0x1388 is 5000.
  forged_rtcp[word + 2] = std::byte{0x13};  // SRTCP index 5000 from 0
  forged_rtcp[word + 3] = std::byte{0x88};

  auto rtp_forgery = host->unprotect_rtp(forged_rtp);
  ASSERT_FALSE(rtp_forgery);
  EXPECT_EQ(rtp_forgery.error().kind(), SrtpError::Kind::Auth);
  auto rtcp_forgery = host->unprotect_rtcp(forged_rtcp);
  ASSERT_FALSE(rtcp_forgery);
  EXPECT_EQ(rtcp_forgery.error().kind(), SrtpError::Kind::Auth);

  auto real_rtp = rtp;
  auto rtp_size = host->unprotect_rtp(real_rtp);
  EXPECT_TRUE(rtp_size) << rtp_size.error().message();
  auto real_rtcp = rtcp;
  auto rtcp_size = host->unprotect_rtcp(real_rtcp);
  EXPECT_TRUE(rtcp_size) << rtcp_size.error().message();
}

// The sender keeps a replay window of its own over the indices it has protected.
TEST_P(SrtpProfileTest, AResendBeyondTheWindowIsRefused) {
  auto [host, viewer] = make_sessions(GetParam());
  const auto first = rtp_packet(0, 100);
  protect_rtp(*host, first);
  // Protects 0 through 1024, so the highest index is 1024 and 0 falls just outside the window.
  for (std::uint16_t sequence = 1; sequence <= SrtpSession::kReplayWindow; ++sequence) {
    protect_rtp(*host, rtp_packet(sequence, 100));
  }
  // Sequence number 0 is now 1024 behind: whether it went out before cannot
  // be told, and protecting it again might reuse its index with other bytes.
  auto buffer = first;
  buffer.resize(first.size() + SrtpSession::kMaxRtpOverhead);
  auto resend = host->protect_rtp(buffer, first.size());
  ASSERT_FALSE(resend);
  EXPECT_EQ(resend.error().kind(), SrtpError::Kind::Replay);
  EXPECT_EQ(resend.error().message(), "srtp: protect rtp: packet too old for the replay window (10)");
  // One within the window still goes out.
  buffer = rtp_packet(1, 100);
  buffer.resize(buffer.size() + SrtpSession::kMaxRtpOverhead);
  EXPECT_TRUE(host->protect_rtp(buffer, 112));
}

// Runs every profile test under both profiles, named gcm and sha1_80.
INSTANTIATE_TEST_SUITE_P(Profiles, SrtpProfileTest,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80),
                         [](const auto& info) {
                           return info.param == SrtpProfile::AeadAes128Gcm ? std::string("gcm")
                                                                           : std::string("sha1_80");
                         });

// Every call is made as the table is built, all on the same `plain`. The final check shows that
// none of the refused calls wrote to it.
TEST(SrtpSession, BadInputIsRefusedWithoutTouchingTheBuffer) {
  auto [host, viewer] = make_sessions(SrtpProfile::AeadAes128Gcm);
  auto plain = rtp_packet(1, 100);
  const auto before = plain;
  struct Case {
    const char* name;
    std::expected<std::size_t, SrtpError> result;
    SrtpError::Kind kind;
    const char* message;
  };
  std::vector<std::byte> tiny(11);
  // Room for the trailer, so only the 7-byte size is at fault: it is under the 8-byte RTCP header.
  std::vector<std::byte> tiny_rtcp(7 + 20);
  // `plain` is 112 bytes with no spare room. The RTCP case asks for 102 + 20 bytes, and the
  // 20-byte trailer is the GCM tag plus the index word. The short packets are each one byte under
  // the minimum: 12 for an RTP header, 28 for a header plus tag (SRTP), and 28 for a header plus
  // trailer (SRTCP).
  const Case cases[] = {
      {"no room for the tag", host->protect_rtp(plain, plain.size()), SrtpError::Kind::NoRoom,
       "srtp: protect rtp: no room for the 16-byte tag"},
      {"no room for the rtcp trailer", host->protect_rtcp(plain, plain.size() - 10), SrtpError::Kind::NoRoom,
       "srtp: protect rtcp: no room for the 20-byte trailer"},
      {"size beyond the buffer", host->protect_rtp(plain, plain.size() + 1), SrtpError::Kind::BadPacket,
       "srtp: protect rtp: 113 bytes is no RTP packet"},
      {"short rtp", host->protect_rtp(tiny, 11), SrtpError::Kind::BadPacket,
       "srtp: protect rtp: 11 bytes is no RTP packet"},
      {"short rtcp", host->protect_rtcp(tiny_rtcp, 7), SrtpError::Kind::BadPacket,
       "srtp: protect rtcp: 7 bytes is no RTCP packet"},
      {"short srtp", viewer->unprotect_rtp(std::span(plain).first(27)), SrtpError::Kind::BadPacket,
       "srtp: unprotect rtp: 27 bytes is no SRTP packet"},
      {"short srtcp", viewer->unprotect_rtcp(std::span(plain).first(27)), SrtpError::Kind::BadPacket,
       "srtp: unprotect rtcp: 27 bytes is no SRTCP packet"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    ASSERT_FALSE(item.result);
    EXPECT_EQ(item.result.error().kind(), item.kind);
    EXPECT_EQ(item.result.error().message(), item.message);
  }
  EXPECT_EQ(plain, before);
}

TEST(SrtpSession, HeadersThatDoNotFitTheirPacketAreRefused) {
  // AES-CM, so that the tag is 10 bytes, which the last case relies on.
  auto [host, viewer] = make_sessions(SrtpProfile::Aes128CmSha1_80);
  // Fifteen CSRCs announced, two there.
  auto csrcs = rtp_packet({.sequence = 1, .payload = 0, .csrcs = 2});
  // The count bits go from 2 to 15: a 72-byte header in a 20-byte packet.
  csrcs[0] |= std::byte{0x0f};
  // An extension of 200 words announced, 1 there.
  auto extension = rtp_packet({.sequence = 2, .payload = 20, .extension_words = 1});
  // Byte 15 is the low byte of the extension's length, which follows the 12-byte header and the
  // 0xBEDE head.
  extension[15] = std::byte{200};
  // A header that fits the packet, but runs into the tag behind it.
  auto into_tag = rtp_packet({.sequence = 3, .payload = 6, .csrcs = 1});
  into_tag.resize(into_tag.size() + 10);
  // One CSRC becomes three. The 24-byte header fits the 32 bytes but not the 22 in front of the
  // tag.
  into_tag[0] |= std::byte{0x03};  // three CSRCs: a 24-byte header, and the last 10 of 32 bytes are the tag
  struct Case {
    const char* name;
    std::expected<std::size_t, SrtpError> result;
    const char* message;
  };
  // Copies the packet and pads it, so the protect cases fail on the header and not for lack of
  // room.
  auto room = [](std::vector<std::byte> packet) {
    packet.resize(packet.size() + SrtpSession::kMaxRtpOverhead);
    return packet;
  };
  auto csrcs_room = room(csrcs);
  auto extension_room = room(extension);
  // The csrcs packet is unprotected in its padded form and the extension packet without padding,
  // so the refusal holds at both sizes.
  const Case cases[] = {
      {"protect, csrcs", host->protect_rtp(csrcs_room, csrcs.size()), "srtp: protect rtp: unsupported parameter (2)"},
      {"protect, extension", host->protect_rtp(extension_room, extension.size()),
       "srtp: protect rtp: unsupported parameter (2)"},
      {"unprotect, csrcs", viewer->unprotect_rtp(csrcs_room), "srtp: unprotect rtp: unsupported parameter (2)"},
      {"unprotect, extension", viewer->unprotect_rtp(extension), "srtp: unprotect rtp: unsupported parameter (2)"},
      {"unprotect, header into the tag", viewer->unprotect_rtp(into_tag), "srtp: unprotect rtp: malformed packet (21)"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    ASSERT_FALSE(item.result);
    EXPECT_EQ(item.result.error().kind(), SrtpError::Kind::BadPacket);
    EXPECT_EQ(item.result.error().message(), item.message);
  }
}

TEST(SrtpSession, GarbageNeverPassesUnprotect) {
  auto [host, viewer] = make_sessions(SrtpProfile::Aes128CmSha1_80);
  // 2000 random packets of 0 to 299 bytes.
  for (int i = 0; i < 2000; ++i) {
    auto packet = random_bytes(base::random_below(300));
    // Every other packet gets 0x80 as its first byte, as version-2 RTP has, so the refusal must
    // come from more than that byte.
    if (packet.size() > 1 && i % 2 == 0) packet[0] = std::byte{0x80};  // looks like RTP version 2
    // A separate copy for each call, because unprotect works in place and RTCP must see the same
    // random bytes.
    auto rtp = packet;
    EXPECT_FALSE(viewer->unprotect_rtp(rtp));
    EXPECT_FALSE(viewer->unprotect_rtcp(packet));
  }
}

TEST(SrtpSession, KeysOfTheWrongLengthAreRefused) {
  // Under GCM a master key plus salt is 28 bytes. The local 30 is checked first, so the message
  // names it.
  auto made = SrtpSession::create(SrtpKeys(SrtpProfile::AeadAes128Gcm, random_bytes(30), random_bytes(28)));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), SrtpError::Kind::Setup);
  EXPECT_EQ(made.error().message(),
            "srtp: create session: local master key is 30 bytes, SRTP_AEAD_AES_128_GCM needs 28");
}

TEST(SrtpKeys, DebugFormShowsNoKeyBytes) {
  // debug() gives the profile and the byte counts, never the bytes themselves.
  const SrtpKeys keys(SrtpProfile::Aes128CmSha1_80, random_bytes(30), random_bytes(30));
  EXPECT_EQ(keys.debug(), "SrtpKeys(SRTP_AES128_CM_SHA1_80, local=30 bytes, remote=30 bytes)");
}

}  // namespace
}  // namespace velto::webrtc::srtp
