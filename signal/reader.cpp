#include "signal/reader.hpp"

#include <array>

#include "base/log.hpp"
#include "base/text.hpp"

namespace velto::signal {

namespace {

constexpr std::string_view kTarget = "velto_signal";
constexpr std::array<std::string_view, 3> kSecretKeys = {"\"resume\"", "\"credential\"", "\"username\""};

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string that starts at `open` (a '"'), or npos.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string loggable_frame(std::string_view text) {
  // The resume token and TURN credentials must not reach the log, even in a
  // frame too broken to parse: mask every string that follows such a key.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const auto end = string_end(text, i);
    if (end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    const auto token = text.substr(i, end - i);
    out.append(token);
    i = end;
    if (std::ranges::find(kSecretKeys, token) == kSecretKeys.end()) continue;
    std::size_t j = i;
    while (j < text.size() && is_json_blank(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') continue;
    ++j;
    while (j < text.size() && is_json_blank(text[j])) ++j;
    if (j >= text.size() || text[j] != '"') continue;
    out.append(text.substr(i, j - i));
    out += "\"***\"";
    const auto value_end = string_end(text, j);
    i = value_end == std::string_view::npos ? text.size() : value_end;
  }
  return base::clipped(out);
}

boost::asio::awaitable<void> reader_task(WsReceiver receiver, base::Sender<core::ServerMsg> messages) {
  for (;;) {
    auto message = co_await receiver.next();
    if (!message) co_return;
    // Binary frames are read as text too, with bad sequences replaced.
    std::string text =
        message->kind == WsMessage::Kind::Text ? std::move(message->data) : base::to_valid_utf8(message->data);
    if (text == "ping" || text == "pong") continue;
    auto parsed = core::ServerMsg::from_json(text);
    if (!parsed) {
      const auto reason = parsed.error().message();
      base::log::warn(kTarget, "signaling ignore frame: {} raw={}", base::clip(reason), loggable_frame(text));
      parsed = core::ServerMsg(core::ServerMsg::Error{.message = "bad signaling json: " + reason, .retry_after = {}});
    }
    if (!co_await messages.async_send(std::move(*parsed))) co_return;  // the engine dropped its end
  }
}

}  // namespace velto::signal
