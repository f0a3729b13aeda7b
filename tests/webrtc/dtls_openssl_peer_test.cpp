// Our transport against another DTLS-SRTP implementation: the openssl
// command's s_client and s_server on loopback UDP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <openssl/pem.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/spoofed_udp.hpp"
#include "tests/support/temp_dir.hpp"
#include "webrtc/dtls/dtls_transport.hpp"

namespace velto::webrtc::dtls {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using ::testing::StartsWith;
using velto::test::ChildOptions;
using velto::test::ChildProcess;
using velto::test::TempDir;

// Upper bound for every wait here: the loops in run_until and each child's wait_exit.
constexpr auto kLimit = std::chrono::seconds(20);

// Sends the child's output to a log file. The tests read it back for the keying material, the
// negotiated profile or the peer certificate line.
ChildOptions output_to(const std::filesystem::path& log) {
  ChildOptions options;
  options.output = log;
  return options;
}

// A key and self-signed certificate for the openssl command, and its fingerprint.
struct PeerIdentity {
  std::filesystem::path key;
  std::filesystem::path certificate;
  Fingerprint fingerprint{Fingerprint::Digest{}};
};

// Runs openssl req to make an unencrypted P-256 key and a one-day self-signed certificate. It then
// reads the PEM back and takes the fingerprint of its DER encoding. Each failure is a nonfatal
// EXPECT followed by an early return, which leaves the default fingerprint built from an empty
// Digest.
PeerIdentity make_identity(const TempDir& dir) {
  PeerIdentity identity{dir / "key.pem", dir / "cert.pem"};
  ChildProcess req(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       identity.key.string(), "-out", identity.certificate.string(), "-subj", "/CN=peer", "-days", "1"},
      output_to(dir / "req.log"));
  const auto status = req.wait_exit(std::chrono::seconds(20));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  FILE* file = std::fopen(identity.certificate.c_str(), "r");
  EXPECT_TRUE(file);
  if (!file) return identity;
  X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  EXPECT_TRUE(x509);
  if (!x509) return identity;
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself and returns its length; the buffer is
  // released with OPENSSL_free below.
  const int length = i2d_X509(x509, &der);
  auto fingerprint = Fingerprint::of_der(std::span(reinterpret_cast<const std::byte*>(der), length));
  EXPECT_TRUE(fingerprint);
  if (fingerprint) identity.fingerprint = *fingerprint;
  OPENSSL_free(der);
  X509_free(x509);
  return identity;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads two hex digits per byte, so "0A1F" gives {0x0A, 0x1F}. A trailing odd digit is skipped.
std::vector<std::byte> from_hex(const std::string& hex) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Our transport on a loopback UDP socket: the peer is the first address that
// sends to us, or the one given.
class UdpTransport {
 public:
  // With peer_port, the peer is fixed up front, as the client tests need. Without it, the first
  // sender becomes the peer, as a server must. Each transport generates a fresh certificate.
  UdpTransport(std::optional<unsigned short> peer_port, DtlsOptions options) {
    if (peer_port) peer_ = udp::endpoint(asio::ip::address_v4::loopback(), *peer_port);
    auto certificate = Certificate::generate();
    EXPECT_TRUE(certificate);
    certificate_ = *certificate;
    DtlsCallbacks callbacks;
    // Outgoing datagrams are dropped until a peer is known. Send errors are ignored, and
    // retransmission is left to the transport's timers.
    callbacks.send = [this](std::span<const std::byte> datagram) {
      boost::system::error_code ignored;
      if (peer_) socket_.send_to(asio::buffer(datagram.data(), datagram.size()), *peer_, 0, ignored);
    };
    callbacks.on_connected = [this](srtp::SrtpKeys keys) { keys_ = std::move(keys); };
    callbacks.on_failed = [this](const DtlsError& error) { error_ = error; };
    callbacks.on_closed = [this] { closed_ = true; };
    auto transport = DtlsTransport::create(io_.get_executor(), certificate_, std::move(callbacks), options);
    EXPECT_TRUE(transport);
    transport_ = std::move(*transport);
    // Arms the first receive, and each completion arms the next. One receive is pending at a time,
    // so buffer_ and from_ are never used by two at once.
    receive();
  }

  unsigned short port() const { return socket_.local_endpoint().port(); }
  udp::endpoint local() const { return socket_.local_endpoint(); }
  const std::optional<udp::endpoint>& peer() const { return peer_; }
  DtlsTransport& transport() { return *transport_; }
  const std::optional<srtp::SrtpKeys>& keys() const { return keys_; }
  const std::optional<DtlsError>& error() const { return error_; }
  bool closed() const { return closed_; }

