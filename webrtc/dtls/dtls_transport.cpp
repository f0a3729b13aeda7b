#include "webrtc/dtls/dtls_transport.hpp"

#include <sys/time.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/srtp.h>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "base/wire.hpp"
#include "webrtc/dtls/detail/certificate_native.hpp"
#include "webrtc/dtls/detail/openssl.hpp"

namespace velto::webrtc::dtls {

namespace {

constexpr std::string_view kTarget = "velto_webrtc::dtls";

// RFC 5764, section 4.2.
constexpr std::string_view kExporterLabel = "EXTRACTOR-dtls_srtp";

// Forward-secret AEAD suites first. Our own certificate is ECDSA; the RSA
// suites are for a server peer with an RSA certificate.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

constexpr const char* kGroups = "X25519:P-256:P-384";

// Datagrams kept while start() has not been called yet.
constexpr std::size_t kMaxEarlyDatagrams = 8;

// A DTLS 1.2 record header: type, version (2), epoch (2), sequence number
// (6), length (2).
constexpr std::size_t kRecordHeader = 13;

// The fewest body bytes that a protected record of `cipher` has, with an
// empty plaintext: AES-GCM its explicit nonce and tag, ChaCha20-Poly1305 its
// tag, CBC its IV and at least the blocks that hold the MAC and the padding
// length. OpenSSL treats a shorter record of a protected epoch as a fatal
// internal error instead of a record that does not authenticate, so such
// records never reach it. Without a cipher yet, the largest minimum of the
// suites we offer.
std::size_t sealed_minimum(const SSL_CIPHER* cipher) {
  constexpr std::size_t kTag = 16;
  constexpr std::size_t kLargest = 16 + 32;  // AES-CBC with SHA-1
  if (!cipher) return kLargest;
  const int nid = SSL_CIPHER_get_cipher_nid(cipher);
  if (SSL_CIPHER_is_aead(cipher)) return (nid == NID_chacha20_poly1305 ? 0 : 8) + kTag;
  const EVP_CIPHER* evp = EVP_get_cipherbynid(nid);
  const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  if (!evp || !md) return kLargest;
  const auto block = static_cast<std::size_t>(std::max(EVP_CIPHER_get_block_size(evp), 1));
  const auto mac = static_cast<std::size_t>(std::max(EVP_MD_get_size(md), 0));
  return block + (mac + 1 + block - 1) / block * block;
}

std::optional<srtp::SrtpProfile> profile_of(const SRTP_PROTECTION_PROFILE* profile) {
  if (!profile) return std::nullopt;
  switch (profile->id) {
    case SRTP_AEAD_AES_128_GCM: return srtp::SrtpProfile::AeadAes128Gcm;
    case SRTP_AES128_CM_SHA1_80: return srtp::SrtpProfile::Aes128CmSha1_80;
    default: return std::nullopt;
  }
}

DtlsError setup_error(std::string_view step) {
  return DtlsError(DtlsError::Kind::Setup, fmt::format("dtls: setup: {}: {}", step, detail::take_openssl_errors()));
}

}  // namespace

std::string_view dtls_state_name(DtlsState state) {
  switch (state) {
    case DtlsState::New: return "new";
    case DtlsState::Connecting: return "connecting";
    case DtlsState::Connected: return "connected";
    case DtlsState::Failed: return "failed";
    case DtlsState::Closed: return "closed";
  }
  return "unknown";
}

struct DtlsTransport::Impl {
  struct PeerClosed {};
  using Event = std::variant<std::monostate, srtp::SrtpKeys, DtlsError, PeerClosed>;

  Impl(boost::asio::any_io_executor executor, std::shared_ptr<const Certificate> certificate, DtlsCallbacks callbacks,
       DtlsOptions options)
      : timer(std::move(executor)),
        certificate(std::move(certificate)),
        callbacks(std::move(callbacks)),
        options(options) {}

  boost::asio::steady_timer timer;
  std::shared_ptr<const Certificate> certificate;
  DtlsCallbacks callbacks;
  DtlsOptions options;

