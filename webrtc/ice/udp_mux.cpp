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
// the engine thread for long: on loopback, or without segmentation, one
// datagram's send can cost tens of microseconds.
constexpr std::size_t kYieldEvery = 64;

// Datagrams handed to the connection at once: room for several viewers'
// frames, whose runs segmentation sends as one message each.
constexpr std::size_t kBatch = 256;

// Datagrams taken from the connection at once; the read loop gives the
// executor back after each full batch.
constexpr std::size_t kReadBatch = 32;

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
    count_ -= n;
    // An emptied ring starts again at its first slots, which are still in
    // the cache, rather than cycling through all of its buffers.
    head_ = slots_.empty() || count_ == 0 ? 0 : (head_ + n) % slots_.size();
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

// One paced writer waiting for room; lives in its coroutine's frame.
struct RoomWaiter {
  explicit RoomWaiter(const boost::asio::any_io_executor& ex, std::size_t n) : need(n), timer(ex) {}
  std::size_t need;
  boost::asio::steady_timer timer;  // cancelled when the room is there
  bool woken = false;
};

// What the two coroutines share with the mux. They hold it strongly and the
// mux only weakly, so dropping the mux ends them (through close()).
struct UdpMux::Io {
  Io(boost::asio::any_io_executor ex, std::shared_ptr<net::PacketConn> c, std::size_t max, std::size_t queue_length,
     std::size_t unpaced_room)
      : conn(std::move(c)),
        max_datagram(max),
        wake(ex),
        backoff(std::move(ex)),
        paced_capacity(queue_length - std::min(unpaced_room, queue_length / 2)),
        queue(queue_length, max) {}

  // Room for paced writers now: below the unpaced part, less what woken
  // writers hold.
  std::size_t paced_room() const {
    const auto used = queue.size() + promised;
    return paced_capacity > used ? paced_capacity - used : 0;
  }
  // Wakes waiters in order while their requests fit; each holds its room
  // from here until it drops its SendRoom.
  void wake_room_waiters() {
    while (!room_waiters.empty() && (closed || room_waiters.front()->need <= paced_room())) {
      auto* waiter = room_waiters.front();
      room_waiters.pop_front();
      waiter->woken = true;
      if (!closed) promised += waiter->need;
      waiter->timer.cancel();
    }
  }