  // Runs the event loop in steps of at most 50 ms and checks done before each step. It gives up
  // with false once kLimit has passed. restart clears a stopped state so that run_one_for can
  // dispatch again.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](boost::system::error_code error, std::size_t n) {
      // Cancellation, as when the socket closes, ends the loop. Any other error just re-arms the
      // receive.
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        if (!peer_) peer_ = from_;
        // Datagrams from any address other than the chosen peer are ignored.
        if (from_ == *peer_) transport_->handle_datagram(std::span(buffer_.data(), n));
      }
      receive();
    });
  }

  asio::io_context io_;
  // Keeps io_ from running out of work while no handler is queued, so run_one_for waits out its 50
  // ms instead of returning at once.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  // Port 0 lets the system pick a free loopback port, which port() and local() read back.
  udp::socket socket_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<udp::endpoint> peer_;
  udp::endpoint from_;
  std::array<std::byte, 4096> buffer_{};
  std::shared_ptr<const Certificate> certificate_;
  std::unique_ptr<DtlsTransport> transport_;
  std::optional<srtp::SrtpKeys> keys_;
  std::optional<DtlsError> error_;
  bool closed_ = false;
};

DtlsOptions quick_options() {
  DtlsOptions options;
  // The openssl command may not listen yet when the first ClientHello goes out.
  options.initial_retransmit = std::chrono::milliseconds(100);
  // Caps the backoff, so a lost flight is resent within a second.
  options.max_retransmit = std::chrono::milliseconds(1000);
  return options;
}

// Binds an ephemeral port and releases it when the socket closes on return, so that a child
// process can accept on it.
unsigned short free_udp_port() {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return socket.local_endpoint().port();
}

class OpensslPeer : public ::testing::TestWithParam<srtp::SrtpProfile> {};

TEST_P(OpensslPeer, ClientGetsTheKeysWeExport) {
  // We are the server, s_client the browser: it prints the exporter's bytes
  // and closes when its input ends.
  TempDir dir;
  const auto identity = make_identity(dir);
  UdpTransport ours(std::nullopt, quick_options());
  ours.transport().start(DtlsRole::Server, identity.fingerprint);
  const auto profile = std::string(srtp::srtp_profile_name(GetParam()));
  // The exporter yields a key and a salt for each side. For example, with a 16-byte key and a
  // 14-byte salt, s_client is asked for 2·30 = 60 bytes.
  const auto key_salt = srtp::srtp_master_key_length(GetParam()) + srtp::srtp_master_salt_length(GetParam());
  ChildProcess client({"openssl", "s_client", "-dtls1_2", "-connect", fmt::format("127.0.0.1:{}", ours.port()), "-cert",
                       identity.certificate.string(), "-key", identity.key.string(), "-use_srtp", profile,
                       "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", std::to_string(2 * key_salt)},
                      output_to(dir / "client.log"));
  // s_client sends close_notify after its handshake, so the run stops on closed or on an error.
  ASSERT_TRUE(ours.run_until([&] { return ours.error() || ours.closed(); }));
  ASSERT_FALSE(ours.error()) << ours.error()->message();
  ASSERT_TRUE(ours.keys());
  EXPECT_EQ(ours.keys()->profile, GetParam());
  const auto status = client.wait_exit(kLimit);
  ASSERT_TRUE(status);

  const auto log = read_file(dir / "client.log");
  EXPECT_THAT(log, ::testing::HasSubstr("SRTP Extension negotiated, profile=" + profile)) << log;
  std::smatch match;
  // s_client prints the material as uppercase hex; the regex captures it and from_hex turns it
  // back into bytes.
  ASSERT_TRUE(std::regex_search(log, match, std::regex("Keying material: ([0-9A-F]+)"))) << log;
  const auto material = from_hex(match[1]);
  ASSERT_EQ(material.size(), 2 * key_salt);
  const auto key = srtp::srtp_master_key_length(GetParam());
  const auto salt = srtp::srtp_master_salt_length(GetParam());
  // The material is laid out as client key, server key, client salt, server salt. With key 16 and
  // salt 14, the server half is bytes 16–31 plus 46–59, and the client half is bytes 0–15 plus
  // 32–45.
  auto half = [&](bool client_half) {
    std::vector<std::byte> out(material.begin() + (client_half ? 0 : key),
                               material.begin() + (client_half ? 0 : key) + key);
    const auto salt_at = material.begin() + 2 * key + (client_half ? 0 : salt);
    out.insert(out.end(), salt_at, salt_at + salt);
    return out;
  };
  // As the server, our local keys are the server half and our remote keys are the client half.
  EXPECT_EQ(ours.keys()->local, half(false));
  EXPECT_EQ(ours.keys()->remote, half(true));
}

