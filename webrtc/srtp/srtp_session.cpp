#include "webrtc/srtp/srtp_session.hpp"

#include <srtp2/srtp.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/log.hpp"

namespace velto::webrtc::srtp {

namespace {

constexpr std::string_view kTarget = "velto_webrtc::srtp";

constexpr std::size_t kRtpHeaderSize = 12;
constexpr std::size_t kRtcpHeaderSize = 8;  // common header and sender SSRC
constexpr std::size_t kSrtcpIndexSize = 4;

std::string_view status_text(srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_ok: return "ok";
    case srtp_err_status_fail: return "unspecified failure";
    case srtp_err_status_bad_param: return "unsupported parameter";
    case srtp_err_status_alloc_fail: return "out of memory";
    case srtp_err_status_dealloc_fail: return "could not free memory";
    case srtp_err_status_init_fail: return "could not initialise";
    case srtp_err_status_terminus: return "cannot process request";
    case srtp_err_status_auth_fail: return "authentication failed";
    case srtp_err_status_cipher_fail: return "cipher failed";
    case srtp_err_status_replay_fail: return "replayed packet";
    case srtp_err_status_replay_old: return "packet too old for the replay window";
    case srtp_err_status_algo_fail: return "algorithm failed its self test";
    case srtp_err_status_no_such_op: return "unsupported operation";
    case srtp_err_status_no_ctx: return "no context";
    case srtp_err_status_cant_check: return "cannot check";
    case srtp_err_status_key_expired: return "key usage limit reached";
    case srtp_err_status_socket_err: return "socket error";
    case srtp_err_status_signal_err: return "signal error";
    case srtp_err_status_nonce_bad: return "bad nonce";
    case srtp_err_status_read_fail: return "read failed";
    case srtp_err_status_write_fail: return "write failed";
    case srtp_err_status_parse_err: return "malformed packet";
    case srtp_err_status_encode_err: return "encoding failed";
    case srtp_err_status_semaphore_err: return "semaphore error";
    case srtp_err_status_pfkey_err: return "pfkey error";
    case srtp_err_status_bad_mki: return "bad MKI";
    case srtp_err_status_pkt_idx_old: return "packet index too old";
    case srtp_err_status_pkt_idx_adv: return "packet index advanced too far";
  }
  return "unknown status";
}

SrtpError::Kind status_kind(srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_auth_fail: return SrtpError::Kind::Auth;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old: return SrtpError::Kind::Replay;
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err: return SrtpError::Kind::BadPacket;
    default: return SrtpError::Kind::Failed;
  }
}

SrtpError status_error(std::string_view operation, srtp_err_status_t status) {
  return SrtpError(status_kind(status),
                   fmt::format("srtp: {}: {} ({})", operation, status_text(status), static_cast<int>(status)));
}

void log_handler(srtp_log_level_t level, const char* message, void*) noexcept {
  // Called by libsrtp: nothing may unwind into it.
  try {
    const auto text = message ? std::string_view(message) : std::string_view();
    if (level == srtp_log_level_error || level == srtp_log_level_warning) {
      base::log::warn(kTarget, "libsrtp: {}", text);
    } else {
      base::log::debug(kTarget, "libsrtp: {}", text);
    }
  } catch (...) {
  }
}

// libsrtp keeps a process-wide crypto kernel that srtp_init() sets up once
// before any session exists; it is never shut down, since sessions may live
// until the process ends. This one-time cell is the library's requirement,
// not state of ours.
srtp_err_status_t library_status() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_init_fail;
  std::call_once(once, [] {
    status = srtp_init();
    if (status == srtp_err_status_ok) srtp_install_log_handler(log_handler, nullptr);
  });
  return status;
}

bool set_policy(SrtpProfile profile, srtp_crypto_policy_t& rtp, srtp_crypto_policy_t& rtcp) {
  switch (profile) {
    case SrtpProfile::AeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&rtcp);
      return true;
    case SrtpProfile::Aes128CmSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&rtcp);
      return true;
  }
  return false;
}

std::size_t tag_length(SrtpProfile profile) { return profile == SrtpProfile::AeadAes128Gcm ? 16 : 10; }

struct SessionDeleter {
  void operator()(srtp_ctx_t_* session) const { srtp_dealloc(session); }
};
using SessionPtr = std::unique_ptr<srtp_ctx_t_, SessionDeleter>;

std::expected<SessionPtr, SrtpError> make_session(SrtpProfile profile, const std::vector<std::byte>& master,
                                                  bool outbound) {
  const auto side = outbound ? "local" : "remote";
  const auto want = srtp_master_key_length(profile) + srtp_master_salt_length(profile);
  if (master.size() != want) {
    return std::unexpected(
        SrtpError(SrtpError::Kind::Setup, fmt::format("srtp: create session: {} master key is {} bytes, {} needs {}",
                                                      side, master.size(), srtp_profile_name(profile), want)));
  }
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (!set_policy(profile, policy.rtp, policy.rtcp)) {
    return std::unexpected(SrtpError(SrtpError::Kind::Setup, "srtp: create session: unknown profile"));
  }
  // libsrtp derives its session keys at creation and keeps no pointer to this copy.
  std::vector<unsigned char> key(master.size());
  std::memcpy(key.data(), master.data(), master.size());
  policy.key = key.data();
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.window_size = SrtpSession::kReplayWindow;
  // A NACKed packet is protected a second time with the same index.
  policy.allow_repeat_tx = outbound ? 1 : 0;
  srtp_t session = nullptr;
  const auto status = srtp_create(&session, &policy);
  OPENSSL_cleanse(key.data(), key.size());
  if (status != srtp_err_status_ok) {
    auto error = status_error("create session", status);
    return std::unexpected(SrtpError(SrtpError::Kind::Setup, error.message()));
  }
  return SessionPtr(session);
}

