#pragma once
// Where the host's part of glass to glass goes on the transform road: stamps
// taken at the seams of the program's own pipeline, without changing it.
//
// - The capturer is wrapped: when each pass starts (the acquire is the first
//   thing a pass does), when the grab and its conversion returned, when the
//   picture was in memory.
// - The encoder thread's units go to the pacer through a relay that stamps
//   them (encoded), and the pacer's go to the engine through another
//   (paced); each relay is one more blocking hand-over between threads.
// - The bench stamps the hand-over to the viewer's sender itself, and a
//   packet socket on the namespace's interfaces stamps every video packet
//   that carries the RTP marker (the last packet of a frame) as the kernel
//   sends it.
// Units are told apart by a hash of their last bytes, which the engine's
// parameter-set insertion in front of key frames leaves alone.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "media/video_pipeline.hpp"
#include "media/win_pipeline.hpp"
#include "media/winenc.hpp"
#include "media/winenc_capture.hpp"
#include "rtc/engine/pipeline.hpp"

namespace velto::bench {

inline double epoch_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A hash of a unit's last 64 bytes.
inline std::uint64_t unit_key(std::span<const std::uint8_t> data) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::size_t i = data.size() > 64 ? data.size() - 64 : 0; i < data.size(); ++i) {
    h = (h ^ data[i]) * 1099511628211ULL;
  }
  return h;
}

class HostStages {
 public:
  // One pass of the capture loop, in epoch ms.
  struct Pass {
    double start = 0;      // the acquire began
    double acquired = 0;   // the grab and its conversion returned
    double in_memory = 0;  // the NV12 picture was read into memory
    double painted = 0;    // when the stamp it grabbed was painted
  };
  struct Unit {
    Pass pass;
    double encoded = 0;  // the encoder thread handed it to the pacer
    double paced = 0;    // the pacer handed it to the engine
  };

  explicit HostStages(std::uint32_t fps) : fps_(fps) {}

  // When the stamp in an NV12 picture was painted, if it can be read.
  std::function<std::optional<double>(std::span<const std::uint8_t>)> painted;

