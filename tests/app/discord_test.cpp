// The presence thread against a scripted peer on a Unix socket where the
// desktop client would listen.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "app/discord.hpp"
#include "app/discord_ipc.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "platform/local_pipe.hpp"
#include "platform/process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 17-digit id the handshake check expects; a 16-digit id, or one containing a letter, is
// refused before any connection.
constexpr std::string_view kId = "12345678901234567";
constexpr std::string_view kIcon = "https://velto.live/velto.png?v=32e840dc";

// A frame as read from the socket: the op code and the body bytes, unparsed.
struct RawFrame {
  std::uint32_t op;
  std::string body;
};

// One end of a connection, as the client sees it.
class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}
  ~PeerConnection() { ::close(fd_); }

  // A frame is an 8-byte header (op in bytes 0 to 3, body length in bytes 4 to 7, both
  // little-endian) followed by the body. For example, header 01 00 00 00 05 00 00 00 gives op 1
  // and a 5-byte body. Returns nullopt on a timeout or when the peer closes.
  std::optional<RawFrame> read(std::chrono::milliseconds timeout = 10s) {
    std::uint8_t header[8];
    if (!read_exact(header, 8, timeout)) return std::nullopt;
    const auto u32 = [&](int at) {
      return std::uint32_t{header[at]} | std::uint32_t{header[at + 1]} << 8 | std::uint32_t{header[at + 2]} << 16 |
             std::uint32_t{header[at + 3]} << 24;
    };
    std::string body(u32(4), '\0');
    if (!read_exact(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), timeout)) return std::nullopt;
    return RawFrame{u32(0), body};
  }
  void write(std::uint32_t op, std::string_view body) { write_raw(op, static_cast<std::uint32_t>(body.size()), body); }
  // The length is passed separately so a test can announce a body that is never sent, as the 64
  // KiB limit test does with 65537.
  void write_raw(std::uint32_t op, std::uint32_t length, std::string_view body) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 4; ++i) {
      bytes[i] = static_cast<char>(op >> (8 * i));
      bytes[4 + i] = static_cast<char>(length >> (8 * i));
    }
    bytes += body;
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // True when the other side closed.
  bool closed(std::chrono::milliseconds timeout = 10s) {
    // Closed means readable with a peek that returns 0, the orderly end of the stream; pending
    // data or a timeout gives false.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }
  int fd() const { return fd_; }

 private:
  // recv may return fewer bytes than asked, so this loops, and each wait gets the full timeout
  // again.
  bool read_exact(std::uint8_t* out, std::size_t n, std::chrono::milliseconds timeout) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
      const auto got = ::recv(fd_, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_;
};

// The desktop client's listening socket "discord-ipc-N".
class ScriptedClient {
 public:
  // Listens on "discord-ipc-N" in the given folder; the destructor closes the socket and removes
  // its path.
  ScriptedClient(const fs::path& folder, int index) : path_(folder / fmt::format("discord-ipc-{}", index)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~ScriptedClient() {
    ::close(fd_);
    fs::remove(path_);
  }
  std::unique_ptr<PeerConnection> accept(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return nullptr;
    return std::make_unique<PeerConnection>(::accept(fd_, nullptr, nullptr));
  }
  // Accepts and answers the handshake; checks its exact bytes.
  std::unique_ptr<PeerConnection> accept_handshake() {
    auto peer = accept();
    EXPECT_TRUE(peer);
    if (!peer) return nullptr;
    auto hello = peer->read();
    EXPECT_TRUE(hello);
    if (!hello) return nullptr;
    EXPECT_EQ(hello->op, 0u);
    EXPECT_EQ(hello->body, R"({"v":1,"client_id":"12345678901234567"})");
    peer->write(1, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})");
    return peer;
  }

 private:
  fs::path path_;
  int fd_;
};

// Assumes the body parses and has a string "nonce"; used to check that nonces go up by one per
// command.
std::string nonce_of(const std::string& body) {
  auto v = base::json::parse(body);
  return *discord::string_member(*v, "nonce");
}

// Points XDG_RUNTIME_DIR at a temporary folder, so the presence thread looks for sockets only
// there. TearDown sends Shutdown and joins, so the thread never outlives the folder.
class Presence : public ::testing::Test {
 protected:
  test::TempDir run_dir;
  std::optional<PresenceSender> tx;
  std::thread thread;

  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", run_dir.path().c_str(), 1); }
  void TearDown() override {
    if (tx) send_presence(*tx, PresenceCommand::Shutdown{});
    if (thread.joinable()) thread.join();
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void start(std::string id = std::string(kId)) {
    auto [sender, receiver] = make_presence_channel();
    tx = std::move(sender);
    DiscordConfig config{std::move(id), std::string(kIcon), platform::system_local_pipes()};
    thread = std::thread([rx = std::move(receiver), config = std::move(config)]() mutable {
      run_discord_presence(std::move(rx), std::move(config));
    });
  }
  // The fixed start time shows up as "timestamps":{"start":...} in each activity frame.
  void set(std::string image, std::uint64_t viewers = 0, std::string link = "https://ver.velto.live/ABC123") {
    send_presence(*tx, PresenceCommand::Set{PresenceUpdate{std::move(link), std::move(image), viewers, 1700000000}});
  }
};

TEST_F(Presence, ActivityFramesCarryTheirKeysInOrder) {
  // Only index 2 listens, so the thread has to move past the missing indexes 0 and 1.
  ScriptedClient client(run_dir.path(), 2);  // pipes 0 and 1 are absent
  start();
  set("");
  auto peer = client.accept_handshake();
  ASSERT_TRUE(peer);
  auto frame = peer->read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->op, 1u);
  const auto pid = platform::system_process()->id();
  const auto n = nonce_of(frame->body);
  EXPECT_EQ(
      frame->body,
      fmt::format(
          R"({{"cmd":"SET_ACTIVITY","nonce":"{}","args":{{"pid":{},"activity":{{"type":0,"details":"Ao vivo",)"
          R"("state":"Sozinho","timestamps":{{"start":1700000000}},"assets":{{"large_image":"{}",)"
          R"("large_text":"Velto"}},"buttons":[{{"label":"Assistir","url":"https://ver.velto.live/ABC123"}}]}}}}}})",
          n, pid, kIcon));

  // With the built-in icon no answer is awaited: the next update goes out at once.
  set("http://not-secure/x.jpg", 12, "http://plain/ABC123");
  frame = peer->read();
  ASSERT_TRUE(frame);
  // Each command takes the next nonce: this is the first nonce plus one, and the Clear below is
  // plus two.
  EXPECT_EQ(nonce_of(frame->body), std::to_string(std::stoull(n) + 1));
  EXPECT_NE(frame->body.find(R"("state":"12 assistindo")"), std::string::npos);
  EXPECT_EQ(frame->body.find("buttons"), std::string::npos);

  send_presence(*tx, PresenceCommand::Clear{});
  frame = peer->read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->body, fmt::format(R"({{"cmd":"SET_ACTIVITY","nonce":"{}","args":{{"pid":{},"activity":null}}}})",
                                     std::stoull(n) + 2, pid));
  // After Clear, with nothing left to show, the thread closes the connection.
  EXPECT_TRUE(peer->closed());
}

