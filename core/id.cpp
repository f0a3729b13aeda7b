/*
 * Parses typed room codes leniently into six alphabet symbols, draws random codes, and names roles
 * for the wire and for debugging.
 */
#include "core/id.hpp"

#include "base/random.hpp"
#include "base/text.hpp"

namespace velto::core {

std::expected<RoomCode, CoreError> RoomCode::parse(std::string_view text) {
  std::array<char, 6> out{};
  std::size_t n = 0;
  while (!text.empty()) {
    const auto c = base::decode_utf8(text);
    text.remove_prefix(c.length);
    if (c.valid && (base::is_white_space(c.code_point) || c.code_point == '-')) continue;
    // Anything outside ASCII can never be a symbol.
    if (!c.valid || c.code_point >= 0x80 || n == out.size()) return std::unexpected(CoreError::invalid_room_code());
    char ch = static_cast<char>(c.code_point);
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch == 'I' || ch == 'L') ch = '1';
    if (ch == 'O') ch = '0';
    if (kAlphabet.find(ch) == std::string_view::npos) return std::unexpected(CoreError::invalid_room_code());
    out[n++] = ch;
  }
  if (n != out.size()) return std::unexpected(CoreError::invalid_room_code());
  return RoomCode(out);
}

RoomCode RoomCode::random() {
  std::array<char, 6> out{};
  // The top five bits give 0 to 31, exactly the 32 alphabet symbols, so no symbol is favoured.
  for (auto& ch : out) ch = kAlphabet[base::random_u32() >> 27];
  return RoomCode(out);
}

std::string RoomCode::debug() const { return fmt::format("RoomCode(\"{}\")", as_str()); }

std::string_view role_wire_name(Role role) { return role == Role::Host ? "host" : "guest"; }
std::string_view role_debug_name(Role role) { return role == Role::Host ? "Host" : "Guest"; }

}  // namespace velto::core
