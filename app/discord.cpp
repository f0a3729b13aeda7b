/*
 * Runs the rich-presence thread: commands from the view arrive on a receiver, and a Presence
 * object turns each one into frames on the client's local pipe. Presence connects only when needed
 * by trying numbered pipe names, handshakes with the client id, then writes SET_ACTIVITY commands.
 * A failed write drops the pipe and marks the update pending. Receive timeouts drive the retries,
 * so a client started later is picked up within one wait period.
 */
#include "app/discord.hpp"

#include <optional>

#include <fmt/format.h>

#include "app/discord_ipc.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/deployment.hpp"
#include "platform/local_pipe.hpp"
#include "platform/process.hpp"

namespace velto::app {

namespace json = base::json;
using discord::IpcError;
using discord::Op;

std::string_view builtin_discord_client_id() { return core::deployment::kDiscordClientId; }

std::string builtin_presence_icon_url() {
  return fmt::format("https://{}/velto.png?v=32e840dc", core::deployment::kWebHosts[0]);
}

// Example: " 12345678901234567 " trims to 17 digits and passes; 16 digits, a sign or any letter
// fails.
bool valid_client_id(std::string_view id) {
  const auto trimmed = base::trim_white_space(id);
  if (trimmed.size() < 17) return false;
  for (const char c : trimmed) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

DiscordConfig DiscordConfig::system() {
  return DiscordConfig{std::string(builtin_discord_client_id()), builtin_presence_icon_url(),
                       platform::system_local_pipes()};
}

namespace {

// A client that floods us with frames for other requests cannot keep the
// thread reading for ever: past this many, the send counts as done.
constexpr int kMaxRepliesSkipped = 32;

class Presence {
 public:
  // The id is trimmed once here; config_ is initialised before client_id_ because it is declared
  // first, so its copy already holds the id.
  Presence(DiscordConfig config, std::uint32_t pid)
      : config_(std::move(config)), client_id_(base::trim_white_space(config_.client_id)), pid_(pid) {}

  void on_set(PresenceUpdate update) {
    current_ = std::move(update);
    if (pipe_ || connect()) send();
  }

  // The clear frame's result is ignored and the pipe is dropped either way, so the next set
  // reconnects from scratch.
  void on_clear() {
    current_.reset();
    if (pipe_) {
      (void)discord::build_clear_activity(*pipe_, pid_);
      pipe_.reset();
    }
  }

  void on_shutdown() { on_clear(); }

  // Called after each receive that waited its full period without a command; nothing happens while
  // no update is held.
  void on_timeout() {
    if (!current_) return;
    if (!pipe_) {
      if (connect()) send();
    } else if (pending_) {
      send();
    }
  }

 private:
  // Tries discord-ipc-0 through discord-ipc-9 in order and keeps the first that opens; the error
  // kept is the last failed name's. The first failure is logged at info and repeats at debug until
  // a connection succeeds.
  bool connect() {
    std::optional<std::error_code> last;
    for (int i = 0; i < 10 && !pipe_; ++i) {
      auto opened = config_.pipes->open(fmt::format("discord-ipc-{}", i));
      if (opened) {
        pipe_ = std::move(*opened);
      } else {
        last = opened.error();
      }
    }
    auto result = pipe_ ? handshake() : IpcResult<>(std::unexpected(IpcError::io(*last)));
    if (!result) {
      pipe_.reset();
      const auto level = failure_logged_ ? base::log::Level::Debug : base::log::Level::Info;
      base::log::write(level, kDiscordTarget, "discord presence: {}", base::clip(result.error().text));
      failure_logged_ = true;
      return false;
    }
    base::log::info(kDiscordTarget, "discord presence connected");
    failure_logged_ = false;
    return true;
  }

  template <typename T = void>
  using IpcResult = discord::IpcResult<T>;

  // A Close answer, or an answer whose evt is ERROR, counts as refused; any other answer counts as
  // accepted.
  IpcResult<> handshake() {
    if (auto r = discord::write_ipc_frame(*pipe_, static_cast<std::uint32_t>(Op::Handshake),
                                          discord::handshake_body(client_id_));
        !r) {
      return r;
    }
    auto answer = discord::read_ipc_frame(*pipe_);
    if (!answer) return std::unexpected(answer.error());
    if (answer->op == static_cast<std::uint32_t>(Op::Close)) {
      return std::unexpected(IpcError::refused("discord handshake close"));
    }
    if (const auto* evt = discord::string_member(answer->body, "evt"); evt && *evt == "ERROR") {
      return std::unexpected(IpcError::refused(error_message(answer->body).value_or("handshake error")));
    }
    return {};
  }

  // Takes the last data member of an object body and returns its message string, if there is one.
  static std::optional<std::string> error_message(const base::json::Value& body) {
    const auto* object = body.get_if<base::json::Object>();
    if (!object) return std::nullopt;
    const base::json::Value* data = nullptr;
    for (const auto& m : *object) {
      if (m.name == "data") data = &m.value;
    }
    if (!data) return std::nullopt;
    if (const auto* message = discord::string_member(*data, "message")) return *message;
    return std::nullopt;
  }

  // A failed write leaves the update pending with no pipe, so the next timeout reconnects and
  // resends it.
  void send() {
    auto result = send_current();
    if (result) {
      pending_ = false;
      return;
    }
    base::log::debug(kDiscordTarget, "discord presence write: {}", base::clip(result.error().text));
    pipe_.reset();
    pending_ = true;
  }

  IpcResult<> send_current() {
    const auto trimmed = std::string(base::trim_white_space(current_->image_url));
    const bool own_image = trimmed.starts_with("https://") && trimmed.size() >= 9;
    const std::string image = own_image ? trimmed : config_.icon_url;
    auto nonce = discord::build_set_activity(*pipe_, pid_, *current_, image);
    if (!nonce) return std::unexpected(nonce.error());
    // The built-in icon is not checked: only an own image can be rejected, so a reply is awaited
    // only then.
    if (image == config_.icon_url) return {};

    // Only a reply that carries our nonce answers this command: replies to
    // earlier commands (whose answers were never read) are passed over.
    const auto wanted = fmt::to_string(*nonce);
    for (int skipped = 0; skipped < kMaxRepliesSkipped; ++skipped) {
      auto reply = discord::read_ipc_frame(*pipe_);
      if (!reply) {
        const auto kind = reply.error().kind;
        // A read that times out or would block counts as accepted and leaves the frame unanswered;
        // later replies to it are passed over by the nonce check.
        if (kind == IpcError::Kind::TimedOut || kind == IpcError::Kind::WouldBlock) return {};
        return std::unexpected(reply.error());
      }
      if (reply->op == static_cast<std::uint32_t>(Op::Ping)) {
        if (auto r = discord::write_ipc_frame(*pipe_, static_cast<std::uint32_t>(Op::Pong), reply->body); !r) return r;
        continue;
      }
      if (reply->op == static_cast<std::uint32_t>(Op::Close)) {
        return std::unexpected(IpcError::refused("discord close"));
      }
      const auto* reply_nonce = discord::string_member(reply->body, "nonce");
      if (!reply_nonce || *reply_nonce != wanted) continue;
      const auto* evt = discord::string_member(reply->body, "evt");
      // An error reply to our nonce resends the same update with the icon, without reading the
      // reply to that resend.
      if (reply->op == static_cast<std::uint32_t>(Op::Frame) && evt && *evt == "ERROR") {
        base::log::info(kDiscordTarget, "discord presence image rejected, using icon");
        auto fallback = *current_;
        fallback.image_url.clear();
        if (auto r = discord::build_set_activity(*pipe_, pid_, fallback, config_.icon_url); !r) {
          return std::unexpected(r.error());
        }
      }
      return {};
    }
    return {};
  }

  DiscordConfig config_;
  std::string client_id_;
  std::uint32_t pid_;
  std::optional<PresenceUpdate> current_;
  std::unique_ptr<platform::Pipe> pipe_;
  bool pending_ = false;
  bool failure_logged_ = false;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Each receive waits at most config.wait (4 s by default), so timeouts give Presence its turns to
// retry.
void run_discord_presence(PresenceReceiver rx, DiscordConfig config) {
  if (!valid_client_id(config.client_id)) {
    // Without a usable id the pipe is never touched: messages are consumed
    // until the view says goodbye.
    while (auto command = rx.recv()) {
      if (std::holds_alternative<PresenceCommand::Shutdown>(command->kind)) return;
    }
    return;
  }
  const auto wait = config.wait;
  Presence presence(std::move(config), platform::system_process()->id());
  for (;;) {
    auto command = rx.recv_until(std::chrono::steady_clock::now() + wait);
    if (!command) {
      if (command.error() == base::RecvTimeoutError::Closed) return;  // the pipe closes with `presence`, uncleared
      presence.on_timeout();
      continue;
    }
    bool done = false;
    // Shutdown clears the presence before the loop ends, which a closed receiver does not.
    std::visit(Overloaded{
                   [&](PresenceCommand::Set& set) { presence.on_set(std::move(set.update)); },
                   [&](PresenceCommand::Clear&) { presence.on_clear(); },
                   [&](PresenceCommand::Shutdown&) {
                     presence.on_shutdown();
                     done = true;
                   },
               },
               command->kind);
    if (done) return;
  }
}

void run_discord_presence(PresenceReceiver rx) { run_discord_presence(std::move(rx), DiscordConfig::system()); }

}  // namespace velto::app
