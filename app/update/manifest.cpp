/*
 * Verifies a signed update manifest and reads it into a Manifest. The JSON is parsed, and repeated
 * top-level keys are reduced to their last value. The signature member is taken out and the rest
 * is rewritten in a canonical compact form. Those bytes are checked against each configured
 * Ed25519 key in turn. Only after a key verifies is the document read field by field through
 * base::json tables. The keys come from VELTO_UPDATE_PUBKEY or the built-in text, split into
 * 32-byte hex keys.
 */
#include "app/update/manifest.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "app/update/crypto.hpp"
#include "app/update/staging.hpp"
#include "base/json_fields.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/deployment.hpp"

namespace velto::app::update {

namespace json = base::json;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // Odd lengths are refused; empty text gives an empty vector, which callers reject by its size.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "1f" gives 1 << 4 | 15 = 31.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Each key once, holding its last value, as the document's reader keeps it.
base::json::Object last_values(base::json::Object members) {
  // Keeps each key at the position where it first appears, with the value it last had:
  // {a:1,b:2,a:3} becomes {a:3,b:2}. The search is linear, so the cost grows with the square of
  // the member count.
  base::json::Object out;
  for (auto& m : members) {
    auto it = std::find_if(out.begin(), out.end(), [&](const base::json::Member& o) { return o.name == m.name; });
    if (it != out.end()) {
      it->value = std::move(m.value);
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

base::json::Value deduplicated(base::json::Value v) {
  // Only the outermost object is reduced; nested objects keep their duplicates.
  if (auto* object = v.get_if<base::json::Object>()) return base::json::Value(last_values(std::move(*object)));
  return v;
}

template <class T>
using R = base::json::Result<T>;

base::json::Result<Asset> read_asset(base::json::Value&& v) {
  Asset asset;
  // Both fields are required; the table is built once and shared by every call.
  static const std::array<base::json::Field<Asset>, 2> fields{{
      {"url", true,
       [](Asset& a, base::json::Value&& x) {
         return base::json::assign(a.url, base::json::read_string(std::move(x)));
       }},
      {"sha256", true,
       [](Asset& a, base::json::Value&& x) {
         return base::json::assign(a.sha256, base::json::read_string(std::move(x)));
       }},
  }};
  auto value = deduplicated(std::move(v));
  // An array form may give at most the two fields by position; a longer array is refused before
  // read_struct sees it.
  if (const auto* elements = value.get_if<base::json::Array>(); elements && elements->size() > fields.size()) {
    return std::unexpected(base::JsonError::invalid_length(elements->size(), "fewer elements in array"));
  }
  if (auto r = base::json::read_struct(std::move(value), asset, fields, "struct Asset"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return asset;
}

base::json::Result<void> read_optional_asset(std::optional<Asset>& slot, base::json::Value&& v) {
  return base::json::assign(slot, base::json::read_optional(std::move(v), read_asset));
}

// The value reaching here was already deduplicated by parse_verified_manifest.
base::json::Result<Manifest> read_manifest(base::json::Value&& v) {
  Manifest manifest;
  // version and signature are required; the three assets and pubkey_hint may be absent.
  static const std::array<base::json::Field<Manifest>, 6> fields{{
      {"version", true,
       [](Manifest& m, base::json::Value&& x) {
         return base::json::assign(m.version, base::json::read_string(std::move(x)));
       }},
      {"windows_zip", false,
       [](Manifest& m, base::json::Value&& x) { return read_optional_asset(m.windows_zip, std::move(x)); }},
      {"macos", false, [](Manifest& m, base::json::Value&& x) { return read_optional_asset(m.macos, std::move(x)); }},
      {"macos_app", false,
       [](Manifest& m, base::json::Value&& x) { return read_optional_asset(m.macos_app, std::move(x)); }},
      {"signature", true,
       [](Manifest& m, base::json::Value&& x) {
         return base::json::assign(m.signature, base::json::read_string(std::move(x)));
       }},
      {"pubkey_hint", false,
       [](Manifest& m, base::json::Value&& x) {
         return base::json::assign(m.pubkey_hint, base::json::read_optional(std::move(x), base::json::read_string));
       }},
  }};
  if (auto r = base::json::read_struct(std::move(v), manifest, fields, "struct Manifest"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return manifest;
}

// Keys in the key text may be separated by commas, white space or both.
bool is_separator(char32_t c) { return c == U',' || base::is_white_space(c); }

}  // namespace

std::string_view builtin_update_pubkey() { return core::deployment::kUpdatePubkey; }

std::string update_key_text() {
  if (const char* value = std::getenv("VELTO_UPDATE_PUBKEY")) {
    const std::string_view text(value);
    // Only the blank check uses the trimmed text; the returned value keeps its white space, which
    // update_public_keys trims piece by piece.
    if (base::is_valid_utf8(text) && !base::trim_white_space(text).empty()) return std::string(text);
  }
  return std::string(builtin_update_pubkey());
}

std::vector<PublicKey> update_public_keys(std::string_view key_text) {
  std::vector<PublicKey> keys;
  std::string piece;
  // Turns the gathered piece into a key when it is exactly 64 hex digits after trimming. Anything
  // else, including the empty piece between two separators, is dropped without notice, so "k1,,k2"
  // yields the same two keys as "k1 k2".
  const auto take = [&] {
    if (auto bytes = decode_hex(base::trim_white_space(piece)); bytes && bytes->size() == 32) {
      PublicKey key;
      std::copy(bytes->begin(), bytes->end(), key.begin());
      keys.push_back(key);
    }
    piece.clear();
  };
  while (!key_text.empty()) {
    // Invalid bytes are never separators and stay in the piece, which then fails hex decoding.
    const auto c = base::decode_utf8(key_text);
    if (c.valid && is_separator(c.code_point)) {
      take();
    } else {
      piece.append(key_text.substr(0, c.length));
    }
    key_text.remove_prefix(c.length);
  }
  // The last piece has no separator after it.
  take();
  return keys;
}

base::json::Value canonical_manifest_json(const base::json::Value& value, bool top_level) {
  // Arrays keep their order; only their elements are made canonical, and never as top level.
  if (const auto* array = value.get_if<base::json::Array>()) {
    base::json::Array out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(canonical_manifest_json(element, false));
    return base::json::Value(std::move(out));
  }
  if (const auto* object = value.get_if<base::json::Object>()) {
    // Ordered by the keys' UTF-8 bytes; a key read twice keeps its last value.
    std::map<std::string, const base::json::Value*> sorted;
    for (const auto& m : *object) {
      // Only the outermost object drops its signature; a nested member named signature stays in
      // the signed bytes.
      if (top_level && m.name == "signature") continue;
      sorted.insert_or_assign(m.name, &m.value);
    }
    base::json::Object out;
    out.reserve(sorted.size());
    for (const auto& [name, member_value] : sorted) {
      out.push_back(base::json::Member{name, canonical_manifest_json(*member_value, false)});
    }
    return base::json::Value(std::move(out));
  }
  return value;
}

std::string canonical_manifest_bytes(const base::json::Value& value) {
  // These compact bytes are what the signature covers, so any change in to_compact's output
  // changes the outcome of every check.
  return base::json::to_compact(canonical_manifest_json(value, true));
}

std::expected<Manifest, std::string> parse_verified_manifest(std::string_view body, std::string_view key_text) {
  auto parsed = base::json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().message());
  // Duplicates are reduced before the signature is found and before the bytes are built, so the
  // signature, the signed bytes and the record all see the last value of a repeated key.
  auto document = deduplicated(std::move(*parsed));

  const std::string* signature = nullptr;
  if (const auto* object = document.get_if<base::json::Object>()) {
    for (const auto& m : *object) {
      // A signature that is not a string leaves signature null and counts as missing.
      if (m.name == "signature") signature = m.value.get_if<std::string>();
    }
  }
  if (!signature || base::trim_white_space(*signature).empty()) {
    base::log::error(kTarget, "update manifest missing signature; refusing");
    return std::unexpected(std::string("manifest missing signature"));
  }

  const auto refuse = [](std::string text) -> std::expected<Manifest, std::string> {
    base::log::error(kTarget, "update manifest signature invalid: {}; refusing", text);
    return std::unexpected(std::move(text));
  };
  // Built from the same deduplicated document, minus its top-level signature member.
  const auto signed_bytes = canonical_manifest_bytes(document);
  const auto sig = decode_hex(base::trim_white_space(*signature));
  if (!sig) return refuse("bad manifest signature encoding");
  if (sig->size() != 64) return refuse("bad manifest signature length");
  const auto keys = update_public_keys(key_text);
  // An empty list also covers key text in which no piece decodes to 32 bytes.
  if (keys.empty()) return refuse("no update pubkey configured (VELTO_UPDATE_PUBKEY)");

  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()),
                                              signed_bytes.size());
  bool verified = false;
  // Keys are tried in key-text order, and the first that verifies ends the loop. A key that is not
  // a curve point refuses the manifest if it is reached, even when a later key would match.
  for (const auto& key : keys) {
    if (auto point = check_ed25519_point(key); !point) return refuse(std::move(point.error()));
    if (verify_ed25519(key, std::span<const std::uint8_t, 64>(sig->data(), 64), message)) {
      verified = true;
      break;
    }
  }
  if (!verified) return refuse("manifest signature mismatch");

  // Read only after verification, so a field error here comes from a correctly signed manifest.
  auto manifest = read_manifest(std::move(document));
  if (!manifest) return std::unexpected(manifest.error().message());
  return std::move(*manifest);
}

std::expected<Manifest, std::string> parse_verified_manifest(std::string_view body) {
  return parse_verified_manifest(body, update_key_text());
}

}  // namespace velto::app::update
