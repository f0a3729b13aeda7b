/*
 * Wraps a shared UDP socket as the WebRTC stack's packet connection and keeps the answers to the
 * program's own STUN probes from reaching the stack. Both receive paths, the awaited recv_from()
 * and the batched try_recv_batch(), pass each datagram through take_probe_answer. That function
 * matches the datagram's transaction id against the ProbeTable that arm_probes() fills and
 * disarm_probe() trims. A matched answer fills its result slot and raises the answer count instead
 * of going to the stack. Sends map IPv4 destinations to IPv4-mapped form on an IPv6 socket, and
 * received sources are unmapped back, so the stack deals in plain IPv4. The three ProbeTable
 * vectors stay index-aligned through the arm and disarm helpers.
 */
#include "rtc/net/mux_socket.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "platform/udp_socket.hpp"

namespace velto::rtc::net {

namespace {

constexpr std::string_view kTarget = "velto_rtc::transport";

}  // namespace

bool is_transient_recv_error(const webrtc::net::IoError& error) {
  namespace e = boost::asio::error;
  if (error == e::connection_reset || error == e::connection_refused || error == e::network_reset ||
      error == e::message_size) {
    return true;
  }
  // WSAEMSGSIZE, WSAENETRESET, WSAECONNRESET as a Windows build reports them.
  const auto value = error.value();
  // The category check keeps these numbers from matching an equal value in another error category.
  return error.category() == boost::system::system_category() && (value == 10040 || value == 10052 || value == 10054);
}

webrtc::net::Endpoint map_destination(const std::optional<webrtc::net::Endpoint>& local,
                                      const webrtc::net::Endpoint& destination) {
  if (local && local->address().is_v6() && destination.address().is_v4()) {
    return {boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, destination.address().to_v4()),
            destination.port()};
  }
  return destination;
}

std::optional<Endpoint4> parse_stun_mapped_addr(std::span<const std::byte> datagram) {
  // The Binding success check comes first, so datagrams of any other kind are never handed to the
  // full parser.
  if (!webrtc::stun::is_binding_success(datagram)) return std::nullopt;
  auto message = webrtc::stun::Message::parse(datagram);
  if (!message) return std::nullopt;
  const auto mapped = message->xor_mapped_address();
  // An IPv6 mapped address gives nothing, because Endpoint4 holds IPv4 only.
  if (!mapped || !mapped->address().is_v4()) return std::nullopt;
  return Endpoint4{mapped->address().to_v4(), mapped->port()};
}

// Servers are stored unmapped so that they compare equal to the unmapped sources the receive paths
// pass to take_probe_answer; results gets one empty slot per probe, so all three vectors have the
// same length.
void MuxSocket::arm_probes(ProbeTable& table, std::span<const ArmedProbe> probes) {
  table.transaction_ids.clear();
  table.servers.clear();
  for (const auto& p : probes) {
    table.transaction_ids.push_back(p.id);
    table.servers.push_back(webrtc::net::unmap_v4(p.server));
  }
  table.results.assign(probes.size(), std::nullopt);
}

// Erasing the same index from all three vectors keeps them aligned; an id that is not armed leaves
// the table unchanged.
void MuxSocket::disarm_probe(ProbeTable& table, const StunTransactionId& id) {
  auto it = std::find(table.transaction_ids.begin(), table.transaction_ids.end(), id);
  if (it == table.transaction_ids.end()) return;
  const auto index = it - table.transaction_ids.begin();
  table.transaction_ids.erase(it);
  table.servers.erase(table.servers.begin() + index);
  table.results.erase(table.results.begin() + index);
}

