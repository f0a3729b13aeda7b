/*
 * Decides which of a connection's senders each message of a parsed RTCP compound concerns.
 * rtcp_subjects lists the SSRCs a message names, chosen by message kind. route_rtcp matches those
 * against the senders' SSRCs and fills one batch per sender with copies of the messages. A message
 * that names no sender goes to every batch, and unknown packets go to none. No state is kept
 * between calls.
 */
#include "webrtc/pc/rtcp_routing.hpp"

#include <algorithm>

namespace velto::webrtc::pc {
namespace {

// This is an overload set of lambdas for std::visit. The deduction guide below lets
// Overloaded{...} be written without template arguments.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Returns the report blocks' sources in block order, keeping duplicates; a report without blocks
// gives an empty list.
std::vector<std::uint32_t> of_blocks(const std::vector<rtcp::ReportBlock>& blocks) {
  std::vector<std::uint32_t> out;
  for (const auto& b : blocks) out.push_back(b.ssrc);
  return out;
}

}  // namespace

std::vector<std::uint32_t> rtcp_subjects(const rtcp::RtcpMessage& message) {
  // std::visit needs a lambda for every alternative of RtcpMessage, so a new alternative without
  // one here makes this call fail to compile.
  return std::visit(Overloaded{
                        [](const rtcp::SenderReport& m) { return of_blocks(m.blocks); },
                        [](const rtcp::ReceiverReport& m) { return of_blocks(m.blocks); },
                        [](const rtcp::Sdes& m) {
                          std::vector<std::uint32_t> out;
                          for (const auto& c : m.chunks) out.push_back(c.ssrc);
                          return out;
                        },
                        [](const rtcp::Bye& m) { return m.ssrcs; },
                        [](const rtcp::GenericNack& m) { return std::vector<std::uint32_t>{m.media_ssrc}; },
                        [](const rtcp::TransportFeedback& m) { return std::vector<std::uint32_t>{m.media_ssrc}; },
                        [](const rtcp::Pli& m) { return std::vector<std::uint32_t>{m.media_ssrc}; },
                        [](const rtcp::Fir& m) {
                          std::vector<std::uint32_t> out;
                          for (const auto& e : m.entries) out.push_back(e.ssrc);
                          return out;
                        },
                        [](const rtcp::Remb& m) { return m.ssrcs; },
                        [](const rtcp::UnknownPacket&) { return std::vector<std::uint32_t>{}; },
                    },
                    message);
}

std::vector<std::vector<rtcp::RtcpMessage>> route_rtcp(std::span<const rtcp::RtcpMessage> messages,
                                                       std::span<const std::uint32_t> ssrcs) {
  // Batches are indexed like ssrcs. With no senders the result is empty and every message is
  // dropped.
  std::vector<std::vector<rtcp::RtcpMessage>> out(ssrcs.size());
  for (const auto& message : messages) {
    if (std::holds_alternative<rtcp::UnknownPacket>(message)) continue;
    const auto subjects = rtcp_subjects(message);
    bool named = false;
    for (std::size_t i = 0; i < ssrcs.size(); ++i) {
      // A message naming several senders, for example a receiver report with blocks for two of
      // them, is copied into each of their batches.
      if (std::find(subjects.begin(), subjects.end(), ssrcs[i]) != subjects.end()) {
        out[i].push_back(message);
        named = true;
      }
    }
    // With senders 111 and 222, a viewer SDES that names only its own SSRC 999 goes into both
    // batches, while a PLI for 222 goes only into batch 1.
    if (!named) {
      for (auto& batch : out) batch.push_back(message);
    }
  }
  return out;
}

}  // namespace velto::webrtc::pc
