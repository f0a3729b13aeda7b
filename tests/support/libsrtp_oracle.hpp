#pragma once
// libsrtp2 as the oracle of our SRTP: the stack's tests check ours against it
// packet for packet, and the SRTP benchmark measures the two side by side.
// Header only, so that nothing but the programs that include it (and link
// libsrtp2 themselves) ever carries the library.

#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "webrtc/srtp/srtp_keys.hpp"

namespace velto::test {

class LibSrtp {
 public:
  enum class Side : std::uint8_t { Outbound, Inbound };

  // One direction of a session under `master` (key then salt). Outbound
  // sessions allow a packet to be protected again (a resend), as ours do.
  // Without rtcp_encrypted, SRTCP is authenticated only (the E flag clear).
  static std::unique_ptr<LibSrtp> create(webrtc::srtp::SrtpProfile profile, std::span<const std::byte> master,
                                         Side side, bool rtcp_encrypted = true) {
    static std::once_flag once;
    static srtp_err_status_t initialised = srtp_err_status_init_fail;
    std::call_once(once, [] { initialised = srtp_init(); });
    if (initialised != srtp_err_status_ok) return nullptr;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (profile == webrtc::srtp::SrtpProfile::AeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    if (!rtcp_encrypted) policy.rtcp.sec_serv = sec_serv_auth;
    std::vector<unsigned char> key(master.size());
    std::memcpy(key.data(), master.data(), master.size());
    policy.key = key.data();
    policy.ssrc.type = side == Side::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.window_size = 1024;
    policy.allow_repeat_tx = side == Side::Outbound ? 1 : 0;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) return nullptr;
    return std::unique_ptr<LibSrtp>(new LibSrtp(session));
  }

  ~LibSrtp() { srtp_dealloc(session_); }
  LibSrtp(const LibSrtp&) = delete;
  LibSrtp& operator=(const LibSrtp&) = delete;

  // Each works on `packet` in place (resized to the result) and returns
  // libsrtp's status; the packet is unchanged when that is not ok.
  srtp_err_status_t protect_rtp(std::vector<std::byte>& packet) { return run(srtp_protect, packet); }
  srtp_err_status_t unprotect_rtp(std::vector<std::byte>& packet) { return run(srtp_unprotect, packet); }
  srtp_err_status_t protect_rtcp(std::vector<std::byte>& packet) { return run(srtp_protect_rtcp, packet); }
  srtp_err_status_t unprotect_rtcp(std::vector<std::byte>& packet) { return run(srtp_unprotect_rtcp, packet); }

  // For the benchmark, which hands libsrtp its own word-aligned buffers.
  srtp_t native() const { return session_; }

 private:
  explicit LibSrtp(srtp_t session) : session_(session) {}

  // libsrtp reads headers as 32-bit words: the packet goes through an aligned copy.
  srtp_err_status_t run(srtp_err_status_t (*call)(srtp_t, void*, int*), std::vector<std::byte>& packet) {
    words_.assign((packet.size() + SRTP_MAX_TRAILER_LEN + 3) / 4, 0);
    std::memcpy(words_.data(), packet.data(), packet.size());
    int length = static_cast<int>(packet.size());
    const auto status = call(session_, words_.data(), &length);
    if (status != srtp_err_status_ok) return status;
    packet.resize(static_cast<std::size_t>(length));
    std::memcpy(packet.data(), words_.data(), packet.size());
    return status;
  }

  srtp_t session_;
  std::vector<std::uint32_t> words_;
};

}  // namespace velto::test
