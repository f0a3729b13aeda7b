#pragma once
// Where this build of the program finds its service: the signaling address,
// the web site's hosts, the viewer page and the public STUN servers. Each
// value is defined here once; a deployment elsewhere changes only this file.

#include <array>
#include <cstdint>
#include <string_view>

namespace velto::core::deployment {

// The signaling service when VELTO_SIGNAL_URL does not say otherwise.
inline constexpr std::string_view kSignalUrl = "wss://velto.live";

// The hosts of the service's own web site; a signaling address on one of
// them gets its viewer links on the viewer host.
inline constexpr std::array<std::string_view, 4> kWebHosts = {"velto.live", "www.velto.live", "app.velto.live",
                                                              "ver.velto.live"};

// The page viewers open, followed by '/' and the room code.
inline constexpr std::string_view kViewerBase = "https://ver.velto.live";

// The program's client id at the voice-chat service, for its rich presence.
inline constexpr std::string_view kDiscordClientId = "1389617283612835861";

// The Ed25519 public key that signs the update manifests, as 64 lowercase
// hex digits (VELTO_UPDATE_PUBKEY replaces it).
inline constexpr std::string_view kUpdatePubkey = "4dc58e20a4e8c93183e71a574e697e44a4f493024dc2a196ef1c59a7cdaf6786";

// The installer's application id, whose uninstall entry carries the
// installed version.
inline constexpr std::string_view kInstallerAppId = "{8F3C6A2E-5B1D-4C7E-9A0F-2D6B8E4C1A73}";

struct StunServer {
  std::string_view host;
  std::uint16_t port;
};

// Public STUN servers of three providers, in the order the program offers
// and probes them.
inline constexpr std::array<StunServer, 4> kStunServers = {{
    {"stun.cloudflare.com", 3478},
    {"stun.l.google.com", 19302},
    {"stun1.l.google.com", 19302},
    {"global.stun.twilio.com", 3478},
}};

}  // namespace velto::core::deployment
