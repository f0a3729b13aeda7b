// Our SRTP against libsrtp2, packet for packet: what we protect is what
// libsrtp protects, libsrtp reads ours and we read libsrtp's, and a receiver
// takes and refuses the same packets with the same codes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/wire.hpp"
#include "tests/support/libsrtp_oracle.hpp"
#include "tests/webrtc/srtp_test_packets.hpp"

namespace velto::webrtc::srtp {
namespace {

using ::testing::EndsWith;
using velto::test::LibSrtp;
using namespace test;

class SrtpOracle : public ::testing::TestWithParam<SrtpProfile> {
 protected:
  void SetUp() override {
    auto made = SrtpSession::create(SrtpKeys(GetParam(), ours_key_, theirs_key_));
    ASSERT_TRUE(made) << made.error().message();
    ours_ = std::move(*made);
    as_we_send_ = LibSrtp::create(GetParam(), ours_key_, LibSrtp::Side::Outbound);
    viewer_receives_ = LibSrtp::create(GetParam(), ours_key_, LibSrtp::Side::Inbound);
    viewer_sends_ = LibSrtp::create(GetParam(), theirs_key_, LibSrtp::Side::Outbound);
    as_we_receive_ = LibSrtp::create(GetParam(), theirs_key_, LibSrtp::Side::Inbound);
    ASSERT_TRUE(as_we_send_ && viewer_receives_ && viewer_sends_ && as_we_receive_);
  }

  std::size_t index_word_at(const std::vector<std::byte>& packet) const {
    return GetParam() == SrtpProfile::AeadAes128Gcm ? packet.size() - 4 : packet.size() - 14;
  }

