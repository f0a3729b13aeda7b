/*
 * Builds the shared setup that peer connections are made from. MediaEngine keeps one codec list
 * and one feedback list per media kind, plus a single header extension table whose entries carry a
 * flag per kind. The configure calls of InterceptorRegistry switch on a flag and write feedback
 * and extensions into the MediaEngine they are given. Api::create takes that engine by value, so
 * the configure calls must run before it is passed in. Api::create then generates the certificate,
 * picks a scheduler and puts everything into one Shared block that every new PeerConnectionImpl
 * receives.
 */
#include "webrtc/api.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "webrtc/ice/udp_mux.hpp"
#include "webrtc/pc/peer_connection_impl.hpp"

namespace velto::webrtc {
namespace {

// Appends the feedback only when the codec does not list it yet. Feedback registered twice, or a
// codec registered after its feedback, therefore never gets a duplicate entry.
void add_feedback(rtp::RtpCodec& codec, const rtp::RtcpFeedback& feedback) {
  auto& list = codec.capability.rtcp_feedback;
  if (std::find(list.begin(), list.end(), feedback) == list.end()) list.push_back(feedback);
}

}  // namespace

// A value outside the listed enumerators falls through the switch to "unknown".
std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "unknown";
}

std::string_view to_string(SignalingState state) {
  switch (state) {
    case SignalingState::Stable: return "stable";
    case SignalingState::HaveLocalOffer: return "have-local-offer";
    case SignalingState::Closed: return "closed";
  }
  return "unknown";
}

// --- MediaEngine -----------------------------------------------------------------

std::expected<void, base::Error> MediaEngine::register_codec(const rtp::RtpCodec& codec, rtp::MediaKind kind) {
  const auto& cap = codec.capability;
  // RTP payload types are 7 bits, so 0..127 is the whole valid range.
  if (codec.payload_type > 127)
    return std::unexpected(base::Error(fmt::format("codec: payload type {}", codec.payload_type)));
  if (rtp::media_kind_of(cap.mime_type) != kind) {
    return std::unexpected(
        base::Error(fmt::format("codec: {} is no {} codec", cap.mime_type, rtp::media_kind_name(kind))));
  }
  if (cap.clock_rate == 0)
    return std::unexpected(base::Error(fmt::format("codec: {} with clock rate 0", cap.mime_type)));
  // Both lists are searched whatever the kind. For example, if audio already holds 111,
  // registering video 111 fails and names the audio codec's MIME type.
  for (const auto* list : {&video_, &audio_}) {
    for (const auto& c : *list) {
      if (c.payload_type == codec.payload_type) {
        return std::unexpected(base::Error(
            fmt::format("codec: payload type {} is already {}", codec.payload_type, c.capability.mime_type)));
      }
    }
  }
  // The codec lands at the back, so registration order is preference order.
  auto& list = kind == rtp::MediaKind::Video ? video_ : audio_;
  list.push_back(codec);
  // The new codec takes every feedback already registered for its kind; register_feedback covers
  // the codecs that were added before.
  for (const auto& fb : kind == rtp::MediaKind::Video ? video_feedback_ : audio_feedback_)
    add_feedback(list.back(), fb);
  return {};
}

std::expected<void, base::Error> MediaEngine::register_header_extension(std::string_view uri, rtp::MediaKind kind) {
  if (uri.empty()) return std::unexpected(base::Error("header extension: empty uri"));
  // A URI is looked up regardless of kind, so registering it for the second kind reuses its entry
  // and its id.
  auto it =
      std::find_if(extensions_.begin(), extensions_.end(), [&](const Extension& e) { return e.extension.uri == uri; });
  if (it == extensions_.end()) {
    // RFC 8285 4.2: ids 1..14 in the one-byte form.
    if (extensions_.size() >= 14) return std::unexpected(base::Error("header extension: no id left"));
    extensions_.push_back(
        {rtp::RtpHeaderExtension{static_cast<std::uint8_t>(extensions_.size() + 1), std::string(uri)}});
    // Points the iterator at the entry just appended, so the kind flag below is set on it.
    it = std::prev(extensions_.end());
  }
  (kind == rtp::MediaKind::Video ? it->video : it->audio) = true;
  return {};
}

