/*
 * Runs STUN Binding rounds on the shared ICE socket. A round parses each URL, resolves it to one
 * IPv4 server (avoiding addresses already used this round), builds a request, arms the probe
 * table, sends, and then waits for answers either through the table filled by the mux receive or
 * by reading the socket itself. Answers become per-server entries; public ones, one per server
 * address, are classified, and unless the mapping is endpoint-dependent the most frequent endpoint
 * is chosen. discover_srflx repeats rounds, pausing between them, and keeps the better result each
 * time.
 */
#include "rtc/net/srflx_probe.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "core/deployment.hpp"
#include "rtc/net/host_lookup.hpp"
#include "rtc/net/mux_socket.hpp"
#include "rtc/net/udp_deadline.hpp"

namespace velto::rtc::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "velto_rtc::srflx";
// Bigger answers are cut and then not parsed: a Binding success is far smaller.
constexpr std::size_t kReceiveBuffer = 1280;

// The round counters are uint8_t; this stops at 255 instead of wrapping to 0.
std::uint8_t saturating_increment(std::uint8_t n) { return n == 255 ? n : static_cast<std::uint8_t>(n + 1); }

// A request of this round that got as far as sending.
struct Prepared {
  std::size_t entry = 0;  // its StunServerResult
  ArmedProbe armed;
  webrtc::net::Endpoint destination;  // as the socket sends it (IPv4-mapped on a dual-stack socket)
  std::vector<std::byte> request;
};

// In a STUN header the 12-byte transaction id follows the 2-byte type, 2-byte length and 4-byte
// magic cookie, so it spans bytes 8 to 19. Only called on datagrams is_binding_success accepted.
bool same_id(std::span<const std::byte> datagram, const StunTransactionId& id) {
  const auto got = datagram.subspan(8, 12);
  return std::equal(got.begin(), got.end(), id.begin());
}

// Empties the table when the round ends, however it ends: between rounds
// every Binding success belongs to the stack.
struct DisarmAll {
  ProbeTable* table;
  ~DisarmAll() {
    // A null table means a round reading the socket itself, with nothing to disarm.
    if (table != nullptr) MuxSocket::arm_probes(*table, {});
  }
};

// Waits until every armed slot is filled or the deadline passes; the
// table's notification only wakes those already listening, so the check
// comes after listening has started.
asio::awaitable<void> wait_for_table(std::shared_ptr<ProbeTable> table, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    // The version is taken before the slots are checked, so an answer landing after the check
    // still differs from `seen` and ends the wait.
    const auto seen = table->answers.version();
    if (std::ranges::all_of(table->results, [](const auto& slot) { return slot.has_value(); })) co_return;
    if (Clock::now() >= deadline) co_return;
    auto woke = co_await (table->answers.async_changed(seen) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer: the deadline passed with slots still empty.
    if (woke.index() == 1) co_return;
  }
}

// Reads the socket until every request has its answer or the deadline
// passes. Only a Binding success with a request's transaction id from that
// request's server fills its slot.
asio::awaitable<void> wait_on_socket(asio::ip::udp::socket& socket, const std::vector<Prepared>& prepared,
                                     const std::vector<std::size_t>& in_flight,
                                     std::vector<std::optional<Endpoint4>>& slots, Clock::time_point deadline) {
  std::array<std::byte, kReceiveBuffer> buffer{};
  while (std::ranges::any_of(slots, [](const auto& slot) { return !slot.has_value(); })) {
    webrtc::net::Endpoint sender;
    const auto got = co_await receive_from_until(socket, asio::buffer(buffer), sender, deadline);
    if (!got) {
      // A reset or a cut datagram says nothing about the answers still to come.
      if (got.error() != asio::error::timed_out && is_transient_recv_error(got.error())) continue;
      co_return;
    }
    const auto datagram = std::span<const std::byte>(buffer.data(), *got);
    // Other datagrams are dropped; in this mode nothing else is reading the socket yet.
    if (!webrtc::stun::is_binding_success(datagram)) continue;
    // A dual-stack socket reports IPv4-mapped senders, while armed servers are kept in plain IPv4
    // form.
    const auto from = webrtc::net::unmap_v4(sender);
    for (std::size_t k = 0; k < in_flight.size(); ++k) {
      const auto& p = prepared[in_flight[k]];
      if (!same_id(datagram, p.armed.id)) continue;
      if (from != p.armed.server) {
        base::log::debug(kTarget, "stun answer from {} for a probe sent to {}; ignored", webrtc::net::to_string(from),
                         webrtc::net::to_string(p.armed.server));
      } else if (!slots[k]) {
        // The first accepted answer fills a slot and repeats are ignored; if no mapped address can
        // be parsed the slot stays empty and reading goes on.
        slots[k] = parse_stun_mapped_addr(datagram);
      }
      // Random ids match at most one request, so the search stops at the first id match, accepted
      // or not.
      break;
    }
  }
}