  detail::SslCtxPtr context;
  detail::SslPtr ssl;
  BIO* incoming = nullptr;  // owned by `ssl`

  DtlsState state = DtlsState::New;
  std::optional<DtlsRole> role;
  std::optional<Fingerprint> remote;

  std::vector<std::vector<std::byte>> early;     // before start()
  std::vector<std::vector<std::byte>> outgoing;  // written by OpenSSL, sent at the end of a step
  Event event;                                   // reported at the end of a step
  std::optional<std::string> mismatch;           // why the verify callback refused the peer
  unsigned retransmissions = 0;                  // of the current flight
  std::uint64_t timer_generation = 0;
  base::log::DropCounter dropped;
  // Records of the peer's that carried nothing: cut off, too short for the
  // cipher, of a stale epoch, replayed, or failing authentication (RFC 6347
  // section 4.1.2.7: dropped, never fatal).
  base::log::DropCounter dropped_records;
  // Of the datagram being read: record headers OpenSSL read, and the
  // records it took (alerts, handshake messages, application data).
  std::uint64_t headers_read = 0;
  std::uint64_t records_taken = 0;

  // Expires when the transport goes: handlers and callbacks check it.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  std::expected<void, DtlsError> init();
  // The certificate's context for these options, made when it has none yet.
  std::expected<detail::SslCtxPtr, DtlsError> shared_context() const;
  std::expected<detail::SslCtxPtr, DtlsError> make_context() const;
  void start(DtlsRole role, const Fingerprint& remote);
  void handle_datagram(std::span<const std::byte> datagram);
  void close();

  void feed(std::span<const std::byte> datagram);
  bool write_records(std::span<const std::byte> datagram);
  void count_dropped_records(std::uint64_t count);
  void advance_handshake();
  void handshake_done();
  void read_records();
  void fail(DtlsError error);
  void refuse_after_handshake(DtlsError error);
  void on_timer();
  void arm_timer();
  void finish_step();

  std::optional<std::string> check_peer(X509* peer);