TEST_P(OpensslPeer, ServerHandshakesAndTakesOurCloseNotify) {
  TempDir dir;
  const auto identity = make_identity(dir);
  // The port must be known before s_server starts, because our transport, as the client, sends to
  // it.
  const auto port = free_udp_port();
  // -quiet keeps s_server from ending at the end of its (empty) input.
  ChildProcess server({"openssl", "s_server", "-dtls1_2", "-accept", fmt::format("127.0.0.1:{}", port), "-cert",
                       identity.certificate.string(), "-key", identity.key.string(), "-use_srtp",
                       std::string(srtp::srtp_profile_name(GetParam())), "-Verify", "1", "-naccept", "1", "-quiet"},
                      output_to(dir / "server.log"));
  // -Verify 1 makes s_server demand our certificate, and -naccept 1 makes it exit after this one
  // connection.
  UdpTransport ours(port, quick_options());
  ours.transport().start(DtlsRole::Client, identity.fingerprint);
  ASSERT_TRUE(ours.run_until([&] { return ours.keys() || ours.error(); }));
  ASSERT_FALSE(ours.error()) << ours.error()->message() << "\n" << read_file(dir / "server.log");
  EXPECT_EQ(ours.keys()->profile, GetParam());
  // The server asked for our certificate and saw it.
  ours.transport().close();
  // close() sends close_notify, after which s_server must end with status 0 within kLimit.
  const auto status = server.wait_exit(kLimit);
  ASSERT_TRUE(status) << "s_server did not end after close_notify";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The server's verification log is expected to show our certificate's subject as CN = velto.
  EXPECT_THAT(read_file(dir / "server.log"), ::testing::HasSubstr("depth=0 CN = velto"));
}

INSTANTIATE_TEST_SUITE_P(Profiles, OpensslPeer,
                         ::testing::Values(srtp::SrtpProfile::AeadAes128Gcm, srtp::SrtpProfile::Aes128CmSha1_80),
                         [](const auto& info) {
                           // Names the instances gcm and sha1_80 in the test names.
                           return info.param == srtp::SrtpProfile::AeadAes128Gcm ? std::string("gcm")
                                                                                 : std::string("sha1_80");
                         });

// Anyone who can send UDP from the viewer's address can put records of the
// current epoch in front of our transport. None of them authenticates, so
// every one is dropped and counted, whatever its length against the cipher
// suite's nonce, tag, IV or MAC; the connection lives on, and the peer's own
// close_notify still ends it.
struct SuiteCase {
  const char* name;
  const char* cipher;
};

class ForgedRecords : public ::testing::TestWithParam<SuiteCase> {};

// Builds a DTLS 1.2 record header: the content type, version bytes 0xFE 0xFD, epoch 1, a 48-bit
// sequence number whose low 16 bits are sequence, and a 16-bit length. It then adds body bytes
// whose pattern shifts with sequence, so records of the same length still differ.
std::vector<std::byte> forged_record(int type, std::uint16_t sequence, std::size_t body) {
  std::vector<std::byte> record = {std::byte(type),
                                   std::byte{0xfe},
                                   std::byte{0xfd},
                                   std::byte{0},
                                   std::byte{1},
                                   std::byte{0},
                                   std::byte{0},
                                   std::byte{0},
                                   std::byte{0},
                                   std::byte(sequence >> 8),
                                   std::byte(sequence & 0xff),
                                   std::byte(body >> 8),
                                   std::byte(body & 0xff)};
  for (std::size_t i = 0; i < body; ++i) record.push_back(std::byte((i * 131 + sequence) & 0xff));
  return record;
}