  // The encoder thread: every pass begins with an acquire and, on the
  // staging road, encodes a picture (a new one or the last again).
  // A new encoder thread counts its passes from 0 again.
  void new_pipeline() {
    std::lock_guard lock(mutex_);
    passes_.clear();
  }
  void pass_started(double at) {
    std::lock_guard lock(mutex_);
    passes_.push_back(Pass{at, at, at, 0});
  }
  void acquired(double at) {
    std::lock_guard lock(mutex_);
    passes_.back().acquired = at;
    passes_.back().in_memory = at;
    ++fresh_;
  }
  void in_memory(double at, std::optional<double> painted_at) {
    std::lock_guard lock(mutex_);
    passes_.back().in_memory = at;
    if (painted_at) grab_ages_.push_back(passes_.back().acquired - *painted_at);
    if (painted_at) passes_.back().painted = *painted_at;
  }
  // A unit of the pass whose presentation time it carries, (index + 1) s / fps.
  void encoded(std::uint64_t key, std::optional<std::uint64_t> pts, double at) {
    if (!pts) return;
    const auto index = static_cast<std::size_t>((*pts * fps_ + 500'000'000) / 1'000'000'000);
    std::lock_guard lock(mutex_);
    if (index == 0 || index > passes_.size()) return;
    units_[key] = Unit{passes_[index - 1], at, 0};
  }
  void paced(std::uint64_t key, double at) {
    std::lock_guard lock(mutex_);
    if (auto it = units_.find(key); it != units_.end()) it->second.paced = at;
  }
  std::optional<Unit> unit(std::uint64_t key) const {
    std::lock_guard lock(mutex_);
    auto it = units_.find(key);
    if (it == units_.end() || it->second.paced == 0) return std::nullopt;
    return it->second;
  }
  // Passes, those that grabbed a new picture, and for those whose stamp
  // could be read, the time from its paint to the grab's end (ms).
  std::size_t passes() const {
    std::lock_guard lock(mutex_);
    return passes_.size();
  }
  std::size_t fresh() const {
    std::lock_guard lock(mutex_);
    return fresh_;
  }
  std::vector<double> grab_ages() const {
    std::lock_guard lock(mutex_);
    return grab_ages_;
  }

  // The pipeline services with the capturer wrapped and the encoder's
  // units relayed through a stamp.
  media::PipelineServices wrap(media::PipelineServices services, const std::shared_ptr<HostStages>& self) {
    auto& mf = services.win_mf;
    mf.capturers = [self, inner = mf.capturers](const media::CaptureTarget& target, std::uint32_t w, std::uint32_t h,
                                                std::uint32_t fps) {
      self->new_pipeline();
      auto made = inner(target, w, h, fps);
      if (made.capturer) made.capturer = std::make_unique<Capturer>(std::move(made.capturer), self);
      return made;
    };
    services.spawn_encoder = [self, inner = services.spawn_encoder](media::WinMfThreadInputs in,
                                                                    media::WinMfServices s) {
      std::optional<media::UnitSender> to_pacer;
      {
        std::lock_guard lock(in.unit_sender->mutex);
        to_pacer = in.unit_sender->value;
      }
      if (to_pacer) {
        auto [tx, rx] = base::make_channel<media::AccessUnit>(media::encoder_to_pacer_capacity);
        in.unit_sender = std::make_shared<media::Guarded<std::optional<media::UnitSender>>>();
        in.unit_sender->value.emplace(std::move(tx));
        relay(std::move(rx), std::move(*to_pacer), [self](const media::AccessUnit& unit) {
          self->encoded(unit_key(unit.data.span()), unit.pts, epoch_ms_now());
        });
      }
      return inner(std::move(in), std::move(s));
    };
    return services;
  }

  // The engine's pipeline starts with the pacer's units relayed through a stamp.
  rtc::engine::PipelineStarts starts(std::shared_ptr<const media::PipelineServices> services,
                                     const std::shared_ptr<HostStages>& self) {
    rtc::engine::PipelineStarts starts;
    starts.spawn_video = [services, self](boost::asio::any_io_executor blocking, media::EncodeSettings settings,
                                          media::MediaProbe probe) {
      return spawn_relayed(std::move(blocking), std::move(settings), std::move(probe), services, self);
    };
    starts.stop_video = [](boost::asio::any_io_executor blocking, media::VideoPipeline& pipeline) {
      return media::stop_video_pipeline(std::move(blocking), pipeline);
    };
    return starts;
  }

 private:
  class Capturer final : public media::DuplicationCapturer {
   public:
    Capturer(std::unique_ptr<media::DuplicationCapturer> inner, std::shared_ptr<HostStages> stages)
        : inner_(std::move(inner)), stages_(std::move(stages)) {}
    std::expected<bool, media::MediaError> acquire_frame(const media::CaptureTarget& target,
                                                         std::uint32_t timeout_ms) override {
      stages_->pass_started(epoch_ms_now());
      auto got = inner_->acquire_frame(target, timeout_ms);
      if (got && *got) stages_->acquired(epoch_ms_now());
      return got;
    }
    bool has_frame() const override { return inner_->has_frame(); }
    media::WindowGap window_gap() const override { return inner_->window_gap(); }
    std::shared_ptr<platform::D3d11Texture2D> current_nv12() const override { return inner_->current_nv12(); }
    std::expected<void, media::MediaError> read_nv12(std::span<std::uint8_t> destination) override {
      auto read = inner_->read_nv12(destination);
      const double at = epoch_ms_now();
      stages_->in_memory(at, read && stages_->painted ? stages_->painted(destination) : std::nullopt);
      return read;
    }
    std::expected<std::shared_ptr<platform::D3d11Texture2D>, media::MediaError> upload_bgra(
        std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) override {
      return inner_->upload_bgra(pixels, width, height);
    }
    std::optional<platform::AdapterLuid> adapter_luid() const override { return inner_->adapter_luid(); }
    std::shared_ptr<platform::DxgiDeviceManager> device_manager() const override { return inner_->device_manager(); }

   private:
    std::unique_ptr<media::DuplicationCapturer> inner_;
    std::shared_ptr<HostStages> stages_;
  };

  // Forwards every unit, stamping it first; ends when either side does.
  template <typename Stamp>
  static void relay(media::UnitReceiver from, media::UnitSender to, Stamp stamp) {
    std::thread([from = std::move(from), to = std::move(to), stamp]() mutable {
      while (auto unit = from.recv()) {
        stamp(*unit);
        if (!to.send(std::move(*unit))) return;
      }
    }).detach();
  }

  static boost::asio::awaitable<std::expected<media::VideoPipeline, media::MediaError>> spawn_relayed(
      boost::asio::any_io_executor blocking, media::EncodeSettings settings, media::MediaProbe probe,
      std::shared_ptr<const media::PipelineServices> services, std::shared_ptr<HostStages> self) {
    auto started =
        co_await media::spawn_video_pipeline(std::move(blocking), std::move(settings), std::move(probe), services);
    if (!started) co_return started;
    if (auto* mf = std::get_if<media::VideoPipeline::MediaFoundation>(&started->form); mf && mf->units) {
      auto [tx, rx] = base::make_channel<media::AccessUnit>(media::pacer_to_engine_capacity);
      relay(std::move(*mf->units), std::move(tx),
            [self](const media::AccessUnit& unit) { self->paced(unit_key(unit.data.span()), epoch_ms_now()); });
      mf->units = std::move(rx);
    }
    co_return started;
  }

  const std::uint64_t fps_;
  mutable std::mutex mutex_;
  std::vector<Pass> passes_;
  std::size_t fresh_ = 0;
  std::map<std::uint64_t, Unit> units_;
  std::vector<double> grab_ages_;
};

// The kernel's time (epoch ms) of every RTP packet with the marker bit and
// the given payload type, on every interface of the namespace; needs
// CAP_NET_RAW. Only the host sends video. The host sends a frame's packets
// in batches that the system cuts into datagrams (UDP segmentation): on
// loopback a batch stays whole, so the sniffer reads each batch with its
// segment size and looks at every datagram in it.
class MarkerSniffer {
  // What PACKET_VNET_HDR puts in front of each packet (the kernel's
  // virtio_net_hdr, whose header C++ cannot include).
  struct VnetHeader {
    std::uint8_t flags;
    std::uint8_t gso_type;  // 0: a single datagram
    std::uint16_t header_length;
    std::uint16_t gso_size;  // the batch's datagram size
    std::uint16_t checksum_start;
    std::uint16_t checksum_offset;
  };
  static_assert(sizeof(VnetHeader) == 10);