  static Impl* of(SSL* ssl);
  static int bio_write(BIO* bio, const char* data, int length) noexcept;
  static const BIO_METHOD* datagram_method();
  static int verify_peer(int preverify_ok, X509_STORE_CTX* store) noexcept;
  static unsigned int retransmit_timer(SSL* ssl, unsigned int previous_us) noexcept;
  static void on_message(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                         void* arg) noexcept;
};

// --- OpenSSL callbacks. Each is a C trampoline: nothing may unwind into OpenSSL.

DtlsTransport::Impl* DtlsTransport::Impl::of(SSL* ssl) { return static_cast<Impl*>(SSL_get_app_data(ssl)); }

// Each write of OpenSSL is one datagram: during the handshake OpenSSL packs
// records into MTU-sized writes itself (its buffering BIO), afterwards every
// record is a write of its own.
int DtlsTransport::Impl::bio_write(BIO* bio, const char* data, int length) noexcept {
  auto* impl = static_cast<Impl*>(BIO_get_data(bio));
  if (!impl || length < 0) return -1;
  try {
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    impl->outgoing.emplace_back(bytes, bytes + length);
  } catch (...) {
    return -1;
  }
  return length;
}

namespace {

long bio_ctrl(BIO*, int command, long, void*) noexcept {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING: return 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) noexcept {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO*) noexcept { return 1; }

}  // namespace

// An immutable method table made once per process: OpenSSL hands out only
// about 127 BIO type indices, too few for one per transport.
const BIO_METHOD* DtlsTransport::Impl::datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velto dtls datagrams");
    if (m && (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_ctrl(m, bio_ctrl) != 1 ||
              BIO_meth_set_create(m, bio_create) != 1 || BIO_meth_set_destroy(m, bio_destroy) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// WebRTC certificates are self-signed, so the chain check says nothing: the
// fingerprint from the answer is the check, made here on the peer's leaf
// certificate so that a mismatch refuses the handshake with an alert.
int DtlsTransport::Impl::verify_peer(int, X509_STORE_CTX* store) noexcept {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* impl = ssl ? of(ssl) : nullptr;
  if (!impl) return 0;
  try {
    auto why = impl->check_peer(X509_STORE_CTX_get0_cert(store));
    if (!why) return 1;
    impl->mismatch = std::move(*why);
  } catch (...) {
  }
  // Tells the peer "bad_certificate" rather than the chain check's "unknown_ca".
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// OpenSSL asks for the next retransmission interval: 0 starts a new flight.
unsigned int DtlsTransport::Impl::retransmit_timer(SSL* ssl, unsigned int previous_us) noexcept {
  auto* impl = of(ssl);
  const auto initial = impl ? impl->options.initial_retransmit : std::chrono::milliseconds(400);
  const auto max = impl ? impl->options.max_retransmit : std::chrono::milliseconds(8000);
  const auto initial_us = static_cast<unsigned int>(std::chrono::microseconds(initial).count());
  const auto max_us = std::max(static_cast<unsigned int>(std::chrono::microseconds(max).count()), initial_us);
  if (previous_us == 0) {
    if (impl) impl->retransmissions = 0;
    return std::max(initial_us, 1u);
  }
  if (impl) ++impl->retransmissions;
  return previous_us >= max_us / 2 ? max_us : previous_us * 2;
}

// Counts what OpenSSL read: a record header for every record it looked at,
// a message for every record it took.
void DtlsTransport::Impl::on_message(int write_p, int, int content_type, const void*, size_t, SSL*,
                                     void* arg) noexcept {
  auto* impl = static_cast<Impl*>(arg);
  if (!impl || write_p) return;
  if (content_type == SSL3_RT_HEADER) {
    ++impl->headers_read;
  } else if (content_type == SSL3_RT_ALERT || content_type == SSL3_RT_HANDSHAKE ||
             content_type == SSL3_RT_CHANGE_CIPHER_SPEC) {
    ++impl->records_taken;
  }
}

std::optional<std::string> DtlsTransport::Impl::check_peer(X509* peer) {
  if (!remote) return std::string("dtls: peer certificate arrived before the answer's fingerprint");
  if (!peer) return std::string("dtls: peer sent no certificate");
  auto fingerprint = detail::fingerprint_of(peer);
  if (!fingerprint) return fingerprint.error().message();
  if (*fingerprint == *remote) return std::nullopt;
  return fmt::format("dtls: peer certificate does not match the fingerprint of its answer: expected {}, got {}",
                     remote->to_sdp(), fingerprint->to_sdp());
}

std::expected<detail::SslCtxPtr, DtlsError> DtlsTransport::Impl::shared_context() const {
  const auto& native = certificate->native();
  std::lock_guard lock(native.context_mutex);
  if (!native.context || native.context->srtp_profiles != options.srtp_profiles) {
    auto made = make_context();
    if (!made) return std::unexpected(made.error());
    native.context = Certificate::Native::Context{options.srtp_profiles, std::move(*made)};
  }
  SSL_CTX* ctx = native.context->ctx.get();
  if (SSL_CTX_up_ref(ctx) != 1) return std::unexpected(setup_error("SSL_CTX_up_ref"));
  return detail::SslCtxPtr(ctx);
}

// Everything here is the same for every transport with this certificate and
// these SRTP profiles; what differs per transport is set on its SSL.
std::expected<detail::SslCtxPtr, DtlsError> DtlsTransport::Impl::make_context() const {
  detail::SslCtxPtr made(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = made.get();
  if (!ctx) return std::unexpected(setup_error("SSL_CTX_new"));
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1) {
    return std::unexpected(setup_error("DTLS 1.2"));
  }
  const auto& native = certificate->native();
  if (SSL_CTX_use_certificate(ctx, native.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, native.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(setup_error("certificate"));
  }
  if (SSL_CTX_set_cipher_list(ctx, kCiphers) != 1) return std::unexpected(setup_error("cipher list"));
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return std::unexpected(setup_error("groups"));
  std::string profiles;
  for (const auto profile : options.srtp_profiles) {
    if (!profiles.empty()) profiles += ':';
    profiles += srtp::srtp_profile_name(profile);
  }
  if (profiles.empty()) {
    return std::unexpected(DtlsError(DtlsError::Kind::Setup, "dtls: setup: use_srtp: no SRTP profile allowed"));
  }
  // Unlike the rest of OpenSSL, this one returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, profiles.c_str()) != 0) return std::unexpected(setup_error("use_srtp"));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // No MTU discovery through the BIO (we have no socket), no renegotiation
  // (it could bring a second certificate), no session tickets. No
  // encrypt-then-MAC either: with it OpenSSL fails the whole connection on
  // the first CBC record whose MAC is wrong, which anyone who can send from
  // the peer's address can make; without it such a record is dropped, as
  // DTLS requires. The AEAD suites, which browsers pick, have no MAC of
  // their own.
  SSL_CTX_set_options(ctx,
                      SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC);
  SSL_CTX_set_read_ahead(ctx, 1);
  return made;
}

std::expected<void, DtlsError> DtlsTransport::Impl::init() {
  assert(callbacks.send && "a DtlsTransport needs a send callback");
  assert(certificate);
  detail::clear_openssl_errors();
  const auto* method = datagram_method();
  if (!method) return std::unexpected(setup_error("datagram BIO"));
  auto made = shared_context();
  if (!made) return std::unexpected(made.error());
  context = std::move(*made);

  ssl.reset(SSL_new(context.get()));
  if (!ssl) return std::unexpected(setup_error("SSL_new"));
  SSL_set_app_data(ssl.get(), this);
  incoming = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(method);
  if (!incoming || !out) {
    BIO_free(incoming);
    BIO_free(out);
    incoming = nullptr;
    return std::unexpected(setup_error("BIO_new"));
  }
  // An empty input asks for more instead of reporting the end of the stream.
  BIO_set_mem_eof_return(incoming, -1);
  BIO_set_data(out, this);
  SSL_set_bio(ssl.get(), incoming, out);
  // Returns the MTU it took, or 0 when it is below the DTLS minimum.
  if (SSL_set_mtu(ssl.get(), static_cast<long>(options.mtu)) <= 0) return std::unexpected(setup_error("MTU"));
  DTLS_set_timer_cb(ssl.get(), retransmit_timer);
  SSL_set_msg_callback(ssl.get(), on_message);
  SSL_set_msg_callback_arg(ssl.get(), this);
  return {};
}

void DtlsTransport::Impl::start(DtlsRole new_role, const Fingerprint& new_remote) {
  assert(state == DtlsState::New && "DtlsTransport::start is called once");
  if (state != DtlsState::New) return;
  role = new_role;
  remote = new_remote;
  state = DtlsState::Connecting;
  if (new_role == DtlsRole::Client) {
    SSL_set_connect_state(ssl.get());
  } else {
    SSL_set_accept_state(ssl.get());
  }
  base::log::debug(kTarget, "handshake starts as {}", dtls_role_name(new_role));
  advance_handshake();
  auto waiting = std::move(early);
  early.clear();
  for (const auto& datagram : waiting) {
    if (state != DtlsState::Connecting && state != DtlsState::Connected) break;
    feed(datagram);
  }
  finish_step();
}

void DtlsTransport::Impl::handle_datagram(std::span<const std::byte> datagram) {
  switch (state) {
    case DtlsState::New:
      if (early.size() < kMaxEarlyDatagrams && !datagram.empty()) {
        early.emplace_back(datagram.begin(), datagram.end());
      } else if (const auto total = dropped.add()) {
        base::log::debug(kTarget, "dropped a datagram that came before the handshake started (total={})", *total);
      }
      return;
    case DtlsState::Connecting:
    case DtlsState::Connected:
      feed(datagram);
      finish_step();
      return;
    case DtlsState::Failed:
    case DtlsState::Closed:
      if (const auto total = dropped.add()) {
        base::log::debug(kTarget, "dropped a datagram after the transport {} (total={})", dtls_state_name(state),
                         *total);
      }
      return;
  }
}

void DtlsTransport::Impl::close() {
  // OpenSSL refuses to shut down a handshake in progress.
  const bool connected = state == DtlsState::Connected;
  if (state == DtlsState::Failed || state == DtlsState::Closed) return;
  state = DtlsState::Closed;
  early.clear();
  // Whatever the step that called in here had still to report is void now.
  event = std::monostate{};
  if (connected) {
    detail::clear_openssl_errors();
    // Queues close_notify; the peer's answer to it is not awaited.
    SSL_shutdown(ssl.get());
    detail::clear_openssl_errors();
  }
  finish_step();
}

void DtlsTransport::Impl::feed(std::span<const std::byte> datagram) {
  if (datagram.empty() || datagram.size() > static_cast<std::size_t>(INT_MAX)) return;
  if (!write_records(datagram)) return;
  const bool was_connected = state == DtlsState::Connected;
  headers_read = 0;
  records_taken = 0;
  if (state == DtlsState::Connecting) advance_handshake();
  if (state == DtlsState::Connected) read_records();
  // Once connected, every record the peer sends is read: one that OpenSSL
  // looked at and did not take it dropped without a word.
  if (was_connected && headers_read > records_taken) count_dropped_records(headers_read - records_taken);
  // A datagram is a unit: bytes OpenSSL left unread (a cut-off record) must
  // not run into the next datagram.
  (void)BIO_reset(incoming);
}

// Hands the datagram's records to OpenSSL, leaving out those that cannot be
// genuine: a content type DTLS 1.2 does not have, another version, a body
// longer than a record may be or cut off by the datagram's end, a
// protected epoch with a body too short for the cipher, or, once connected,
// another epoch than the connection's. OpenSSL would drop
// most of them too, but some (the short ones above all, and odd sequences of
// the others) make it end the connection. False when nothing is left.
bool DtlsTransport::Impl::write_records(std::span<const std::byte> datagram) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get());
  if (!cipher) cipher = SSL_get_pending_cipher(ssl.get());
  const auto minimum = sealed_minimum(cipher);
  std::uint64_t refused = 0;
  bool wrote = false;
  std::size_t at = 0;
  while (at < datagram.size()) {
    const auto left = datagram.size() - at;
    if (left < kRecordHeader) {
      ++refused;
      break;
    }
    const auto type = base::wire::u8(datagram, at);
    const auto version = base::wire::u16(datagram, at + 1);
    const auto epoch = base::wire::u16(datagram, at + 3);
    const std::size_t length = base::wire::u16(datagram, at + 11);
    if (length > left - kRecordHeader) {
      ++refused;
      break;
    }
    const bool known_type = type >= SSL3_RT_CHANGE_CIPHER_SPEC && type <= SSL3_RT_APPLICATION_DATA;
    // A DTLS 1.2 client may send its first flight with the DTLS 1.0 version.
    const bool known_version = version == DTLS1_2_VERSION || (version == DTLS1_VERSION && epoch == 0);
    const bool fits = length <= SSL3_RT_MAX_ENCRYPTED_LENGTH && (epoch == 0 || length >= minimum);
    // Once connected only the epoch of the agreed keys has anything for us:
    // the handshake's is over (a retransmitted last flight is answered from
    // its protected Finished alone) and there is no renegotiation.
    const bool live_epoch = state != DtlsState::Connected || epoch == 1;
    const auto record = datagram.subspan(at, kRecordHeader + length);
    at += record.size();
    if (!known_type || !known_version || !fits || !live_epoch) {
      ++refused;
      continue;
    }
    if (BIO_write(incoming, record.data(), static_cast<int>(record.size())) != static_cast<int>(record.size())) {
      detail::clear_openssl_errors();
      (void)BIO_reset(incoming);
      return false;
    }
    wrote = true;
  }
  if (refused > 0) count_dropped_records(refused);
  return wrote;
}

void DtlsTransport::Impl::count_dropped_records(std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (const auto total = dropped_records.add()) {
      base::log::debug(kTarget, "dropped a record that did not authenticate (total={})", *total);
    }
  }
}

void DtlsTransport::Impl::advance_handshake() {
  detail::clear_openssl_errors();
  const int result = SSL_do_handshake(ssl.get());
  if (result == 1) {
    handshake_done();
    return;
  }
  const int reason = SSL_get_error(ssl.get(), result);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return;
  auto openssl = detail::take_openssl_errors(fmt::format("SSL_get_error {}", reason));
  if (mismatch) {
    fail(DtlsError(DtlsError::Kind::FingerprintMismatch, *mismatch));
  } else {
    fail(DtlsError(DtlsError::Kind::Handshake, "dtls: handshake failed: " + openssl));
  }
}

void DtlsTransport::Impl::handshake_done() {
  // The verify callback already refused a wrong certificate; this repeats the
  // check on what the handshake actually used before any key leaves here.
  if (auto why = check_peer(SSL_get0_peer_certificate(ssl.get()))) {
    refuse_after_handshake(DtlsError(DtlsError::Kind::FingerprintMismatch, std::move(*why)));
    return;
  }
  const auto profile = profile_of(SSL_get_selected_srtp_profile(ssl.get()));
  if (!profile) {
    refuse_after_handshake(
        DtlsError(DtlsError::Kind::Handshake, "dtls: handshake failed: the peer agreed to no SRTP profile"));
    return;
  }
  const auto key = srtp::srtp_master_key_length(*profile);
  const auto salt = srtp::srtp_master_salt_length(*profile);
  // client key, server key, client salt, server salt (RFC 5764, section 4.2)
  std::vector<unsigned char> material(2 * (key + salt));
  if (SSL_export_keying_material(ssl.get(), material.data(), material.size(), kExporterLabel.data(),
                                 kExporterLabel.size(), nullptr, 0, 0) != 1) {
    refuse_after_handshake(
        DtlsError(DtlsError::Kind::Handshake, "dtls: keying material export failed: " + detail::take_openssl_errors()));
    return;
  }
  auto master = [&](bool client) {
    std::vector<std::byte> out(key + salt);
    std::memcpy(out.data(), material.data() + (client ? 0 : key), key);
    std::memcpy(out.data() + key, material.data() + 2 * key + (client ? 0 : salt), salt);
    return out;
  };
  const bool we_are_client = role == DtlsRole::Client;
  srtp::SrtpKeys keys(*profile, master(we_are_client), master(!we_are_client));
  OPENSSL_cleanse(material.data(), material.size());

  state = DtlsState::Connected;
  base::log::info(kTarget, "handshake done as {}: {} {} {}", dtls_role_name(*role), SSL_get_version(ssl.get()),
                  srtp::srtp_profile_name(*profile), SSL_get_cipher_name(ssl.get()));
  event = std::move(keys);
  // Records that came in the same datagram as the last flight.
  read_records();
}

void DtlsTransport::Impl::read_records() {
  for (;;) {
    detail::clear_openssl_errors();
    unsigned char buffer[2048];
    const int result = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (result > 0) {
      ++records_taken;
      // No data channels: application data has no reader.
      if (const auto total = dropped.add()) {
        base::log::debug(kTarget, "dropped {} bytes of application data (total={})", result, *total);
      }
      continue;
    }
    const int reason = SSL_get_error(ssl.get(), result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return;
    if (reason == SSL_ERROR_ZERO_RETURN) {
      base::log::info(kTarget, "peer sent close_notify");
      state = DtlsState::Closed;
      // Answer with our own close_notify, as TLS asks.
      SSL_shutdown(ssl.get());
      detail::clear_openssl_errors();
      if (std::holds_alternative<std::monostate>(event)) event = PeerClosed{};
      return;
    }
    fail(DtlsError(DtlsError::Kind::Failed,
                   "dtls: connection failed: " + detail::take_openssl_errors(fmt::format("SSL_get_error {}", reason))));
    return;
  }
}

// The peer considers the handshake done: close_notify tells it otherwise.
void DtlsTransport::Impl::refuse_after_handshake(DtlsError error) {
  SSL_shutdown(ssl.get());
  detail::clear_openssl_errors();
  fail(std::move(error));
}

void DtlsTransport::Impl::fail(DtlsError error) {
  base::log::debug(kTarget, "{}", error.message());
  state = DtlsState::Failed;
  // A failure in the same step as the keys replaces them: no SRTP session
  // may start on a failed association.
  event = std::move(error);
}

void DtlsTransport::Impl::on_timer() {
  if (state != DtlsState::Connecting && state != DtlsState::Connected) return;
  detail::clear_openssl_errors();
  const int result = DTLSv1_handle_timeout(ssl.get());
  if (result < 0) {
    auto openssl = detail::take_openssl_errors();
    if (state == DtlsState::Connecting) {
      fail(DtlsError(DtlsError::Kind::Timeout, "dtls: handshake timed out: the peer stopped answering: " + openssl));
    } else {
      fail(DtlsError(DtlsError::Kind::Failed, "dtls: connection failed: " + openssl));
    }
  } else if (result > 0) {
    base::log::debug(kTarget, "retransmitted a flight ({})", retransmissions);
  }
  finish_step();
}

void DtlsTransport::Impl::arm_timer() {
  ++timer_generation;
  timeval left{};
  if ((state != DtlsState::Connecting && state != DtlsState::Connected) || DTLSv1_get_timeout(ssl.get(), &left) != 1) {
    timer.cancel();
    return;
  }
  timer.expires_after(std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec));
  timer.async_wait(
      [this, token = std::weak_ptr<int>(alive), generation = timer_generation](const boost::system::error_code& error) {
        if (token.expired() || error || generation != timer_generation) return;
        on_timer();
      });
}

// Ends every step: re-arms the timer, then sends what OpenSSL wrote, then
// reports the step's event. The callbacks come last so that the transport is
// consistent when a callee calls back in or destroys it.
void DtlsTransport::Impl::finish_step() {
  arm_timer();
  const std::weak_ptr<int> token = alive;
  while (!outgoing.empty()) {
    auto batch = std::move(outgoing);
    outgoing.clear();
    for (const auto& datagram : batch) {
      auto send = callbacks.send;
      send(datagram);
      if (token.expired()) return;
    }
  }
  auto happened = std::exchange(event, std::monostate{});
  if (auto* keys = std::get_if<srtp::SrtpKeys>(&happened)) {
    if (auto on_connected = callbacks.on_connected) on_connected(std::move(*keys));
  } else if (auto* error = std::get_if<DtlsError>(&happened)) {
    if (auto on_failed = callbacks.on_failed) on_failed(*error);
  } else if (std::holds_alternative<PeerClosed>(happened)) {
    if (auto on_closed = callbacks.on_closed) on_closed();
  }
}

// --- The facade.

std::expected<std::unique_ptr<DtlsTransport>, DtlsError> DtlsTransport::create(
    boost::asio::any_io_executor executor, std::shared_ptr<const Certificate> certificate, DtlsCallbacks callbacks,
    DtlsOptions options) {
  auto impl = std::make_unique<Impl>(std::move(executor), std::move(certificate), std::move(callbacks), options);
  if (auto ok = impl->init(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<DtlsTransport>(new DtlsTransport(std::move(impl)));
}

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DtlsTransport::~DtlsTransport() {
  if (impl_) impl_->timer.cancel();
}

void DtlsTransport::start(DtlsRole role, const Fingerprint& remote) { impl_->start(role, remote); }
void DtlsTransport::handle_datagram(std::span<const std::byte> datagram) { impl_->handle_datagram(datagram); }
void DtlsTransport::close() { impl_->close(); }
DtlsState DtlsTransport::state() const { return impl_->state; }
std::uint64_t DtlsTransport::dropped_records() const { return impl_->dropped_records.total(); }
std::optional<DtlsRole> DtlsTransport::role() const { return impl_->role; }

}  // namespace velto::webrtc::dtls
