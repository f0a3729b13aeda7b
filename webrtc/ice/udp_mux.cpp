#include "webrtc/ice/udp_mux.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

namespace velto::webrtc::ice {

namespace {

constexpr std::string_view kTarget = "velto_webrtc::mux";

// A socket error that does not go away would otherwise spin the read loop.
constexpr auto kRecvErrorBackoff = std::chrono::milliseconds(20);

// The writer gives the executor back after this many datagrams, so that a
// long queue (a key frame to every viewer) never holds up the other work of
// the engine thread for long.
constexpr std::size_t kYieldEvery = 256;

// Datagrams handed to the connection at once.
constexpr std::size_t kBatch = 64;

// One queued datagram. Slots are reused: their buffers keep their capacity,
// so the steady send path allocates nothing.
struct Outgoing {
  std::vector<std::byte> bytes;
  net::Endpoint destination;
};

// The send queue: a ring of slots that grows (by doubling, up to the
// configured length) and never shrinks.
class SendRing {
 public:
  explicit SendRing(std::size_t limit, std::size_t slot_bytes) : limit_(limit), slot_bytes_(slot_bytes) {}
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ >= limit_; }
  // Copies the datagram into the next free slot; the ring must not be full.
  void push(std::span<const std::byte> bytes, const net::Endpoint& destination) {
    if (count_ == slots_.size()) grow();
    auto& slot = slots_[(head_ + count_) % slots_.size()];
    if (slot.bytes.capacity() < slot_bytes_) slot.bytes.reserve(slot_bytes_);
    slot.bytes.assign(bytes.begin(), bytes.end());
    slot.destination = destination;
    ++count_;
  }
  // The i-th queued datagram from the front.
  const Outgoing& at(std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  void pop(std::size_t n) {
    n = std::min(n, count_);
    head_ = slots_.empty() ? 0 : (head_ + n) % slots_.size();
    count_ -= n;
  }
  // Empties the ring; the buffers stay (a send in flight may still read one).
  void clear() { pop(count_); }

 private:
  void grow() {
    const auto size = std::min(std::max<std::size_t>(64, 2 * slots_.size()), std::max<std::size_t>(limit_, 1));
    std::vector<Outgoing> grown(size);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    // The free slots' buffers move along too.
    for (std::size_t i = count_; i < slots_.size(); ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }

  std::size_t limit_;
  std::size_t slot_bytes_;
  std::vector<Outgoing> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

void log_loop_end(std::string_view loop, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) return;
    base::log::error(kTarget, "mux {} loop ended: {}", loop, error.what());
  } catch (const std::exception& error) {
    base::log::error(kTarget, "mux {} loop ended: {}", loop, error.what());
  }
}

}  // namespace

// What the two coroutines share with the mux. They hold it strongly and the
// mux only weakly, so dropping the mux ends them (through close()).
struct UdpMux::Io {
  Io(boost::asio::any_io_executor ex, std::shared_ptr<net::PacketConn> c, std::size_t max, std::size_t queue_length)
      : conn(std::move(c)), max_datagram(max), wake(ex), backoff(std::move(ex)), queue(queue_length, max) {}
  std::shared_ptr<net::PacketConn> conn;
  std::size_t max_datagram;
  bool closed = false;
  bool reading = false;         // the read loop waits in recv_from
  bool writer_waiting = false;  // the writer waits on `wake` for the queue to fill
  boost::asio::cancellation_signal cancel_read;
  boost::asio::steady_timer wake;  // the writer waits on it while the queue is empty
  boost::asio::steady_timer backoff;
  SendRing queue;
  MuxCounters counters;
  base::log::DropCounter recv_errors;
  base::log::DropCounter send_errors;
  base::log::DropCounter queue_full;
};

std::size_t UdpMux::IdHash::operator()(const stun::TransactionId& id) const noexcept {
  // Transaction ids are random: any twelve bytes of them hash well.
  std::size_t h = 0;
  for (auto b : id) h = h * 131 + std::to_integer<std::size_t>(b);
  return h;
}

std::shared_ptr<UdpMux> UdpMux::create(boost::asio::any_io_executor executor, std::shared_ptr<net::PacketConn> conn,
                                       UdpMuxConfig config) {
  std::shared_ptr<UdpMux> mux(new UdpMux(std::move(executor), std::move(conn), config));
  mux->start();
  return mux;
}

UdpMux::UdpMux(boost::asio::any_io_executor executor, std::shared_ptr<net::PacketConn> conn, UdpMuxConfig config)
    : executor_(std::move(executor)), config_(config) {
  if (auto local = conn->local_addr()) port_ = local->port();
  io_ = std::make_shared<Io>(executor_, std::move(conn), config_.max_datagram, config_.send_queue);
}

UdpMux::~UdpMux() { close(); }

void UdpMux::start() {
  // The completion handler holds the Io too: the signal whose slot the
  // coroutine is bound to must outlive the coroutine's end.
  boost::asio::co_spawn(executor_, read_loop(weak_from_this(), io_),
                        boost::asio::bind_cancellation_slot(
                            io_->cancel_read.slot(), [io = io_](std::exception_ptr e) { log_loop_end("read", e); }));
  boost::asio::co_spawn(executor_, write_loop(io_), [](std::exception_ptr e) { log_loop_end("write", e); });
}

void UdpMux::close() {
  if (closed_) return;
  closed_ = true;
  io_->closed = true;
  io_->queue.clear();
  // Emitted on the executor: co_spawn hands the cancellation on through a
  // dispatch, which runs inline only there; from elsewhere (a mux dropped
  // after the engine stopped) it would be queued and could outlive the
  // coroutine it cancels.
  boost::asio::dispatch(executor_, [io = io_] {
    // Only a loop suspended in its receive is cancelled; one that has not
    // started yet, or is between datagrams, sees `closed` by itself.
    if (io->reading) io->cancel_read.emit(boost::asio::cancellation_type::terminal);
    io->backoff.cancel();
    io->wake.cancel();
  });
}

const MuxCounters& UdpMux::counters() const { return io_->counters; }

std::size_t UdpMux::send_room() const {
  if (closed_) return 0;
  return config_.send_queue > io_->queue.size() ? config_.send_queue - io_->queue.size() : 0;
}

boost::asio::awaitable<void> UdpMux::read_loop(std::weak_ptr<UdpMux> weak, std::shared_ptr<Io> io) {
  // One byte more than the largest datagram taken, so that a longer one shows
  // as too long instead of arriving cut.
  std::vector<std::byte> buffer(io->max_datagram + 1);
  while (!io->closed) {
    io->reading = true;
    auto got = co_await io->conn->recv_from(buffer);
    io->reading = false;
    if (io->closed) break;
    if (!got) {
      if (got.error() == boost::asio::error::operation_aborted) break;
      if (auto total = io->recv_errors.add()) {
        base::log::warn(kTarget, "mux recv failed: {} (total={})", got.error().message(), *total);
      }
      boost::system::error_code ec;
      io->backoff.expires_after(kRecvErrorBackoff);
      co_await io->backoff.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      continue;
    }
    auto mux = weak.lock();
    if (!mux) break;
    mux->route(std::span<const std::byte>(buffer.data(), std::min(got->size, buffer.size())), got->source);
  }
}

boost::asio::awaitable<void> UdpMux::write_loop(std::shared_ptr<Io> io) {
  bool batches = true;  // until the connection says it has none
  std::size_t since_yield = 0;
  std::array<net::OutDatagram, kBatch> batch;
  while (!io->closed) {
    if (io->queue.empty()) {
      boost::system::error_code ec;
      io->writer_waiting = true;
      io->wake.expires_at(boost::asio::steady_timer::time_point::max());
      co_await io->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      io->writer_waiting = false;
      continue;
    }
    if (since_yield >= kYieldEvery) {
      since_yield = 0;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      continue;
    }
    if (batches) {
      const auto count = std::min(io->queue.size(), batch.size());
      for (std::size_t i = 0; i < count; ++i) {
        const auto& item = io->queue.at(i);
        batch[i] = {item.bytes, item.destination};
      }
      auto sent = io->conn->try_send_batch(std::span(batch.data(), count));
      if (sent) {
        io->queue.pop(*sent);
        io->counters.sent += *sent;
        since_yield += *sent;
        continue;
      }
      if (sent.error() == boost::asio::error::operation_not_supported) {
        batches = false;
        continue;
      }
      if (sent.error() == boost::asio::error::would_block || sent.error() == boost::asio::error::try_again) {
        auto writable = co_await io->conn->wait_writable();
        if (!writable && writable.error() == boost::asio::error::operation_aborted) break;
        continue;
      }
      // The first datagram was refused; the others may still go.
      count_send_failure(*io, io->queue.at(0).destination, sent.error());
      io->queue.pop(1);
      ++since_yield;
      continue;
    }
    // One at a time: the slot stays where it is while the send reads it
    // (pushes go behind it, and a closed queue keeps its buffers).
    const auto& item = io->queue.at(0);
    auto sent = co_await io->conn->send_to(item.bytes, item.destination);
    if (io->closed) break;
    if (sent) {
      ++io->counters.sent;
    } else {
      count_send_failure(*io, io->queue.at(0).destination, sent.error());
    }
    io->queue.pop(1);
    ++since_yield;
  }
}

void UdpMux::count_send_failure(Io& io, const net::Endpoint& destination, const net::IoError& error) {
  ++io.counters.send_failed;
  // Checks to candidates that cannot be reached fail here routinely.
  if (auto total = io.send_errors.add()) {
    base::log::debug(kTarget, "mux send to {} failed: {} (total={})", net::to_string(destination), error.message(),
                     *total);
  }
}

std::expected<void, base::Error> UdpMux::register_endpoint(std::string ufrag, std::weak_ptr<MuxEndpoint> endpoint) {
  if (closed_) return std::unexpected(base::Error("udp mux closed"));
  if (ufrag.empty()) return std::unexpected(base::Error("empty ice ufrag"));
  auto it = endpoints_.find(ufrag);
  if (it != endpoints_.end() && !it->second.expired()) {
    return std::unexpected(base::Error(fmt::format("ice ufrag {} already registered", ufrag)));
  }
  endpoints_[std::move(ufrag)] = std::move(endpoint);
  return {};
}

void UdpMux::unregister_endpoint(std::string_view ufrag) {
  auto it = endpoints_.find(ufrag);
  if (it == endpoints_.end()) return;
  endpoints_.erase(it);
  std::erase_if(addresses_, [&](const auto& entry) { return entry.second == ufrag; });
  std::erase_if(transactions_, [&](const auto& entry) { return entry.second == ufrag; });
}

bool UdpMux::is_registered(std::string_view ufrag) const {
  auto it = endpoints_.find(ufrag);
  return it != endpoints_.end() && !it->second.expired();
}

void UdpMux::learn_address(std::string_view ufrag, const net::Endpoint& remote) {
  if (!is_registered(ufrag)) return;
  const auto address = net::unmap_v4(remote);
  auto [it, inserted] = addresses_.try_emplace(address, ufrag);
  if (!inserted && it->second != ufrag) {
    base::log::debug(kTarget, "mux address {} moves from ufrag {} to {}", net::to_string(address), it->second, ufrag);
    it->second = ufrag;
  }
}

void UdpMux::add_transaction(std::string_view ufrag, const stun::TransactionId& id) {
  if (!is_registered(ufrag)) return;
  transactions_[id] = std::string(ufrag);
}

void UdpMux::remove_transaction(const stun::TransactionId& id) { transactions_.erase(id); }

bool UdpMux::send(std::span<const std::byte> datagram, const net::Endpoint& destination) {
  if (closed_) {
    ++io_->counters.send_dropped;
    return false;
  }
  if (io_->queue.full()) {
    ++io_->counters.send_dropped;
    if (auto total = io_->queue_full.add()) {
      base::log::warn(kTarget, "mux send queue full, dropped datagram (total={})", *total);
    }
    return false;
  }
  io_->queue.push(datagram, destination);
  ++io_->counters.queued;
  if (io_->writer_waiting) {
    io_->writer_waiting = false;
    io_->wake.cancel();
  }
  return true;
}

std::shared_ptr<MuxEndpoint> UdpMux::endpoint_for(std::string_view ufrag) {
  auto it = endpoints_.find(ufrag);
  if (it == endpoints_.end()) return nullptr;
  auto endpoint = it->second.lock();
  // A copy: `ufrag` may point into the tables that unregistering edits.
  if (!endpoint) unregister_endpoint(std::string(ufrag));
  return endpoint;
}

void UdpMux::drop(Drop reason, const net::Endpoint& source, std::string_view detail) {
  static constexpr std::array<std::string_view, static_cast<std::size_t>(Drop::Count)> kNames = {
      "empty datagram",
      "oversized datagram",
      "datagram of unknown kind",
      "malformed stun",
      "stun of another method",
      "binding request without ice username",
      "stun for unknown ufrag",
      "stun response of unknown transaction",
      "datagram from unknown address"};
  ++io_->counters.dropped;
  const auto index = static_cast<std::size_t>(reason);
  if (auto total = drop_counters_[index].add()) {
    base::log::debug(kTarget, "mux dropped {} from {}{}{} (total={})", kNames[index], net::to_string(source),
                     detail.empty() ? "" : ": ", detail, *total);
  }
}

void UdpMux::route(std::span<const std::byte> datagram, const net::Endpoint& raw_source) {
  if (closed_) return;
  ++io_->counters.received;
  const auto source = net::unmap_v4(raw_source);
  if (datagram.empty()) return drop(Drop::Empty, source);
  if (datagram.size() > config_.max_datagram) {
    return drop(Drop::Oversized, source, fmt::format("{} bytes or more", datagram.size()));
  }
  const auto kind = classify_datagram(datagram);
  switch (kind) {
    case DatagramKind::Stun: return route_stun(datagram, source);
    case DatagramKind::Dtls:
    case DatagramKind::RtpRtcp: {
      auto it = addresses_.find(source);
      auto endpoint = it == addresses_.end() ? nullptr : endpoint_for(it->second);
      if (!endpoint) return drop(Drop::UnknownAddress, source);
      ++(kind == DatagramKind::Dtls ? io_->counters.dtls : io_->counters.rtp_rtcp);
      endpoint->on_datagram(kind, datagram, source);
      return;
    }
    case DatagramKind::Other:
      return drop(Drop::UnknownKind, source, fmt::format("first byte {}", std::to_integer<unsigned>(datagram.front())));
  }
}

void UdpMux::route_stun(std::span<const std::byte> datagram, const net::Endpoint& source) {
  auto message = stun::Message::parse(datagram);
  if (!message) return drop(Drop::BadStun, source, message.error().message());
  if (message->type().method != stun::kBinding) {
    return drop(Drop::StunMethod, source, fmt::format("method {:#05x}", message->type().method));
  }
  std::shared_ptr<MuxEndpoint> endpoint;
  switch (message->type().cls) {
    case stun::Class::Request: {
      // RFC 8445 7.2.2: USERNAME is "<receiver's ufrag>:<sender's ufrag>".
      const auto username = message->username();
      const auto colon = username ? username->find(':') : std::string_view::npos;
      if (colon == std::string_view::npos) return drop(Drop::NoUsername, source);
      endpoint = endpoint_for(username->substr(0, colon));
      if (!endpoint) return drop(Drop::UnknownUfrag, source);
      break;
    }
    case stun::Class::Success:
    case stun::Class::Error: {
      auto it = transactions_.find(message->transaction_id());
      endpoint = it == transactions_.end() ? nullptr : endpoint_for(it->second);
      if (!endpoint) return drop(Drop::UnknownTransaction, source);
      break;
    }
    case stun::Class::Indication: {
      auto it = addresses_.find(source);
      endpoint = it == addresses_.end() ? nullptr : endpoint_for(it->second);
      if (!endpoint) return drop(Drop::UnknownAddress, source);
      break;
    }
  }
  ++io_->counters.stun;
  endpoint->on_stun(*message, source);
}

}  // namespace velto::webrtc::ice