void MediaEngine::register_feedback(const rtp::RtcpFeedback& feedback, rtp::MediaKind kind) {
  auto& feedbacks = kind == rtp::MediaKind::Video ? video_feedback_ : audio_feedback_;
  if (std::find(feedbacks.begin(), feedbacks.end(), feedback) == feedbacks.end()) feedbacks.push_back(feedback);
  // Also adds the feedback to codecs already registered; later codecs get it from the kind's list
  // in register_codec.
  for (auto& codec : kind == rtp::MediaKind::Video ? video_ : audio_) add_feedback(codec, feedback);
}

std::vector<rtp::RtpCodec> MediaEngine::codecs(rtp::MediaKind kind) const {
  // Returns a copy of the list, so callers cannot change the engine.
  return kind == rtp::MediaKind::Video ? video_ : audio_;
}

std::vector<rtp::RtpHeaderExtension> MediaEngine::header_extensions(rtp::MediaKind kind) const {
  std::vector<rtp::RtpHeaderExtension> out;
  for (const auto& e : extensions_) {
    // Keeps table order, which is id order, and keeps only entries flagged for the kind.
    if (kind == rtp::MediaKind::Video ? e.video : e.audio) out.push_back(e.extension);
  }
  return out;
}

// --- InterceptorRegistry -----------------------------------------------------------

std::expected<void, base::Error> InterceptorRegistry::configure_nack(MediaEngine& media) {
  // NACK is announced for video only, as plain "nack" and as "nack pli". This call never fails.
  media.register_feedback({"nack", ""}, rtp::MediaKind::Video);
  media.register_feedback({"nack", "pli"}, rtp::MediaKind::Video);
  nack_ = true;
  return {};
}

std::expected<void, base::Error> InterceptorRegistry::configure_rtcp_reports() {
  // Only switches the flag; nothing is announced in the media engine.
  reports_ = true;
  return {};
}

std::expected<void, base::Error> InterceptorRegistry::configure_twcc(MediaEngine& media) {
  for (auto kind : {rtp::MediaKind::Video, rtp::MediaKind::Audio}) {
    // Video runs first and assigns the id; the audio pass finds the same URI and shares that id.
    // On failure the function returns before twcc_ is set.
    if (auto ok = media.register_header_extension(rtp::kTransportWideCcUri, kind); !ok) return ok;
    media.register_feedback({"transport-cc", ""}, kind);
  }
  twcc_ = true;
  return {};
}

// --- Api ---------------------------------------------------------------------------

std::expected<std::shared_ptr<Api>, base::Error> Api::create(SettingEngine settings, MediaEngine media,
                                                             InterceptorRegistry interceptors) {
  // Checked first because the default scheduler below needs the mux's executor.
  if (!settings.udp_mux) return std::unexpected(base::Error("webrtc api: no udp mux"));
  auto certificate = dtls::Certificate::generate();
  if (!certificate) return std::unexpected(base::Error(certificate.error().message()));
  auto shared = std::make_shared<Shared>();
  // Runs before settings is moved from, because it reads settings.udp_mux.
  shared->scheduler = settings.scheduler ? settings.scheduler : net::asio_scheduler(settings.udp_mux->executor());
  shared->settings = std::move(settings);
  shared->media = std::move(media);
  shared->interceptors = interceptors;
  shared->certificate = std::move(*certificate);
  // The constructor is private, so the object is made with new rather than make_shared.
  return std::shared_ptr<Api>(new Api(std::move(shared)));
}

std::expected<std::shared_ptr<PeerConnection>, base::Error> Api::new_peer_connection(
    const PeerConnectionConfig& config) const {
  // Every connection receives the same Shared block, so all of them use one certificate and one
  // media engine.
  auto pc = pc::PeerConnectionImpl::create(shared_, config);
  if (!pc) return std::unexpected(pc.error());
  // The created connection is handed back as a shared_ptr to PeerConnection.
  return std::shared_ptr<PeerConnection>(std::move(*pc));
}

// Both accessors return references into the shared block, valid for as long as it lives.
const MediaEngine& Api::media() const { return shared_->media; }
const InterceptorRegistry& Api::interceptors() const { return shared_->interceptors; }

}  // namespace velto::webrtc