TEST_P(ForgedRecords, FromThePeersAddressAreDroppedAndCounted) {
  // Captures the transport's info logs so that the agreed cipher suite can be checked by name.
  velto::test::LogCapture logs("velto_webrtc::dtls=info");
  TempDir dir;
  const auto identity = make_identity(dir);
  UdpTransport ours(std::nullopt, quick_options());
  ours.transport().start(DtlsRole::Server, identity.fingerprint);
  ChildOptions options = output_to(dir / "client.log");
  options.pipe_stdio = true;  // s_client stays until its input ends
  ChildProcess client({"openssl", "s_client", "-dtls1_2", "-connect", fmt::format("127.0.0.1:{}", ours.port()), "-cert",
                       identity.certificate.string(), "-key", identity.key.string(), "-use_srtp",
                       "SRTP_AEAD_AES_128_GCM", "-cipher", GetParam().cipher},
                      options);
  ASSERT_TRUE(ours.run_until([&] { return ours.keys() || ours.error(); }));
  ASSERT_FALSE(ours.error()) << ours.error()->message() << "\n" << read_file(dir / "client.log");
  ASSERT_TRUE(ours.peer());
  ASSERT_TRUE(logs.contains(GetParam().cipher)) << "another suite was agreed";

  // SpoofedUdp sends datagrams with the peer's address as their source, so the receive loop passes
  // them to the transport as the peer's.
  velto::test::SpoofedUdp spoofer;
  // Each type sends 81 single records and 81 packed ones, 486 forged records in all. Their
  // sequence numbers run from 1000 to 1485.
  std::uint16_t sequence = 1000;
  std::uint64_t forged = 0;
  int datagrams = 0;
  // In rounds that the socket's receive buffer holds, so that none is lost
  // before the transport sees it.
  auto flood = [&](const std::vector<std::byte>& datagram, std::uint64_t records) {
    spoofer.send(*ours.peer(), ours.local(), datagram);
    forged += records;
    if (++datagrams % 16 == 0) {
      ASSERT_TRUE(ours.run_until([&] { return ours.error() || ours.transport().dropped_records() >= forged; }))
          << ours.transport().dropped_records() << " of " << forged << " counted";
    }
  };
  // Content types 23, 21 and 22 are application data, alert and handshake.
  for (const int type : {23, 21, 22}) {
    std::vector<std::byte> packed;
    std::uint64_t in_packed = 0;
    // Bodies of 0 to 80 bytes fall below, at and above each suite's nonce, tag, IV or MAC sizes.
    // Each length goes once alone and once packed. A packed datagram is flushed once it passes
    // 1000 bytes, the first time after bodies 0–33, at 13·34 + 561 = 1003 bytes.
    for (std::size_t body = 0; body <= 80; ++body) {
      flood(forged_record(type, sequence++, body), 1);
      const auto record = forged_record(type, sequence++, body);
      packed.insert(packed.end(), record.begin(), record.end());
      if (++in_packed, packed.size() > 1000) {
        flood(packed, std::exchange(in_packed, 0));
        packed.clear();
      }
    }
    // Flushes the last, partly filled packet of this type.
    if (!packed.empty()) flood(packed, in_packed);
  }
  // Waits for the final rounds to be counted. The checks then require exactly as many drops as
  // forged records, no error, and a transport that is still connected.
  ASSERT_TRUE(ours.run_until([&] { return ours.error() || ours.transport().dropped_records() >= forged; }))
      << ours.transport().dropped_records() << " of " << forged << " counted";
  EXPECT_FALSE(ours.error()) << ours.error()->message();
  EXPECT_EQ(ours.transport().state(), DtlsState::Connected);
  EXPECT_EQ(ours.transport().dropped_records(), forged);

  // Ending s_client's input makes it send close_notify, which must still close the connection
  // after the flood.
  client.close_stdin();
  ASSERT_TRUE(ours.run_until([&] { return ours.closed() || ours.error(); }));
  EXPECT_TRUE(ours.closed()) << (ours.error() ? ours.error()->message() : "");
}

INSTANTIATE_TEST_SUITE_P(Suites, ForgedRecords,
                         ::testing::Values(SuiteCase{"aes_gcm", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                                           SuiteCase{"aes256_gcm", "ECDHE-ECDSA-AES256-GCM-SHA384"},
                                           SuiteCase{"chacha20", "ECDHE-ECDSA-CHACHA20-POLY1305"},
                                           SuiteCase{"aes_cbc", "ECDHE-ECDSA-AES128-SHA"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpensslPeerCertificate, AnotherCertificateThanTheAnswerSaidIsRefused) {
  TempDir dir;
  const auto identity = make_identity(dir);
  const auto port = free_udp_port();
  ChildProcess server({"openssl", "s_server", "-dtls1_2", "-accept", fmt::format("127.0.0.1:{}", port), "-cert",
                       identity.certificate.string(), "-key", identity.key.string(), "-use_srtp",
                       "SRTP_AES128_CM_SHA1_80", "-naccept", "1", "-quiet"},
                      output_to(dir / "server.log"));
  UdpTransport ours(port, quick_options());
  // Flipping one bit of the first digest byte makes the expected fingerprint differ from the
  // server's certificate.
  auto expected = identity.fingerprint.digest();
  expected[0] ^= std::byte{1};
  ours.transport().start(DtlsRole::Client, Fingerprint(expected));
  ASSERT_TRUE(ours.run_until([&] { return ours.keys() || ours.error(); }));
  ASSERT_TRUE(ours.error());
  EXPECT_FALSE(ours.keys());
  EXPECT_EQ(ours.error()->kind(), DtlsError::Kind::FingerprintMismatch);
  EXPECT_THAT(ours.error()->message(),
              StartsWith("dtls: peer certificate does not match the fingerprint of its answer: expected sha-256 "));
  // s_server is expected to exit after its single, failed connection.
  EXPECT_TRUE(server.wait_exit(kLimit));
}

}  // namespace
}  // namespace velto::webrtc::dtls