 public:
  explicit MarkerSniffer(std::uint8_t payload_type)
      : fd_(::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP))),
        thread_([this, payload_type](std::stop_token stop) { run(stop, payload_type); }) {}
  ~MarkerSniffer() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  struct Marker {
    std::uint32_t rtp_time;
    double at;
  };
  bool ok() const { return fd_ >= 0; }
  std::vector<Marker> markers() const {
    std::lock_guard lock(mutex_);
    return markers_;
  }

 private:
  void run(const std::stop_token& stop, std::uint8_t payload_type) {
    if (fd_ < 0) return;
    // Room for seconds of traffic: a busy machine may leave the thread waiting.
    const int room = 32 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    // Each packet comes with the segment size of its batch.
    const int vnet = 1;
    if (::setsockopt(fd_, SOL_PACKET, PACKET_VNET_HDR, &vnet, sizeof vnet) != 0) return;
    std::vector<std::uint8_t> buffer(sizeof(VnetHeader) + 65536);
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      socklen_t from_size = sizeof from;
      const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      // Loopback shows each packet once, as it arrives; the kernel's stamp
      // is taken inside the sender's own send call. Loopback and Ethernet
      // links put 14 bytes in front of the IP packet.
      if (from.sll_hatype != ARPHRD_LOOPBACK && from.sll_hatype != ARPHRD_ETHER) continue;
      const std::size_t link = sizeof(VnetHeader) + ETH_HLEN;
      if (got < static_cast<ssize_t>(link)) continue;
      VnetHeader vh{};
      std::memcpy(&vh, buffer.data(), sizeof vh);
      const std::uint8_t* packet = buffer.data() + link;
      const auto n = static_cast<std::size_t>(got) - link;
      if (n < 20 || packet[9] != IPPROTO_UDP) continue;
      const std::size_t ihl = (packet[0] & 0x0f) * 4u;
      if (n < ihl + 8 + 12) continue;
      const std::size_t payload = n - ihl - 8;
      const std::size_t segment = vh.gso_type == 0 || vh.gso_size == 0 ? payload : vh.gso_size;
      timespec ts{};
      if (::ioctl(fd_, SIOCGSTAMPNS, &ts) != 0) continue;
      const double at = static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
      for (std::size_t offset = 0; offset + 12 <= payload; offset += segment) {
        const std::uint8_t* rtp = packet + ihl + 8 + offset;
        if ((rtp[0] & 0xc0) != 0x80 || (rtp[1] & 0x7f) != payload_type || (rtp[1] & 0x80) == 0) continue;
        const std::uint32_t rtp_time = base::wire::u32(std::as_bytes(std::span(rtp, 12)), 4);
        std::lock_guard lock(mutex_);
        markers_.push_back(Marker{rtp_time, at});
      }
    }
  }

  int fd_;
  mutable std::mutex mutex_;
  std::vector<Marker> markers_;
  std::jthread thread_;
};

}  // namespace velto::bench
