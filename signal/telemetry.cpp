/*
 * Decides whether observation rows are batched for a signaling URL and which rows may share a
 * batch, and sends a batch as one websocket text.
 */
#include "signal/telemetry.hpp"

namespace velto::signal {

bool is_local_host(const Url& url) {
  if (!url.host()) return false;
  const auto& host = *url.host();
  if (const auto* domain = std::get_if<std::string>(&host)) return *domain == "localhost";  // already lower case
  if (const auto* v4 = std::get_if<Ipv4>(&host)) return (v4->value >> 24) == 127;
  // Only ::1 counts as local for IPv6.
  return std::get<Ipv6>(host).pieces == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
}

// Batching is switched off for a local host.
ObsBatcher::ObsBatcher(const Url& url) : enabled(!is_local_host(url)) {}

bool ObsBatcher::fits(const core::ClientMsg::Obs& row) const {
  if (rows.empty()) return true;
  // Every row in the batch is an Obs; the first row's session, release and os key the batch.
  const auto& first = *rows.front().get_if<core::ClientMsg::Obs>();
  return first.session == row.session && first.release == row.release && first.os == row.os;
}

boost::asio::awaitable<bool> ObsBatcher::flush(WsSender& sender) {
  if (rows.empty()) co_return true;
  auto text = core::encode_obs_batch(rows);
  // On an encoding or send failure the rows and deadline stay, so nothing is lost from the batch.
  if (!text) co_return false;
  if (!co_await sender.send_text(std::move(*text))) co_return false;
  rows.clear();
  deadline.reset();
  co_return true;
}

}  // namespace velto::signal