bool aligned(const std::byte* data) { return reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint32_t) == 0; }

}  // namespace

struct SrtpSession::Native {
  SessionPtr outbound;
  SessionPtr inbound;
  // libsrtp reads headers as 32-bit words; a packet at an odd address is
  // copied here first.
  std::vector<std::uint32_t> scratch;

  using Call = srtp_err_status_t (*)(srtp_t, void*, int*);

  std::expected<std::size_t, SrtpError> run(Call call, srtp_t session, std::string_view operation,
                                            std::span<std::byte> buffer, std::size_t size) {
    if (buffer.size() > static_cast<std::size_t>(INT_MAX)) buffer = buffer.first(INT_MAX);
    int length = static_cast<int>(size);
    srtp_err_status_t status;
    if (aligned(buffer.data())) {
      status = call(session, buffer.data(), &length);
    } else {
      scratch.resize((buffer.size() + 3) / 4);
      std::memcpy(scratch.data(), buffer.data(), size);
      status = call(session, scratch.data(), &length);
      if (status == srtp_err_status_ok) std::memcpy(buffer.data(), scratch.data(), static_cast<std::size_t>(length));
    }
    if (status != srtp_err_status_ok) return std::unexpected(status_error(operation, status));
    return static_cast<std::size_t>(length);
  }
};

std::expected<std::unique_ptr<SrtpSession>, SrtpError> SrtpSession::create(const SrtpKeys& keys) {
  if (const auto status = library_status(); status != srtp_err_status_ok) {
    auto error = status_error("init", status);
    return std::unexpected(SrtpError(SrtpError::Kind::Setup, error.message()));
  }
  auto outbound = make_session(keys.profile, keys.local, true);
  if (!outbound) return std::unexpected(outbound.error());
  auto inbound = make_session(keys.profile, keys.remote, false);
  if (!inbound) return std::unexpected(inbound.error());
  auto native = std::make_unique<Native>();
  native->outbound = std::move(*outbound);
  native->inbound = std::move(*inbound);
  return std::unique_ptr<SrtpSession>(new SrtpSession(keys.profile, std::move(native)));
}

SrtpSession::SrtpSession(SrtpProfile profile, std::unique_ptr<Native> native)
    : profile_(profile), native_(std::move(native)) {}

SrtpSession::~SrtpSession() = default;

std::size_t SrtpSession::rtp_overhead() const { return tag_length(profile_); }
std::size_t SrtpSession::rtcp_overhead() const { return kSrtcpIndexSize + tag_length(profile_); }

std::expected<std::size_t, SrtpError> SrtpSession::protect_rtp(std::span<std::byte> buffer, std::size_t size) {
  if (size < kRtpHeaderSize || size > buffer.size()) {
    return std::unexpected(
        SrtpError(SrtpError::Kind::BadPacket, fmt::format("srtp: protect rtp: {} bytes is no RTP packet", size)));
  }
  if (buffer.size() - size < rtp_overhead() || size + rtp_overhead() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SrtpError(SrtpError::Kind::NoRoom,
                                     fmt::format("srtp: protect rtp: no room for the {}-byte tag", rtp_overhead())));
  }
  return native_->run(srtp_protect, native_->outbound.get(), "protect rtp", buffer, size);
}

std::expected<std::size_t, SrtpError> SrtpSession::protect_rtcp(std::span<std::byte> buffer, std::size_t size) {
  if (size < kRtcpHeaderSize || size > buffer.size()) {
    return std::unexpected(
        SrtpError(SrtpError::Kind::BadPacket, fmt::format("srtp: protect rtcp: {} bytes is no RTCP packet", size)));
  }
  if (buffer.size() - size < rtcp_overhead() || size + rtcp_overhead() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SrtpError(
        SrtpError::Kind::NoRoom, fmt::format("srtp: protect rtcp: no room for the {}-byte trailer", rtcp_overhead())));
  }
  return native_->run(srtp_protect_rtcp, native_->outbound.get(), "protect rtcp", buffer, size);
}

std::expected<std::size_t, SrtpError> SrtpSession::unprotect_rtp(std::span<std::byte> packet) {
  if (packet.size() < kRtpHeaderSize + rtp_overhead() || packet.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SrtpError(SrtpError::Kind::BadPacket,
                                     fmt::format("srtp: unprotect rtp: {} bytes is no SRTP packet", packet.size())));
  }
  return native_->run(srtp_unprotect, native_->inbound.get(), "unprotect rtp", packet, packet.size());
}

std::expected<std::size_t, SrtpError> SrtpSession::unprotect_rtcp(std::span<std::byte> packet) {
  if (packet.size() < kRtcpHeaderSize + rtcp_overhead() || packet.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SrtpError(SrtpError::Kind::BadPacket,
                                     fmt::format("srtp: unprotect rtcp: {} bytes is no SRTCP packet", packet.size())));
  }
  return native_->run(srtp_unprotect_rtcp, native_->inbound.get(), "unprotect rtcp", packet, packet.size());
}

}  // namespace velto::webrtc::srtp
