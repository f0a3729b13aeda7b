#pragma once
// The update manifest: its Ed25519 signature over a canonical form of
// itself, and the record read from it once the signature holds.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace velto::app::update {

struct Asset {
  std::string url;
  std::string sha256;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct Manifest {
  std::string version;
  std::optional<Asset> windows_zip;
  std::optional<Asset> macos;
  std::optional<Asset> macos_app;
  std::string signature;
  std::optional<std::string> pubkey_hint;
};

using PublicKey = std::array<std::uint8_t, 32>;

// The built-in key text: one key as 64 lowercase hex digits.
std::string_view builtin_update_pubkey();

// VELTO_UPDATE_PUBKEY when set, valid UTF-8 and not blank; else the built-in text.
std::string update_key_text();

// Every piece of `key_text` (split at white space and ',') that decodes from
// hex to exactly 32 bytes, in order.
std::vector<PublicKey> update_public_keys(std::string_view key_text);

// The canonical copy: objects ordered by key bytes, the top-level
// "signature" member left out when `top_level`.
base::json::Value canonical_manifest_json(const base::json::Value& value, bool top_level);

// The compact bytes that are signed.
std::string canonical_manifest_bytes(const base::json::Value& value);

// Verifies `body` against the keys of `key_text` and reads the manifest.
std::expected<Manifest, std::string> parse_verified_manifest(std::string_view body, std::string_view key_text);
std::expected<Manifest, std::string> parse_verified_manifest(std::string_view body);

}  // namespace velto::app::update
