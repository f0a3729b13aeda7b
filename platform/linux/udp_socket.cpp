#include "platform/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velto::platform {

std::expected<void, std::error_code> disable_udp_connreset(NativeSocket socket) {
  // Linux reports ICMP errors on an unconnected UDP socket only when asked to
  // (IP_RECVERR), which the program never does: there is nothing to switch
  // off, so only check that this is a datagram socket.
  int type = 0;
  socklen_t size = sizeof(type);
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (type != SOCK_DGRAM) return std::unexpected(std::make_error_code(std::errc::wrong_protocol_type));
  return {};
}

std::expected<void, std::error_code> set_no_inherit(NativeSocket socket) {
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

namespace {

// Limits of one segmented send: the kernel cuts at most 64 segments
// (UDP_MAX_SEGMENTS on every kernel that has it) and the whole must fit one
// IP packet's length field.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
// Messages of one sendmmsg call.
constexpr std::size_t kMaxMessages = 64;

// The datagrams of one message, from `first`: the whole run with `segment`.
std::size_t run_length(std::span<const OutgoingDatagram> batch, std::size_t first, bool segment) {
  const auto size = batch[first].bytes.size();
  if (!segment || size == 0) return 1;
  std::size_t n = 1;
  std::size_t total = size;
  while (first + n < batch.size() && n < kMaxSegments) {
    const auto& next = batch[first + n];
    if (*next.destination != *batch[first].destination || next.bytes.empty() || next.bytes.size() > size ||
        total + next.bytes.size() > kMaxSegmentedBytes) {
      break;
    }
    total += next.bytes.size();
    ++n;
    if (next.bytes.size() < size) break;  // only the last segment may be shorter
  }
  return n;
}

std::error_code last_error(int error) {
  return std::error_code(error == EWOULDBLOCK ? EAGAIN : error, std::system_category());
}

// The errors with which the kernel refuses a segmented send it cannot make:
// no such option (older kernels), no checksum offload on the route, or a
// segment size the route's MTU does not take.
bool refuses_segments(int error) {
  return error == EINVAL || error == EIO || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

struct Messages {
  std::array<iovec, kMaxDatagramBatch> parts{};
  std::array<mmsghdr, kMaxMessages> headers{};
  std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kMaxMessages> controls{};
  std::array<std::size_t, kMaxMessages> lengths{};  // datagrams per message
  std::size_t count = 0;
};

// One message per run (per datagram without `segment`), as far as the limits go.
void build(std::span<const OutgoingDatagram> batch, bool segment, Messages& out) {
  out.count = 0;
  std::size_t i = 0;
  while (i < batch.size() && out.count < kMaxMessages) {
    const auto n = run_length(batch, i, segment);
    auto& header = out.headers[out.count].msg_hdr;
    header = {};
    for (std::size_t k = 0; k < n; ++k) {
      out.parts[i + k].iov_base = const_cast<std::byte*>(batch[i + k].bytes.data());
      out.parts[i + k].iov_len = batch[i + k].bytes.size();
    }
    header.msg_name = const_cast<sockaddr*>(batch[i].destination->data());
    header.msg_namelen = static_cast<socklen_t>(batch[i].destination->size());
    header.msg_iov = &out.parts[i];
    header.msg_iovlen = n;
    if (n > 1) {
      auto& control = out.controls[out.count];
      header.msg_control = control.data();
      header.msg_controllen = control.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&header);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(batch[i].bytes.size());
      std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
    }
    out.lengths[out.count] = n;
    ++out.count;
    i += n;
  }
}

// Messages sent → datagrams sent; -1 with errno when the first one failed.
int send_messages(NativeSocket socket, Messages& messages) {
  for (;;) {
    const int sent = ::sendmmsg(socket, messages.headers.data(), static_cast<unsigned>(messages.count), MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    return sent;
  }
}

}  // namespace

std::vector<std::size_t> segment_runs(std::span<const OutgoingDatagram> batch) {
  std::vector<std::size_t> runs;
  Messages messages;
  build(batch.first(std::min(batch.size(), kMaxDatagramBatch)), true, messages);
  runs.assign(messages.lengths.begin(), messages.lengths.begin() + static_cast<std::ptrdiff_t>(messages.count));
  return runs;
}

std::expected<DatagramsSent, std::error_code> send_datagrams(NativeSocket socket,
                                                             std::span<const OutgoingDatagram> batch, bool segment) {
  batch = batch.first(std::min(batch.size(), kMaxDatagramBatch));
  if (batch.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Messages messages;
  build(batch, segment, messages);
  DatagramsSent result;
  int sent = send_messages(socket, messages);
  if (sent < 0 && messages.lengths[0] > 1 && refuses_segments(errno)) {
    // The first run again, one datagram per message.
    result.segmentation_refused = std::error_code(errno, std::system_category());
    build(batch.first(messages.lengths[0]), false, messages);
    sent = send_messages(socket, messages);
  }
  if (sent < 0) return std::unexpected(last_error(errno));
  if (sent == 0) return std::unexpected(last_error(EAGAIN));
  for (int m = 0; m < sent; ++m) result.count += messages.lengths[static_cast<std::size_t>(m)];
  return result;
}

std::expected<std::size_t, std::error_code> receive_datagrams(NativeSocket socket, std::span<IncomingDatagram> batch) {
  batch = batch.first(std::min(batch.size(), kMaxReceiveBatch));
  if (batch.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::array<iovec, kMaxReceiveBatch> parts{};
  std::array<mmsghdr, kMaxReceiveBatch> headers{};
  for (std::size_t i = 0; i < batch.size(); ++i) {
    parts[i] = {batch[i].buffer.data(), batch[i].buffer.size()};
    auto& header = headers[i].msg_hdr;
    header.msg_name = batch[i].source.data();
    header.msg_namelen = static_cast<socklen_t>(batch[i].source.capacity());
    header.msg_iov = &parts[i];
    header.msg_iovlen = 1;
  }
  int got = 0;
  do {
    got = ::recvmmsg(socket, headers.data(), static_cast<unsigned>(batch.size()), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(last_error(errno));
  if (got == 0) return std::unexpected(last_error(EAGAIN));
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    batch[i].size = std::min<std::size_t>(headers[i].msg_len, batch[i].buffer.size());
    batch[i].source.resize(headers[i].msg_hdr.msg_namelen);
  }
  return static_cast<std::size_t>(got);
}

}  // namespace velto::platform