TEST_F(Presence, RejectedImageIsFoundByItsNonceAndReplacedByTheIcon) {
  ScriptedClient client(run_dir.path(), 0);
  start();
  test::LogCapture logs;
  set("  https://velto.live/p/ABC123.jpg?v=1  ", 1);
  auto peer = client.accept_handshake();
  ASSERT_TRUE(peer);
  auto frame = peer->read();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->body.find(R"("large_image":"https://velto.live/p/ABC123.jpg?v=1")"), std::string::npos);
  EXPECT_NE(frame->body.find(R"("state":"1 assistindo")"), std::string::npos);
  const auto n = nonce_of(frame->body);
  // A late answer to an earlier command and a ping come first; only the
  // reply with this command's nonce tells that the image was refused.
  peer->write(1, R"({"cmd":"SET_ACTIVITY","nonce":"0","evt":null,"data":{}})");
  peer->write(3, R"({"ping":7})");
  peer->write(
      1, R"({"cmd":"SET_ACTIVITY","nonce":")" + n + R"(","evt":"ERROR","data":{"code":4000,"message":"bad image"}})");
  frame = peer->read();
  ASSERT_TRUE(frame);
  // A ping on op 3 is answered on op 4 with the same body.
  EXPECT_EQ(frame->op, 4u);
  EXPECT_EQ(frame->body, R"({"ping":7})");
  frame = peer->read();
  ASSERT_TRUE(frame);
  // Only the error carrying the activity's own nonce makes the thread resend with the built-in
  // icon; the earlier reply with nonce "0" is ignored.
  EXPECT_NE(frame->body.find(fmt::format(R"("large_image":"{}")", kIcon)), std::string::npos);
  EXPECT_TRUE(logs.contains("discord presence image rejected, using icon"));
}

// No socket exists at first: the failure is logged, and the socket at index 5 appears only after
// that. Being accepted no sooner than 3.5 s after start shows that the retry waited for the next
// 4-second turn.
TEST_F(Presence, ReconnectsEveryFourSecondsWhileThereIsSomethingToShow) {
  test::LogCapture logs(base::log::Level::Debug);
  start();
  const auto began = std::chrono::steady_clock::now();
  set("");
  ASSERT_TRUE(logs.wait_for("discord presence: No such file or directory", 5s));
  {
    ScriptedClient client(run_dir.path(), 5);
    auto peer = client.accept_handshake();  // the next 4-second turn finds the client
    ASSERT_TRUE(peer);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 3500ms);
    EXPECT_TRUE(peer->read());
  }
  // The failure appears at Info, and it is the first Info message of the presence target.
  EXPECT_EQ(logs.messages(base::log::Level::Info, kDiscordTarget).front(),
            "discord presence: No such file or directory");
  EXPECT_TRUE(logs.contains("discord presence connected"));
}

