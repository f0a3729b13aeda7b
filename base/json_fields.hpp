#pragma once
// Conversions from JSON values to typed fields, with the protocol's error
// texts. A record is read from an object (members by name, any order,
// unknown names skipped) or from an array (members by position). Values are
// consumed: strings and lists move into the result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"

namespace velto::base::json {

// A JSON string; expected text "a string".
Result<std::string> read_string(Value&& v);
// A JSON integer within 0..max; expected text "u16", "u32" or "u64".
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
inline Result<std::uint16_t> read_u16(Value&& v) {
  auto n = read_unsigned(v, UINT16_MAX, "u16");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint16_t>(*n);
}
inline Result<std::uint32_t> read_u32(Value&& v) {
  auto n = read_unsigned(v, UINT32_MAX, "u32");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}
inline Result<std::uint64_t> read_u64(Value&& v) { return read_unsigned(v, UINT64_MAX, "u64"); }

// Null reads as absent; anything else by `read`.
template <class Read>
auto read_optional(Value&& v, Read read) -> Result<std::optional<typename decltype(read(std::move(v)))::value_type>> {
  using T = typename decltype(read(std::move(v)))::value_type;
  if (v.is_null()) return std::optional<T>();
  auto t = read(std::move(v));
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<T>(std::move(*t));
}

// A JSON array whose elements each read by `read`; expected text "a sequence".
template <class Read>
auto read_list(Value&& v, Read read) -> Result<std::vector<typename decltype(read(std::move(v)))::value_type>> {
  using T = typename decltype(read(std::move(v)))::value_type;
  auto* elements = v.get_if<Array>();
  if (!elements) return std::unexpected(JsonError::invalid_type(describe(v), "a sequence"));
  std::vector<T> out;
  out.reserve(elements->size());
  for (auto& e : *elements) {
    auto t = read(std::move(e));
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

// Stores a converted value into its slot, or passes the error on.
template <class T, class U>
Result<void> assign(T& slot, Result<U>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  slot = std::move(*r);
  return {};
}

// One field of a record or struct variant. `read` converts the value into its
// slot; an optional field's `read` leaves the slot absent for null.
template <class Slots>
struct Field {
  std::string_view name;
  bool required;
  Result<void> (*read)(Slots&, Value&&);
};

// Reads `fields` of `slots` from an object or an array; anything else is an
// invalid type with the expected text `name` ("struct PeerInfo"). In
// length errors the type reads as "{name} with {N} elements".
template <class Slots, std::size_t N>
Result<void> read_struct(Value&& v, Slots& slots, const std::array<Field<Slots>, N>& fields, std::string_view name) {
  if (auto* members = v.get_if<Object>()) {
    std::array<bool, N> set{};
    for (auto& m : *members) {
      std::size_t i = 0;
      while (i < N && fields[i].name != m.name) ++i;
      if (i == N) continue;  // unknown members are skipped
      if (set[i]) return std::unexpected(JsonError::duplicate_field(fields[i].name));
      set[i] = true;
      if (auto r = fields[i].read(slots, std::move(m.value)); !r) return r;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !set[i]) return std::unexpected(JsonError::missing_field(fields[i].name));
    }
    return {};
  }
  if (auto* elements = v.get_if<Array>()) {
    const auto plural = [](std::size_t n) { return n == 1 ? "element" : "elements"; };
    for (std::size_t i = 0; i < N; ++i) {
      if (i < elements->size()) {
        if (auto r = fields[i].read(slots, std::move((*elements)[i])); !r) return r;
      } else if (fields[i].required) {
        return std::unexpected(JsonError::invalid_length(i, fmt::format("{} with {} {}", name, N, plural(N))));
      }
    }
    if (elements->size() > N) {
      return std::unexpected(
          JsonError::invalid_length(elements->size(), fmt::format("{} {} in sequence", N, plural(N))));
    }
    return {};
  }
  return std::unexpected(JsonError::invalid_type(describe(v), name));
}

}  // namespace velto::base::json
