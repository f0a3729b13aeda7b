// Joins a room on a signaling server and prints every server message it
// receives, one per line, so the client can be tried by hand:
//   velto-signal-probe ws://127.0.0.1:8787 ABC123 [--guest] [--name NAME] [--pass PASSWORD]
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.hpp"
#include "signal/lib.hpp"

namespace {

namespace asio = boost::asio;
using velto::core::ServerMsg;

// Renders a server message as one line of key=value fields; offers and answers give the SDP length
// in bytes rather than its text, and an absent why prints empty. Any alternative not matched above
// falls to the last branch, which reads message and an optional retry_after.
std::string describe(const ServerMsg& msg) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ServerMsg::Welcome>) {
          return fmt::format("welcome peer_id={} room={} role={} peers={} ice_servers={}", m.peer_id, m.room,
                             velto::core::role_wire_name(m.role), m.peers.size(), m.ice.ice_servers.size());
        } else if constexpr (std::is_same_v<T, ServerMsg::Live>) {
          return fmt::format("live {}x{}@{}", m.width, m.height, m.fps);
        } else if constexpr (std::is_same_v<T, ServerMsg::PeerJoined>) {
          return fmt::format("peer_joined id={} name={} role={}", m.peer.id, m.peer.name,
                             velto::core::role_wire_name(m.peer.role));
        } else if constexpr (std::is_same_v<T, ServerMsg::PeerLeft>) {
          return fmt::format("peer_left id={}", m.peer_id);
        } else if constexpr (std::is_same_v<T, ServerMsg::Offer>) {
          return fmt::format("offer from={} sdp={} bytes", m.from, m.sdp.size());
        } else if constexpr (std::is_same_v<T, ServerMsg::Answer>) {
          return fmt::format("answer from={} sdp={} bytes", m.from, m.sdp.size());
        } else if constexpr (std::is_same_v<T, ServerMsg::Ice>) {
          return fmt::format("ice from={} {}", m.from, m.candidate);
        } else if constexpr (std::is_same_v<T, ServerMsg::IceNeed>) {
          return fmt::format("ice_need from={} why={}", m.from, m.why.value_or(""));
        } else {
          return fmt::format("error {}{}", m.message,
                             m.retry_after ? fmt::format(" retry_after={}", *m.retry_after) : std::string());
        }
      },
      msg.value);
}

// Log records go to stderr, leaving stdout to the message lines so it can be piped or read alone.
class StderrSink final : public velto::base::log::Sink {
 public:
  void write(std::string_view bytes) override { std::fwrite(bytes.data(), 1, bytes.size(), stderr); }
  void flush() override { std::fflush(stderr); }
};

}  // namespace

int main(int argc, char** argv) {
  // Exit codes: 2 for bad usage or room code, 1 when the connection fails, 0 otherwise, including
  // a stop by signal.
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SERVER_URL ROOM [--guest] [--name NAME] [--pass PASSWORD]\n", argv[0]);
    return 2;
  }
  auto room = velto::core::RoomCode::parse(argv[2]);
  if (!room) {
    std::fprintf(stderr, "%s\n", room.error().message().c_str());
    return 2;
  }
  // Defaults are name "probe" and v 1; the role is set only by --guest. Unknown flags, and --name
  // or --pass with no value after them, are skipped silently.
  velto::core::ClientMsg::Hello hello;
  hello.name = "probe";
  hello.v = 1;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--guest") == 0) {
      hello.role = velto::core::Role::Guest;
    } else if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
      hello.name = argv[++i];
    } else if (std::strcmp(argv[i], "--pass") == 0 && i + 1 < argc) {
      hello.pass = argv[++i];
    }
  }
  velto::base::log::install(std::make_shared<velto::base::log::Logger>(velto::base::log::Filter::parse("info"),
                                                                       std::make_unique<StderrSink>()));
  asio::io_context io;
  asio::signal_set stop(io, SIGINT, SIGTERM);
  // SIGINT or SIGTERM stops the loop and leaves status at 0.
  stop.async_wait([&](auto, int) { io.stop(); });
  int status = 0;
  asio::co_spawn(
      io,
      [&, server = std::string(argv[1])]() -> asio::awaitable<void> {
        auto link = co_await velto::signal::connect_ws(server, *room);
        if (!link) {
          std::fprintf(stderr, "%s\n", link.error().message().c_str());
          status = 1;
          io.stop();
          co_return;
        }
        // Hello is sent before any message is read.
        co_await link->tx.async_send(velto::core::ClientMsg(hello));
        // The loop ends when a receive yields no message, taken as the connection closing; each
        // line is flushed so a reader sees it at once.
        while (auto msg = co_await link->rx.async_recv()) {
          std::printf("%s\n", describe(*msg).c_str());
          std::fflush(stdout);
        }
        std::fprintf(stderr, "connection closed\n");
        io.stop();
      },
      asio::detached);
  io.run();
  return status;
}