// The most frequent endpoint; the first of equally frequent ones.
Endpoint4 most_frequent(const std::vector<Endpoint4>& seen) {
  // Callers pass a non-empty list. Strict > keeps the earliest of equally frequent endpoints.
  Endpoint4 best = seen.front();
  std::ptrdiff_t best_count = 0;
  for (const auto& e : seen) {
    const auto n = std::ranges::count(seen, e);
    if (n > best_count) {
      best = e;
      best_count = n;
    }
  }
  return best;
}

}  // namespace

std::vector<std::string> builtin_stun_urls() { return stun_urls(core::deployment::kStunServers); }

asio::awaitable<SrflxProbe> probe_srflx(std::shared_ptr<ProbeTable> probes,
                                        std::shared_ptr<asio::ip::udp::socket> socket, std::uint16_t mux_port,
                                        StunProbeConfig config) {
  SrflxProbe out;
  boost::system::error_code local_ec;
  const auto local = socket->local_endpoint(local_ec);
  // If the local endpoint cannot be read, the socket is treated as IPv4-only; an IPv6 socket gets
  // IPv4-mapped destinations.
  const bool dual_stack = !local_ec && local.address().is_v6();

  std::vector<Prepared> prepared;
  std::vector<Ipv4> used;
  for (const auto& url : config.urls) {
    const auto label = stun_server_label(url);
    const auto parsed = parse_stun_url(url);
    if (!parsed) {
      // An unparsable URL gets an entry but no request and does not count as queried.
      out.servers.push_back({.mapped = std::nullopt, .label = label, .error = "url", .server_ip = std::nullopt});
      continue;
    }
    // Counted before resolving, so a URL whose lookup fails still counts.
    out.queried = saturating_increment(out.queried);
    const std::string& host = parsed->first;
    const std::uint16_t port = parsed->second;
    const auto addresses = co_await lookup_ipv4(config.blocking, host, port, config.lookup_limit);
    if (addresses.empty()) {
      base::log::debug(kTarget, "stun {} resolve failed", host);
      out.servers.push_back({.mapped = std::nullopt, .label = label, .error = "dns", .server_ip = std::nullopt});
      continue;
    }
    // Two names for one server would give one observation twice.
    const auto fresh =
        std::ranges::find_if(addresses, [&](const Ipv4& a) { return std::ranges::find(used, a) == used.end(); });
    // When every resolved address is already used, the first is reused; the observation step below
    // then counts that server once.
    const Ipv4 server = fresh != addresses.end() ? *fresh : addresses.front();
    if (fresh != addresses.end()) used.push_back(server);
    const webrtc::net::Endpoint plain(server, port);
    const auto destination =
        dual_stack ? webrtc::net::Endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, server), port) : plain;
    const webrtc::stun::Message request(webrtc::stun::kBindingRequest, webrtc::stun::random_transaction_id());
    // Each entry starts as "timeout"; an answer clears or replaces this, a failed send turns it
    // into "send".
    out.servers.push_back({.mapped = std::nullopt, .label = label, .error = "timeout", .server_ip = plain.address()});
    prepared.push_back({.entry = out.servers.size() - 1,
                        .armed = {.id = request.transaction_id(), .server = plain},
                        .destination = destination,
                        .request = request.serialize()});
  }

  // Set up before arming so the table is emptied however the coroutine leaves, even if arming
  // throws.
  DisarmAll disarm{probes.get()};
  if (probes) {
    std::vector<ArmedProbe> armed;
    for (const auto& p : prepared) armed.push_back(p.armed);
    // Arming precedes sending, so a fast answer cannot reach the stack before its id is in the
    // table.
    MuxSocket::arm_probes(*probes, armed);
  }

  std::vector<std::size_t> in_flight;  // indices into `prepared`
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const auto& p = prepared[i];
    auto [ec, n] =
        co_await socket->async_send_to(asio::buffer(p.request), p.destination, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.servers[p.entry].error = "send";
      // Removed from the table so its slot, which no answer can fill, does not keep wait_for_table
      // waiting until the deadline.
      if (probes) MuxSocket::disarm_probe(*probes, p.armed.id);
      continue;
    }
    out.sent = saturating_increment(out.sent);
    in_flight.push_back(i);
  }

  // Slot k belongs to in_flight[k].
  std::vector<std::optional<Endpoint4>> slots(in_flight.size());
  if (!in_flight.empty()) {
    // The wait is counted from after the last send, not from the start of the round.
    const auto deadline = Clock::now() + kStunAnswerWait;
    if (probes) {
      co_await wait_for_table(probes, deadline);
      for (std::size_t k = 0; k < in_flight.size(); ++k) {
        const auto& id = prepared[in_flight[k]].armed.id;
        // Looked up by id rather than by position, since disarming can change the table's order; a
        // missing id leaves the slot empty.
        const auto it = std::ranges::find(probes->transaction_ids, id);
        if (it != probes->transaction_ids.end()) slots[k] = probes->results[it - probes->transaction_ids.begin()];
      }
    } else {
      co_await wait_on_socket(*socket, prepared, in_flight, slots, deadline);
    }
  }

  for (std::size_t k = 0; k < in_flight.size(); ++k) {
    if (!slots[k]) continue;
    auto& entry = out.servers[prepared[in_flight[k]].entry];
    entry.mapped = *slots[k];
    // A non-public address is kept as `mapped` but marked "cgnat": it counts in `answered` yet is
    // never an observation.
    entry.error = is_public_ipv4(slots[k]->ip) ? std::nullopt : std::optional<std::string_view>("cgnat");
  }
  out.answered = static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(
      255, std::ranges::count_if(out.servers, [](const auto& s) { return s.mapped.has_value(); })));

  // One observation per server address.
  std::vector<Endpoint4> observed;
  std::vector<asio::ip::address> observed_from;
  for (const auto& s : out.servers) {
    if (s.error || !s.mapped) continue;
    // Two entries with the same server IP, such as two names resolving to one server, give one
    // observation; the first one in list order is kept.
    if (std::ranges::find(observed_from, s.server_ip) != observed_from.end()) continue;
    if (s.server_ip) observed_from.push_back(*s.server_ip);
    observed.push_back(*s.mapped);
  }
  out.mapping_class = classify_mapping(observed);
  const auto class_name = mapping_class_name(out.mapping_class);
  // One public observation classifies as Unknown and is still advertised; two different endpoints
  // classify as Edm and nothing is chosen.
  if (out.mapping_class != MappingClass::Edm && !observed.empty()) {
    const auto top = most_frequent(observed);
    out.chosen = PublicAddr{.label = "stun", .endpoint = top, .mapping_class = out.mapping_class};
    base::log::info(kTarget, "stun mapped {}:{} mux={} map={} {}", top.ip.to_string(), top.port, mux_port, class_name,
                    maps_summary(out.servers));
  } else {
    base::log::info(kTarget, "stun map={} mux={}; not advertising {}", class_name, mux_port, maps_summary(out.servers));
  }
  co_return out;
}

asio::awaitable<SrflxProbe> discover_srflx(std::shared_ptr<ProbeTable> probes,
                                           std::shared_ptr<asio::ip::udp::socket> socket, std::uint16_t mux_port,
                                           std::uint8_t max_rounds, StunProbeConfig config) {
  // The first round always runs, even when max_rounds is 0; should_retry then stops at once.
  auto best = co_await probe_srflx(probes, socket, mux_port, config);
  std::uint8_t rounds = 1;
  // One timer is reused for every pause.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (SrflxProbe::should_retry(best, rounds, max_rounds)) {
    pause.expires_after(kStunRoundPause);
    co_await pause.async_wait(asio::use_awaitable);
    auto latest = co_await probe_srflx(probes, socket, mux_port, config);
    // better_of keeps a round that chose an address, so a later round without one cannot displace
    // it.
    best = SrflxProbe::better_of(std::move(best), std::move(latest));
    rounds = saturating_increment(rounds);
  }
  co_return best;
}

}  // namespace velto::rtc::net
