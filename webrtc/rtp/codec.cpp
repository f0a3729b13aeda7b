/*
 * MIME type helpers: the media kind from the top-level type, the subtype after the slash, and the
 * ASCII case-insensitive comparison that the kind lookup and packetizer choice rely on.
 */
#include "webrtc/rtp/codec.hpp"

#include <cctype>

namespace velto::webrtc::rtp {

std::string_view media_kind_name(MediaKind kind) { return kind == MediaKind::Video ? "video" : "audio"; }

std::optional<MediaKind> media_kind_of(std::string_view mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto type = mime_type.substr(0, slash);
  if (mime_equal(type, "video")) return MediaKind::Video;
  if (mime_equal(type, "audio")) return MediaKind::Audio;
  return std::nullopt;
}

std::string_view mime_subtype(std::string_view mime_type) {
  const auto slash = mime_type.find('/');
  // Without a slash, the whole string counts as the subtype.
  return slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1);
}

bool mime_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Casting to unsigned char keeps std::tolower defined for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace velto::webrtc::rtp