// An ERROR event and an op 2 close both end the handshake. Only the first reaches Info; the second
// is logged at Debug.
TEST_F(Presence, HandshakeRefusalsAreLogged) {
  ScriptedClient client(run_dir.path(), 0);
  test::LogCapture logs;
  start();
  set("");
  auto peer = client.accept();
  ASSERT_TRUE(peer && peer->read());
  peer->write(1, R"({"evt":"ERROR","data":{"code":4000,"message":"Invalid Client ID"}})");
  EXPECT_TRUE(peer->closed());
  set("");
  peer = client.accept();
  ASSERT_TRUE(peer && peer->read());
  peer->write(2, R"({"code":1000})");
  EXPECT_TRUE(peer->closed());
  send_presence(*tx, PresenceCommand::Shutdown{});
  thread.join();
  EXPECT_EQ(logs.messages(base::log::Level::Info, kDiscordTarget),
            (std::vector<std::string>{"discord presence: Invalid Client ID"}));
  EXPECT_TRUE(logs.contains("discord presence: discord handshake close"));  // the second at Debug
}

// The listener is shared by both ids; no connection arrives within 50 ms for either one.
TEST_F(Presence, AnUnusableIdNeverTouchesThePipe) {
  ScriptedClient client(run_dir.path(), 0);
  for (const auto* id : {"1234567890123456", "1234567890123456a"}) {
    start(id);
    set("");
    send_presence(*tx, PresenceCommand::Clear{});
    send_presence(*tx, PresenceCommand::Shutdown{});
    thread.join();
    EXPECT_FALSE(client.accept(50ms)) << id;
  }
  // Surrounding blanks do not make a 17-digit id invalid.
  EXPECT_TRUE(valid_client_id("  12345678901234567 "));
  // The thread was already joined, so TearDown must not send another Shutdown.
  tx.reset();
}

// Sending after the receiving end is gone returns without blocking or throwing.
TEST(PresenceChannel, SendAfterTheThreadEndedIsDropped) {
  auto [tx, rx] = make_presence_channel();
  { auto gone = std::move(rx); }
  send_presence(tx, PresenceCommand::Clear{});
}

// A body of exactly 65536 bytes (65535 blanks and "1") is accepted and parses as 1. An announced
// length of 65537 is refused as too large before any body is read, so the next read starts at the
// "{} x" frame, which is InvalidData because of the text after the JSON.
TEST(IpcFrame, BodyLimitIs64KiB) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PeerConnection peer(fds[0]);
  class FdPipe final : public platform::Pipe {
   public:
    explicit FdPipe(int fd) : fd_(fd) {}
    ~FdPipe() override { ::close(fd_); }
    // recv's result is returned as a size, so the end of the stream reads as 0 bytes.
    std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> out) override {
      return static_cast<std::size_t>(::recv(fd_, out.data(), out.size(), 0));
    }
    std::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> b) override {
      return static_cast<std::size_t>(::send(fd_, b.data(), b.size(), 0));
    }
    int fd_;
  } pipe(fds[1]);
  const std::string big = std::string(65535, ' ') + "1";
  std::thread writer([&] {
    peer.write(1, big);
    peer.write_raw(1, 65537, "");
    peer.write(1, "{} x");
  });
  auto ok = discord::read_ipc_frame(pipe);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, base::json::Value(std::uint64_t{1}));
  auto too_large = discord::read_ipc_frame(pipe);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text, "discord frame too large");
  EXPECT_EQ(too_large.error().kind, discord::IpcError::Kind::InvalidData);
  auto trailing = discord::read_ipc_frame(pipe);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, discord::IpcError::Kind::InvalidData);
  writer.join();
  ::shutdown(fds[0], SHUT_WR);
  EXPECT_EQ(discord::read_ipc_frame(pipe).error().kind, discord::IpcError::Kind::UnexpectedEof);
}

}  // namespace
}  // namespace velto::app