namespace {

// Whether the datagram was an answer to an armed probe (or a stranger's
// answer to one), consumed here.
bool take_probe_answer(ProbeTable* probes, std::span<const std::byte> datagram, const webrtc::net::Endpoint& from) {
  // With no table, or with a datagram that is not a Binding success response, the datagram goes on
  // to the stack.
  if (!probes || !webrtc::stun::is_binding_success(datagram)) return false;
  enum class Match { None, Answer, Stranger } match = Match::None;
  std::optional<webrtc::net::Endpoint> expected;
  // Bytes 8 to 19 of a STUN header hold the 12-byte transaction id; it is compared with the armed
  // ids in order, and the first match decides.
  const auto id = datagram.subspan(8, 12);
  for (std::size_t i = 0; i < probes->transaction_ids.size(); ++i) {
    if (!std::equal(id.begin(), id.end(), probes->transaction_ids[i].begin())) continue;
    // An answer that carries an armed id but comes from another endpoint is still consumed, so the
    // stack never sees it, but it neither fills the slot nor counts.
    if (probes->servers[i] != from) {
      match = Match::Stranger;
      expected = probes->servers[i];
      break;
    }
    match = Match::Answer;
    // Only the first parsed answer fills the slot, while repeats still count. If the parse yields
    // no IPv4 address, the slot stays empty and a later answer may fill it.
    if (!probes->results[i]) probes->results[i] = parse_stun_mapped_addr(datagram);
    break;
  }
  if (match == Match::Answer) {
    // Every answer from the expected server adds one here, repeats included.
    probes->answers.set(probes->answers.get().value + 1);
    return true;
  }
  if (match == Match::Stranger) {
    base::log::debug(kTarget, "stun answer from {} for a probe sent to {}; ignored", webrtc::net::to_string(from),
                     webrtc::net::to_string(*expected));
    return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<std::expected<webrtc::net::Received, webrtc::net::IoError>> MuxSocket::recv_from(
    std::span<std::byte> buffer) {
  // The coroutine keeps its own copies of the shared pointers, so the socket and the table stay
  // alive while it is suspended even if this MuxSocket goes away.
  auto socket = socket_;
  auto probes = probes_;
  for (;;) {
    webrtc::net::Endpoint source;
    auto [ec, n] = co_await socket->async_receive_from(boost::asio::buffer(buffer.data(), buffer.size()), source,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      // Any other error ends the call and goes back to the caller; a transient one loops to
      // receive again into the same buffer.
      if (!is_transient_recv_error(ec)) co_return std::unexpected(ec);
      base::log::debug(kTarget, "mux recv transient error, keeping socket alive: {}", ec.message());
      continue;
    }
    const auto from = webrtc::net::unmap_v4(source);
    // A consumed probe answer loops back for the next datagram, which overwrites the same buffer.
    if (take_probe_answer(probes.get(), std::span<const std::byte>(buffer.data(), n), from)) continue;
    co_return webrtc::net::Received{n, from};
  }
}

std::expected<std::size_t, webrtc::net::IoError> MuxSocket::try_recv_batch(std::span<webrtc::net::InDatagram> batch) {
  // Entries beyond the platform's batch size are left untouched, and the returned count covers
  // only those filled.
  const auto count = std::min(batch.size(), platform::kMaxReceiveBatch);
  if (count == 0) return 0;
  std::array<platform::IncomingDatagram, platform::kMaxReceiveBatch> in;
  for (std::size_t i = 0; i < count; ++i) in[i].buffer = batch[i].buffer;
  std::size_t got = 0;
  for (;;) {
    auto received = platform::receive_datagrams(socket_->native_handle(), std::span(in.data(), count));
    if (received) {
      got = *received;
      break;
    }
    const webrtc::net::IoError error(received.error().value(), boost::system::system_category());
    // An empty queue is reported as asio's would_block, the same code both batch paths return for
    // that case.
    if (received.error() == std::errc::resource_unavailable_try_again) {
      return std::unexpected(boost::asio::error::would_block);
    }
    // Each such error is reported once; the datagrams behind it are still there.
    if (!is_transient_recv_error(error)) return std::unexpected(error);
    base::log::debug(kTarget, "mux recv transient error, keeping socket alive: {}", error.message());
  }
  // The stack's datagrams move to the front; a consumed one's buffer goes
  // to the slot it leaves free.
  std::size_t kept = 0;
  // For example, with got = 3 and in[1] a probe answer, slot 0 keeps its datagram and in[2] moves
  // to slot 1 by swapping buffers with batch[2], giving kept = 2. Swapping instead of copying
  // leaves each buffer held by exactly one slot.
  for (std::size_t i = 0; i < got; ++i) {
    const auto from = webrtc::net::unmap_v4(in[i].source);
    if (take_probe_answer(probes_.get(), std::span<const std::byte>(in[i].buffer.data(), in[i].size), from)) {
      continue;
    }
    std::swap(batch[kept].buffer, batch[i].buffer);
    batch[kept].size = in[i].size;
    batch[kept].source = from;
    ++kept;
  }
  return kept;
}

boost::asio::awaitable<std::expected<void, webrtc::net::IoError>> MuxSocket::wait_readable() {
  auto socket = socket_;
  auto [ec] = co_await socket->async_wait(boost::asio::ip::udp::socket::wait_read,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, webrtc::net::IoError>{};
}

boost::asio::awaitable<std::expected<std::size_t, webrtc::net::IoError>> MuxSocket::send_to(
    std::span<const std::byte> bytes, webrtc::net::Endpoint destination) {
  auto socket = socket_;
  boost::system::error_code local_ec;
  // The local address is asked for on each send; if that lookup fails, the destination is used
  // unchanged.
  const auto local = socket->local_endpoint(local_ec);
  const auto target = map_destination(local_ec ? std::nullopt : std::optional(local), destination);
  auto [ec, n] = co_await socket->async_send_to(boost::asio::buffer(bytes.data(), bytes.size()), target,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

std::expected<std::size_t, webrtc::net::IoError> MuxSocket::try_send_batch(
    std::span<const webrtc::net::OutDatagram> batch) {
  boost::system::error_code local_ec;
  const auto local = socket_->local_endpoint(local_ec);
  const auto known = local_ec ? std::nullopt : std::optional(local);
  // Entries past the platform's batch limit are not attempted in this call.
  const auto count = std::min(batch.size(), platform::kMaxDatagramBatch);
  // targets must outlive the send call, because each OutgoingDatagram points into it by address.
  std::array<webrtc::net::Endpoint, platform::kMaxDatagramBatch> targets;
  std::array<platform::OutgoingDatagram, platform::kMaxDatagramBatch> datagrams;
  for (std::size_t i = 0; i < count; ++i) {
    targets[i] = map_destination(known, batch[i].destination);
    datagrams[i] = {batch[i].bytes, &targets[i]};
  }
  auto sent = platform::send_datagrams(socket_->native_handle(), std::span(datagrams.data(), count), segment_);
  // A refusal can arrive together with a successful send; segment_ then stays false, so later
  // batches go unsegmented and the line is logged once.
  if (sent && sent->segmentation_refused) {
    segment_ = false;
    base::log::info(kTarget, "udp segmentation refused ({}); sending datagrams one by one",
                    sent->segmentation_refused->message());
  }
  if (!sent) {
    const auto& error = sent.error();
    if (error == std::errc::resource_unavailable_try_again) return std::unexpected(boost::asio::error::would_block);
    return std::unexpected(webrtc::net::IoError(error.value(), boost::system::system_category()));
  }
  return sent->count;
}

boost::asio::awaitable<std::expected<void, webrtc::net::IoError>> MuxSocket::wait_writable() {
  auto socket = socket_;
  auto [ec] = co_await socket->async_wait(boost::asio::ip::udp::socket::wait_write,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, webrtc::net::IoError>{};
}

std::expected<webrtc::net::Endpoint, webrtc::net::IoError> MuxSocket::local_addr() const {
  boost::system::error_code ec;
  const auto local = socket_->local_endpoint(ec);
  if (ec) return std::unexpected(ec);
  // A dual-stack socket is reported as IPv4 any, which matches the plain IPv4 addresses the stack
  // sees for its sources.
  if (local.address().is_v6()) return webrtc::net::Endpoint(boost::asio::ip::address_v4::any(), local.port());
  return local;
}

}  // namespace velto::rtc::net