  const std::vector<std::byte> ours_key_ = random_master(GetParam());
  const std::vector<std::byte> theirs_key_ = random_master(GetParam());
  std::unique_ptr<SrtpSession> ours_;
  std::unique_ptr<LibSrtp> as_we_send_;       // libsrtp under our sending key
  std::unique_ptr<LibSrtp> viewer_receives_;  // the viewer reading what we send
  std::unique_ptr<LibSrtp> viewer_sends_;     // the viewer's sender, under its key
  std::unique_ptr<LibSrtp> as_we_receive_;    // libsrtp reading what the viewer sends
};

// Packets of two SSRCs, with CSRCs, header extensions and sizes from none to
// a full video packet, from sequence number 64800 across the wrap (so the
// roll-over counter moves to 1 in the IV and in the authenticated bytes).
std::vector<std::vector<std::byte>> varied_rtp(int count) {
  std::vector<std::vector<std::byte>> packets;
  for (int i = 0; i < count; ++i) {
    packets.push_back(rtp_packet({.sequence = static_cast<std::uint16_t>(64800 + i),
                                  .payload = static_cast<std::size_t>(i * 37 % 1189),
                                  .ssrc = i % 3 == 0 ? 0xA1A2A3A4u : 0x11223344u,
                                  .csrcs = static_cast<std::uint8_t>(i % 5 == 0 ? 2 : 0),
                                  .extension_words = static_cast<std::uint16_t>(i % 7 == 0 ? 3 : 0)}));
  }
  return packets;
}

TEST_P(SrtpOracle, RtpIsLibsrtpsByteForByteAcrossTheWrap) {
  for (const auto& plain : varied_rtp(1500)) {
    SCOPED_TRACE(base::wire::u16(plain, 2));
    const auto wire = protect_rtp(*ours_, plain);
    auto theirs = plain;
    ASSERT_EQ(as_we_send_->protect_rtp(theirs), srtp_err_status_ok);
    ASSERT_EQ(wire, theirs);
    auto read = wire;
    ASSERT_EQ(viewer_receives_->unprotect_rtp(read), srtp_err_status_ok);
    ASSERT_EQ(read, plain);

    auto incoming = plain;
    ASSERT_EQ(viewer_sends_->protect_rtp(incoming), srtp_err_status_ok);
    auto size = ours_->unprotect_rtp(incoming);
    ASSERT_TRUE(size) << size.error().message();
    incoming.resize(*size);
    ASSERT_EQ(incoming, plain);
  }
}

TEST_P(SrtpOracle, SrtcpIndexGrowsAndEachSideReadsTheOther) {
  // Ours count from 0 (libsrtp's from 1), so the bytes differ by the index;
  // what each side reads back must be the plain packet.
  auto authenticated_only = LibSrtp::create(GetParam(), theirs_key_, LibSrtp::Side::Outbound, false);
  ASSERT_TRUE(authenticated_only);
  for (std::uint32_t i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const auto report = rtcp_sender_report(0x11223344, 4 * (i % 9));
    const auto wire = protect_rtcp(*ours_, report);
    ASSERT_EQ(wire.size(), report.size() + ours_->rtcp_overhead());
    EXPECT_EQ(base::wire::u32(wire, index_word_at(wire)), 0x80000000u | i);
    auto read = wire;
    ASSERT_EQ(viewer_receives_->unprotect_rtcp(read), srtp_err_status_ok);
    ASSERT_EQ(read, report);

    for (auto* sender : {viewer_sends_.get(), authenticated_only.get()}) {
      // Each sender its own SSRC: each counts its own index.
      const auto feedback = rtcp_sender_report(sender == viewer_sends_.get() ? 0x55667788 : 0x99AABBCC, 4 * (i % 4));
      auto incoming = feedback;
      ASSERT_EQ(sender->protect_rtcp(incoming), srtp_err_status_ok);
      const auto word = base::wire::u32(incoming, index_word_at(incoming));
      EXPECT_EQ(word & 0x7FFFFFFF, i + 1);
      EXPECT_EQ((word & 0x80000000) != 0, sender == viewer_sends_.get());
      auto size = ours_->unprotect_rtcp(incoming);
      ASSERT_TRUE(size) << size.error().message();
      incoming.resize(*size);
      ASSERT_EQ(incoming, feedback);
    }
  }
}

// What a receiver makes of packets in an order of the network's choosing,
// and of the same packets forged.
TEST_P(SrtpOracle, OurReceiverTakesAndRefusesWhatLibsrtpDoes) {
  std::vector<std::vector<std::byte>> rtp;
  std::vector<std::vector<std::byte>> rtcp;
  for (int i = 0; i < 2000; ++i) {
    rtp.push_back(rtp_packet(static_cast<std::uint16_t>(65000 + i), 50));
    ASSERT_EQ(viewer_sends_->protect_rtp(rtp.back()), srtp_err_status_ok);
    rtcp.push_back(rtcp_sender_report(0x55667788));
    ASSERT_EQ(viewer_sends_->protect_rtcp(rtcp.back()), srtp_err_status_ok);
  }
  // Positions in sending order; from 536 on the sequence number has wrapped.
  const std::vector<int> rtp_order = {0,   1,   2,    5,   3,   4,    4,    2,    600,  599,  598, 1,    1500, 476,
                                      477, 477, 1999, 975, 976, 1998, 1999, 1000, 1001, 1700, 999, 1300, 974,  1301};
  // libsrtp's SRTCP window is 128 packets and ours 1024: the order stays
  // where the two agree (within 128, or beyond 1024).
  const std::vector<int> rtcp_order = {0, 1, 2, 5, 3, 4, 4, 2, 100, 99, 1, 120, 10, 10, 1500, 300, 1499, 1499, 1400};
  struct Kind {
    const char* name;
    const std::vector<std::vector<std::byte>>& packets;
    const std::vector<int>& order;
    std::size_t forge_at;
    srtp_err_status_t (LibSrtp::*theirs)(std::vector<std::byte>&);
    std::expected<std::size_t, SrtpError> (SrtpSession::*ours)(std::span<std::byte>);
  };
  const Kind kinds[] = {
      {"rtp", rtp, rtp_order, 20, &LibSrtp::unprotect_rtp, &SrtpSession::unprotect_rtp},
      {"rtcp", rtcp, rtcp_order, 12, &LibSrtp::unprotect_rtcp, &SrtpSession::unprotect_rtcp},
  };
  for (const auto& kind : kinds) {
    for (const auto i : kind.order) {
      for (const bool forged : {false, true}) {
        SCOPED_TRACE(fmt::format("{} packet {}{}", kind.name, i, forged ? ", forged" : ""));
        auto packet = kind.packets[i];
        if (forged) packet[kind.forge_at] ^= std::byte{1};
        auto copy = packet;
        const auto expected = ((*as_we_receive_).*kind.theirs)(copy);
        const auto result = ((*ours_).*kind.ours)(packet);
        ASSERT_EQ(result.has_value(), expected == srtp_err_status_ok) << (result ? "" : result.error().message());
        if (!result) {
          EXPECT_THAT(result.error().message(), EndsWith(fmt::format("({})", static_cast<int>(expected))));
        }
      }
    }
  }
}

TEST_P(SrtpOracle, OurSenderResendsAndRefusesWhatLibsrtpDoes) {
  // Sequence numbers in the order they are protected: resends within the
  // window go out again, byte for byte as the first time; one beyond it is refused.
  const int order[] = {65530, 65531, 65535, 0, 1, 65534, 65530, 2, 1200, 176, 177, 177, 1100, 65535};
  for (const auto sequence : order) {
    SCOPED_TRACE(sequence);
    const auto plain = rtp_packet(static_cast<std::uint16_t>(sequence), 200);
    auto ours = plain;
    ours.resize(plain.size() + SrtpSession::kMaxRtpOverhead);
    const auto result = ours_->protect_rtp(ours, plain.size());
    auto theirs = plain;
    const auto expected = as_we_send_->protect_rtp(theirs);
    ASSERT_EQ(result.has_value(), expected == srtp_err_status_ok) << (result ? "" : result.error().message());
    if (result) {
      ours.resize(*result);
      EXPECT_EQ(ours, theirs);
    } else {
      EXPECT_THAT(result.error().message(), EndsWith(fmt::format("({})", static_cast<int>(expected))));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpOracle,
                         ::testing::Values(SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80),
                         [](const auto& info) { return profile_label(info.param); });

}  // namespace
}  // namespace velto::webrtc::srtp