  std::shared_ptr<net::PacketConn> conn;
  std::size_t max_datagram;
  bool closed = false;
  bool reading = false;         // the read loop waits in recv_from
  bool direct_sends = true;     // until the connection says it sends no batches
  bool writer_waiting = false;  // the writer waits on `wake` for the queue to fill
  boost::asio::cancellation_signal cancel_read;
  boost::asio::steady_timer wake;  // the writer waits on it while the queue is empty
  boost::asio::steady_timer backoff;
  std::size_t paced_capacity;
  std::size_t promised = 0;  // room held by woken paced writers
  std::deque<RoomWaiter*> room_waiters;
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
  io_ =
      std::make_shared<Io>(executor_, std::move(conn), config_.max_datagram, config_.send_queue, config_.unpaced_room);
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
  io_->wake_room_waiters();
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

boost::asio::awaitable<SendRoom> UdpMux::wait_send_room(std::size_t datagrams) {
  auto io = io_;
  if (io->closed || datagrams == 0) co_return SendRoom{};
  const auto need = std::min(datagrams, std::max<std::size_t>(io->paced_capacity, 1));
  if (io->room_waiters.empty() && io->paced_room() >= need) {
    io->promised += need;
    co_return SendRoom(io, need);
  }
  RoomWaiter waiter(executor_, need);
  waiter.timer.expires_at(boost::asio::steady_timer::time_point::max());
  io->room_waiters.push_back(&waiter);
  // Out of the queue however the wait ends (a cancel, or the frame
  // destroyed with its executor); the next in line may fit now.
  struct Leave {
    Io& io;
    RoomWaiter& waiter;
    ~Leave() {
      if (waiter.woken) return;
      std::erase(io.room_waiters, &waiter);
      io.wake_room_waiters();
    }
  } leave{*io, waiter};
  boost::system::error_code ec;
  co_await waiter.timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (!waiter.woken || io->closed) co_return SendRoom{};
  co_return SendRoom(io, need);
}

bool UdpMux::has_paced_room(std::size_t datagrams) const {
  if (closed_) return true;  // nothing to wait for: the write is dropped
  return io_->room_waiters.empty() &&
         io_->paced_room() >= std::min(datagrams, std::max<std::size_t>(io_->paced_capacity, 1));
}

SendRoom::SendRoom(std::shared_ptr<UdpMux::Io> io, std::size_t datagrams) : io_(std::move(io)), datagrams_(datagrams) {}

SendRoom::SendRoom(SendRoom&& other) noexcept
    : io_(std::move(other.io_)), datagrams_(std::exchange(other.datagrams_, 0)) {}

SendRoom& SendRoom::operator=(SendRoom&& other) noexcept {
  if (this != &other) {
    release();
    io_ = std::move(other.io_);
    datagrams_ = std::exchange(other.datagrams_, 0);
  }
  return *this;
}

SendRoom::~SendRoom() { release(); }

void SendRoom::release() {
  if (!io_) return;
  auto io = std::move(io_);
  io->promised -= std::min(io->promised, datagrams_);
  datagrams_ = 0;
  io->wake_room_waiters();
}

boost::asio::awaitable<void> UdpMux::read_loop(std::weak_ptr<UdpMux> weak, std::shared_ptr<Io> io) {
  // One byte more than the largest datagram taken, so that a longer one shows
  // as too long instead of arriving cut.
  const auto slot = io->max_datagram + 1;
  std::vector<std::byte> storage(slot * kReadBatch);
  std::array<net::InDatagram, kReadBatch> batch;
  bool batches = true;  // until the connection says it has none
  while (!io->closed) {
    std::expected<std::size_t, net::IoError> got;
    if (batches) {
      // The connection may have handed the buffers round.
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i].buffer = std::span(storage).subspan(i * slot, slot);
      got = io->conn->try_recv_batch(batch);
      if (!got && got.error() == boost::asio::error::operation_not_supported) {
        batches = false;
        continue;
      }
      if (!got && (got.error() == boost::asio::error::would_block || got.error() == boost::asio::error::try_again)) {
        if (!co_await wait_readable(io)) break;
        continue;
      }
    } else {
      batch[0].buffer = std::span(storage).first(slot);
      io->reading = true;
      auto one = co_await io->conn->recv_from(batch[0].buffer);
      io->reading = false;
      if (one) {
        batch[0].size = one->size;
        batch[0].source = one->source;
        got = 1;
      } else {
        got = std::unexpected(one.error());
      }
    }
    if (io->closed) break;
    if (!got) {
      if (got.error() == boost::asio::error::operation_aborted) break;
      co_await recv_failed(io, got.error());
      continue;
    }
    {
      auto mux = weak.lock();
      if (!mux) break;
      for (std::size_t i = 0; i < *got && !io->closed; ++i) {
        const auto& datagram = batch[i];
        // What one datagram sets off (a check's new pair, a handshake's
        // record) must not end the reading of every viewer's.
        try {
          mux->route(datagram.buffer.first(std::min(datagram.size, datagram.buffer.size())), datagram.source);
        } catch (const std::exception& e) {
          base::log::warn(kTarget, "datagram from {} dropped: {}", net::to_string(datagram.source), e.what());
        }
      }
    }
    if (!batches) continue;
    // A full batch: more may be waiting, but the executor's other work comes
    // first. A partial one emptied the socket.
    if (*got == batch.size()) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    } else if (!co_await wait_readable(io)) {
      break;
    }
  }
}

boost::asio::awaitable<bool> UdpMux::wait_readable(std::shared_ptr<Io> io) {
  io->reading = true;
  auto readable = co_await io->conn->wait_readable();
  io->reading = false;
  if (io->closed) co_return false;
  if (readable) co_return true;
  if (readable.error() == boost::asio::error::operation_aborted) co_return false;
  co_await recv_failed(io, readable.error());
  co_return true;
}

boost::asio::awaitable<void> UdpMux::recv_failed(std::shared_ptr<Io> io, net::IoError error) {
  if (auto total = io->recv_errors.add()) {
    base::log::warn(kTarget, "mux recv failed: {} (total={})", error.message(), *total);
  }
  boost::system::error_code ec;
  io->backoff.expires_after(kRecvErrorBackoff);
  co_await io->backoff.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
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
        io->wake_room_waiters();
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
      io->wake_room_waiters();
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
    io->wake_room_waiters();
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
  if (classify_datagram(datagram) == DatagramKind::Stun && send_now(datagram, destination)) return true;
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

bool UdpMux::send_now(std::span<const std::byte> datagram, const net::Endpoint& destination) {
  // Ahead of whatever is queued: a STUN message is small and only its own
  // transaction cares about its order.
  if (!io_->direct_sends) return false;
  const net::OutDatagram one{datagram, destination};
  auto sent = io_->conn->try_send_batch(std::span(&one, 1));
  if (!sent) {
    if (sent.error() == boost::asio::error::operation_not_supported) {
      io_->direct_sends = false;
      return false;
    }
    if (sent.error() == boost::asio::error::would_block || sent.error() == boost::asio::error::try_again) return false;
    ++io_->counters.queued;
    count_send_failure(*io_, destination, sent.error());
    return true;
  }
  if (*sent == 0) return false;
  ++io_->counters.queued;
  ++io_->counters.sent;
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
