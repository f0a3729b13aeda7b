#include "webrtc/dtls/dtls_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "tests/webrtc/dtls_pair.hpp"
#include "webrtc/srtp/srtp_session.hpp"

namespace velto::webrtc::dtls {
namespace {

using test::DtlsPair;
using test::Hop;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

std::vector<std::byte> random_bytes(std::size_t n) {
  std::vector<std::byte> out(n);
  base::fill_random(out);
  return out;
}

// An RTP packet: version 2, payload type 96, the given sequence number, SSRC 0x11223344, a payload of `size` bytes.
std::vector<std::byte> rtp_packet(std::uint16_t sequence, std::size_t payload) {
  auto packet = bytes_of({0x80, 96, sequence >> 8, sequence & 0xff, 0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x44});
  for (std::size_t i = 0; i < payload; ++i) packet.push_back(static_cast<std::byte>(i * 7));
  return packet;
}

// A receiver report without report blocks from SSRC 0x55667788.
std::vector<std::byte> rtcp_packet() { return bytes_of({0x80, 201, 0, 1, 0x55, 0x66, 0x77, 0x88}); }

// What one side protects with its keys the other side's keys unprotect, for RTP and RTCP.
void expect_srtp_flows(const srtp::SrtpKeys& sender_keys, const srtp::SrtpKeys& receiver_keys) {
  auto sender = srtp::SrtpSession::create(sender_keys);
  auto receiver = srtp::SrtpSession::create(receiver_keys);
  ASSERT_TRUE(sender && receiver);

  const auto plain_rtp = rtp_packet(1, 1000);
  auto rtp = plain_rtp;
  rtp.resize(plain_rtp.size() + srtp::SrtpSession::kMaxRtpOverhead);
  auto protected_size = (*sender)->protect_rtp(rtp, plain_rtp.size());
  ASSERT_TRUE(protected_size) << protected_size.error().message();
  rtp.resize(*protected_size);
  auto plain_size = (*receiver)->unprotect_rtp(rtp);
  ASSERT_TRUE(plain_size) << plain_size.error().message();
  rtp.resize(*plain_size);
  EXPECT_EQ(rtp, plain_rtp);

  // RTCP both ways: our reports out, the viewer's feedback in.
  auto rtcp_flows = [](srtp::SrtpSession& from, srtp::SrtpSession& to) {
    const auto plain_rtcp = rtcp_packet();
    auto rtcp = plain_rtcp;
    rtcp.resize(plain_rtcp.size() + srtp::SrtpSession::kMaxRtcpOverhead);
    auto size = from.protect_rtcp(rtcp, plain_rtcp.size());
    ASSERT_TRUE(size) << size.error().message();
    rtcp.resize(*size);
    auto back = to.unprotect_rtcp(rtcp);
    ASSERT_TRUE(back) << back.error().message();
    rtcp.resize(*back);
    EXPECT_EQ(rtcp, plain_rtcp);
  };
  rtcp_flows(**sender, **receiver);
  rtcp_flows(**receiver, **sender);
}

void expect_connected(DtlsPair& pair, srtp::SrtpProfile profile) {
  ASSERT_TRUE(pair.a.keys) << (pair.a.error ? pair.a.error->message() : "a not connected");
  ASSERT_TRUE(pair.b.keys) << (pair.b.error ? pair.b.error->message() : "b not connected");
  EXPECT_EQ(pair.a.transport->state(), DtlsState::Connected);
  EXPECT_EQ(pair.b.transport->state(), DtlsState::Connected);
  EXPECT_EQ(pair.a.connected_calls, 1);
  EXPECT_EQ(pair.b.connected_calls, 1);
  EXPECT_EQ(pair.a.keys->profile, profile);
  EXPECT_EQ(pair.b.keys->profile, profile);
  const auto length = srtp::srtp_master_key_length(profile) + srtp::srtp_master_salt_length(profile);
  EXPECT_EQ(pair.a.keys->local.size(), length);
  EXPECT_EQ(pair.a.keys->local, pair.b.keys->remote);
  EXPECT_EQ(pair.a.keys->remote, pair.b.keys->local);
  EXPECT_NE(pair.a.keys->local, pair.a.keys->remote);
  expect_srtp_flows(*pair.a.keys, *pair.b.keys);
  expect_srtp_flows(*pair.b.keys, *pair.a.keys);
}

// --- Handshakes over links that lose, reorder and repeat datagrams.

struct LinkCase {
  const char* name;
  DtlsPair::Policy policy;
  std::size_t mtu = 1200;
};

class DtlsLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DtlsLink, HandshakeCompletesWithMatchingKeys) {
  auto options = DtlsPair::test_options();
  options.mtu = GetParam().mtu;
  DtlsPair pair(options, options);
  pair.policy = GetParam().policy;
  pair.start();
  ASSERT_TRUE(pair.run_until_settled());
  expect_connected(pair, srtp::SrtpProfile::AeadAes128Gcm);
  EXPECT_LE(pair.mtu_seen, GetParam().mtu);
}

INSTANTIATE_TEST_SUITE_P(
    Links, DtlsLink,
    ::testing::Values(
        LinkCase{"clean", {}},
        // The ClientHello and the server's first flight are each lost once.
        LinkCase{"first_flights_lost",
                 [](int, std::size_t index, auto) { return index == 0 ? Hop::Drop : Hop::Deliver; }},
        // The server's Finished is lost: the client repeats its flight and the
        // server, already connected, must answer it again.
        LinkCase{"server_finished_lost",
                 [](int from, std::size_t index, auto) { return from == 1 && index == 1 ? Hop::Drop : Hop::Deliver; }},
        LinkCase{"every_third_lost",
                 [](int, std::size_t index, auto) { return index % 3 == 1 ? Hop::Drop : Hop::Deliver; }},
        LinkCase{"pairs_swapped",
                 [](int, std::size_t index, auto) { return index % 2 == 0 ? Hop::Hold : Hop::Deliver; }},
        LinkCase{"all_repeated", [](int, std::size_t, auto) { return Hop::Duplicate; }},
        // Flights split over several datagrams, the middle one lost once.
        LinkCase{"small_mtu", [](int, std::size_t index, auto) { return index == 1 ? Hop::Drop : Hop::Deliver; }, 300}),
    [](const auto& info) { return std::string(info.param.name); });

class DtlsProfile : public ::testing::TestWithParam<srtp::SrtpProfile> {};

TEST_P(DtlsProfile, AgreedProfileKeysBothDirections) {
  auto options = DtlsPair::test_options();
  options.srtp_profiles = {GetParam()};
  DtlsPair pair(options, DtlsPair::test_options());
  pair.start();
  ASSERT_TRUE(pair.run_until_settled());
  expect_connected(pair, GetParam());
}

TEST_P(DtlsProfile, ServerRoleOnEitherSide) {
  auto options = DtlsPair::test_options();
  options.srtp_profiles = {GetParam()};
  DtlsPair pair(DtlsPair::test_options(), options);
  pair.start_side(0, DtlsRole::Server);
  pair.start_side(1, DtlsRole::Client);
  ASSERT_TRUE(pair.run_until_settled());
  EXPECT_EQ(pair.a.transport->role(), DtlsRole::Server);
  expect_connected(pair, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Profiles, DtlsProfile,
                         ::testing::Values(srtp::SrtpProfile::AeadAes128Gcm, srtp::SrtpProfile::Aes128CmSha1_80),
                         [](const auto& info) {
                           return info.param == srtp::SrtpProfile::AeadAes128Gcm ? std::string("gcm")
                                                                                 : std::string("sha1_80");
                         });

TEST(DtlsTransport, NoCommonSrtpProfileFails) {
  auto gcm = DtlsPair::test_options();
  gcm.srtp_profiles = {srtp::SrtpProfile::AeadAes128Gcm};
  auto sha1 = DtlsPair::test_options();
  sha1.srtp_profiles = {srtp::SrtpProfile::Aes128CmSha1_80};
  DtlsPair pair(gcm, sha1);
  pair.start();
  ASSERT_TRUE(pair.run_until_settled());
  for (auto* side : {&pair.a, &pair.b}) {
    EXPECT_FALSE(side->keys);
    ASSERT_TRUE(side->error);
    EXPECT_EQ(side->error->kind(), DtlsError::Kind::Handshake);
    EXPECT_EQ(side->error->message(), "dtls: handshake failed: the peer agreed to no SRTP profile");
    EXPECT_EQ(side->closed_calls, 0);
  }
}

// --- The peer's certificate against the fingerprint of its answer.

TEST(DtlsTransport, FingerprintMismatchFailsBothSidesWithoutKeys) {
  for (const int wrong_side : {0, 1}) {
    SCOPED_TRACE(wrong_side == 0 ? "client expects another certificate" : "server expects another certificate");
    DtlsPair pair;
    auto other = Certificate::generate();
    ASSERT_TRUE(other);
    const auto wrong = (*other)->fingerprint();
    if (wrong_side == 0) {
      pair.start(wrong, std::nullopt);
    } else {
      pair.start(std::nullopt, wrong);
    }
    ASSERT_TRUE(pair.run_until_settled());
    auto& checker = pair.side(wrong_side);
    auto& checked = pair.side(1 - wrong_side);
    EXPECT_FALSE(pair.a.keys);
    EXPECT_FALSE(pair.b.keys);
    ASSERT_TRUE(checker.error);
    EXPECT_EQ(checker.error->kind(), DtlsError::Kind::FingerprintMismatch);
    EXPECT_EQ(checker.error->message(),
              "dtls: peer certificate does not match the fingerprint of its answer: expected " + wrong.to_sdp() +
                  ", got " + checked.certificate->fingerprint().to_sdp());
    EXPECT_EQ(checker.transport->state(), DtlsState::Failed);
    // The refusal reaches the peer as an alert.
    ASSERT_TRUE(checked.error);
    EXPECT_EQ(checked.error->kind(), DtlsError::Kind::Handshake);
    EXPECT_THAT(checked.error->message(), AllOf(StartsWith("dtls: handshake failed: "), HasSubstr("bad certificate")));
    EXPECT_EQ(pair.a.failed_calls + pair.b.failed_calls, 2);
  }
}

// --- Bad bytes, timers, start order, close.

TEST(DtlsTransport, GarbageIsDroppedBeforeDuringAndAfterTheHandshake) {
  // Nothing here is a well-formed record of the current epoch: a stack must drop all of it.
  const std::vector<std::vector<std::byte>> garbage = {
      {},
      bytes_of({22}),
      bytes_of({22, 0xfe, 0xfd}),                                      // cut-off record header
      bytes_of({22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 9, 0xff, 0xff}),  // length beyond the datagram
      bytes_of({23, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0}),     // not a DTLS version
      [] {                                                             // application data of epoch 1 with a bad tag
        auto record = bytes_of({23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 7, 0, 48});
        auto body = random_bytes(48);
        record.insert(record.end(), body.begin(), body.end());
        return record;
      }(),
      random_bytes(1500),
  };
  DtlsPair pair;
  for (const auto& datagram : garbage) pair.b.transport->handle_datagram(datagram);  // before start
  bool injected = false;
  pair.policy = [&](int from, std::size_t, auto) {
    if (!injected) {
      injected = true;
      for (const auto& datagram : garbage) pair.inject(1 - from, datagram);  // during the handshake
    }
    return Hop::Deliver;
  };
  pair.start();
  ASSERT_TRUE(pair.run_until_settled());
  expect_connected(pair, srtp::SrtpProfile::AeadAes128Gcm);

  for (const auto& datagram : garbage) {
    pair.inject(0, datagram);
    pair.inject(1, datagram);
  }
  bool drained = false;
  boost::asio::post(pair.io, [&] { drained = true; });
  ASSERT_TRUE(pair.run_until([&] { return drained; }));
  EXPECT_EQ(pair.a.transport->state(), DtlsState::Connected);
  EXPECT_EQ(pair.b.transport->state(), DtlsState::Connected);
  EXPECT_FALSE(pair.a.error || pair.b.error);
}

// A record of epoch 1 with a random body, as anyone who knows the peer's
// address can send: it cannot authenticate.
std::vector<std::byte> forged_record(int type, std::uint16_t sequence, std::size_t body) {
  auto record = bytes_of({type, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, sequence >> 8, sequence & 0xff,
                          static_cast<int>(body >> 8), static_cast<int>(body & 0xff)});
  const auto random = random_bytes(body);
  record.insert(record.end(), random.begin(), random.end());
  return record;
}

TEST(DtlsTransport, ForgedRecordsOfTheCurrentEpochAreDroppedAndCounted) {
  // Shorter than AES-GCM's nonce and tag, exactly that long, and longer; as
  // application data, alerts and handshake records; one to a datagram and
  // many to one. The connection outlives all of them: the peer's own
  // close_notify still reaches it.
  DtlsPair pair;
  pair.start();
  ASSERT_TRUE(pair.run_until_settled());
  ASSERT_TRUE(pair.a.keys && pair.b.keys);

  std::uint16_t sequence = 100;
  std::uint64_t forged = 0;
  std::vector<std::byte> packed;
  for (const int type : {23, 21, 22}) {
    for (std::size_t body = 0; body <= 64; ++body) {
      pair.inject(1, forged_record(type, sequence++, body));
      const auto record = forged_record(type, sequence++, body);
      packed.insert(packed.end(), record.begin(), record.end());
      forged += 2;
      if (packed.size() > 1000) {
        pair.inject(1, std::move(packed));
        packed.clear();
      }
    }
  }
  pair.inject(1, packed);
  // A replay of the handshake's last datagram from the client: stale epoch
  // and sequence numbers already seen.
  const auto last_flight = pair.a.sent.back();
  pair.inject(1, last_flight);
  bool drained = false;
  boost::asio::post(pair.io, [&] { drained = true; });
  ASSERT_TRUE(pair.run_until([&] { return drained; }));
  EXPECT_EQ(pair.b.transport->state(), DtlsState::Connected);
  EXPECT_FALSE(pair.b.error) << pair.b.error->message();
  EXPECT_GE(pair.b.transport->dropped_records(), forged + 1);

  pair.a.transport->close();
  ASSERT_TRUE(pair.run_until([&] { return pair.b.closed_calls > 0; }));
  EXPECT_EQ(pair.b.failed_calls, 0);
}

TEST(DtlsTransport, MangledHandshakeDatagramsNeverCrash) {
  // A small fuzzer on real bytes: the datagrams of a clean handshake, with
  // bytes changed, fed to fresh transports of both roles.
  DtlsPair clean;
  clean.start();
  ASSERT_TRUE(clean.run_until_settled());
  ASSERT_TRUE(clean.a.keys && clean.b.keys);
  const auto client_flights = clean.a.sent;
  const auto server_flights = clean.b.sent;

  for (int round = 0; round < 300; ++round) {
    DtlsPair pair;
    pair.policy = [](int, std::size_t, auto) { return Hop::Drop; };
    pair.start();
    for (const auto* flights : {&client_flights, &server_flights}) {
      const int to = flights == &client_flights ? 1 : 0;
      for (auto datagram : *flights) {
        const auto flips = 1 + base::random_below(4);
        for (std::uint32_t f = 0; f < flips && !datagram.empty(); ++f) {
          datagram[base::random_below(static_cast<std::uint32_t>(datagram.size()))] =
              static_cast<std::byte>(base::random_u32());
        }
        if (base::random_below(4) == 0)
          datagram.resize(base::random_below(static_cast<std::uint32_t>(datagram.size()) + 1));
        pair.side(to).transport->handle_datagram(datagram);
      }
    }
    pair.io.poll();
  }
}

TEST(DtlsTransport, SilentPeerTimesOut) {
  auto options = DtlsPair::test_options();
  options.initial_retransmit = std::chrono::milliseconds(5);
  options.max_retransmit = std::chrono::milliseconds(20);
  DtlsPair pair(options, options);
  pair.policy = [](int, std::size_t, auto) { return Hop::Drop; };
  pair.start();
  ASSERT_TRUE(pair.run_until([&] { return pair.a.error.has_value(); }));
  EXPECT_EQ(pair.a.error->kind(), DtlsError::Kind::Timeout);
  EXPECT_THAT(pair.a.error->message(), StartsWith("dtls: handshake timed out: the peer stopped answering: "));
  EXPECT_EQ(pair.a.transport->state(), DtlsState::Failed);
  // The first ClientHello and its retransmissions, then silence.
  EXPECT_GE(pair.a.sent.size(), 10u);
  const auto sent = pair.a.sent.size();
  pair.a.transport->handle_datagram(pair.b.sent.empty() ? bytes_of({22}) : pair.b.sent.front());
  EXPECT_EQ(pair.a.sent.size(), sent);
  EXPECT_EQ(pair.a.failed_calls, 1);
}

TEST(DtlsTransport, ServerStartedLateUsesTheEarlyClientHello) {
  // The client does not retransmit within the test, so only the datagram the
  // server kept before it started can complete the handshake.
  auto slow = DtlsPair::test_options();
  slow.initial_retransmit = std::chrono::seconds(60);
  slow.max_retransmit = std::chrono::seconds(60);
  DtlsPair pair(slow, slow);
  pair.start_side(0, DtlsRole::Client);
  ASSERT_EQ(pair.a.sent.size(), 1u);
  pair.io.poll();  // the ClientHello reaches the unstarted server
  EXPECT_EQ(pair.b.transport->state(), DtlsState::New);
  EXPECT_TRUE(pair.b.sent.empty());
  pair.start_side(1, DtlsRole::Server);
  ASSERT_TRUE(pair.run_until_settled());
  expect_connected(pair, srtp::SrtpProfile::AeadAes128Gcm);
}

TEST(DtlsTransport, CloseSendsCloseNotifyToThePeer) {
  DtlsPair pair;
  pair.start();
  ASSERT_TRUE(pair.run_until_settled());
  ASSERT_TRUE(pair.a.keys && pair.b.keys);
  pair.a.transport->close();
  EXPECT_EQ(pair.a.transport->state(), DtlsState::Closed);
  ASSERT_TRUE(pair.run_until([&] { return pair.b.closed_calls > 0; }));
  EXPECT_EQ(pair.b.transport->state(), DtlsState::Closed);
  bool drained = false;
  boost::asio::post(pair.io, [&] { drained = true; });
  ASSERT_TRUE(pair.run_until([&] { return drained; }));
  // Our own close reports nothing; the peer's answering close_notify is ignored.
  EXPECT_EQ(pair.a.closed_calls, 0);
  EXPECT_EQ(pair.a.failed_calls + pair.b.failed_calls, 0);
  EXPECT_EQ(pair.b.closed_calls, 1);
  pair.a.transport->close();  // a second close does nothing
  EXPECT_EQ(pair.a.transport->state(), DtlsState::Closed);
}

TEST(DtlsTransport, CloseBeforeStartSendsNothing) {
  DtlsPair pair;
  pair.a.transport->close();
  EXPECT_EQ(pair.a.transport->state(), DtlsState::Closed);
  pair.a.transport->handle_datagram(bytes_of({22, 0xfe, 0xfd}));
  pair.io.poll();
  EXPECT_TRUE(pair.a.sent.empty());
  EXPECT_EQ(pair.a.closed_calls + pair.a.failed_calls + pair.a.connected_calls, 0);
}

TEST(DtlsTransport, CalleeMayDestroyTheTransportInItsCallbacks) {
  // Each transport goes inside its own on_connected; a third one inside its first send.
  DtlsPair pair;
  std::unique_ptr<DtlsTransport> transports[2];
  int connected = 0;
  auto make = [&](int i) {
    DtlsCallbacks callbacks;
    callbacks.send = [&, i](std::span<const std::byte> datagram) {
      std::vector<std::byte> copy(datagram.begin(), datagram.end());
      boost::asio::post(pair.io, [&, i, copy] {
        if (transports[1 - i]) transports[1 - i]->handle_datagram(copy);
      });
    };
    callbacks.on_connected = [&, i](srtp::SrtpKeys) {
      ++connected;
      transports[i].reset();
    };
    auto made =
        DtlsTransport::create(pair.io.get_executor(), pair.side(i).certificate, callbacks, DtlsPair::test_options());
    ASSERT_TRUE(made);
    transports[i] = std::move(*made);
  };
  make(0);
  make(1);
  transports[1]->start(DtlsRole::Server, pair.a.certificate->fingerprint());
  transports[0]->start(DtlsRole::Client, pair.b.certificate->fingerprint());
  ASSERT_TRUE(pair.run_until([&] { return connected == 2; }));
  EXPECT_FALSE(transports[0] || transports[1]);

  std::unique_ptr<DtlsTransport> sender;
  DtlsCallbacks callbacks;
  callbacks.send = [&](std::span<const std::byte>) { sender.reset(); };
  auto made = DtlsTransport::create(pair.io.get_executor(), pair.a.certificate, callbacks, DtlsPair::test_options());
  ASSERT_TRUE(made);
  sender = std::move(*made);
  sender->start(DtlsRole::Client, pair.b.certificate->fingerprint());
  EXPECT_FALSE(sender);
  pair.io.poll();  // stale timers of the destroyed transports fire harmlessly
}

}  // namespace
}  // namespace velto::webrtc::dtls
