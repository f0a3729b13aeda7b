#include "media/svtav1_encoder.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "media/pace.hpp"
#include "platform/heap.hpp"

namespace velto::media {

namespace {

constexpr std::string_view target = "velto_media::svtav1";
constexpr std::chrono::microseconds poll_retry{200};
// After a failed start the helper waits this long before trying again.
constexpr std::chrono::seconds standby_retry{1};

}  // namespace

// The helper that starts the ready instance and frees the ones left behind,
// on its own thread (or, when no thread can be had, in the caller's).
class SvtAv1Standby {
 public:
  SvtAv1Standby(const SvtAv1Context& context, const SvtAv1Settings& settings) : context_(context), settings_(settings) {
    if (context.standby_in_caller) return;
    auto thread = base::spawn_thread("velto-svtav1-spare", [this] { run(); });
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      base::log::warn(target, "svtav1 standby thread: {}", thread.error());
    }
  }

  ~SvtAv1Standby() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wanted_.reset();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Without a thread, whatever is left goes here.
    ready_.reset();
    retiring_.clear();
  }

  // Keep an instance at `bitrate` ready from now on.
  void request(std::uint32_t bitrate) {
    {
      std::lock_guard lock(mutex_);
      if (wanted_ == bitrate) return;
      wanted_ = bitrate;
    }
    if (!helper_running()) return build_here();
    changed_.notify_all();
  }

  // The ready instance when it runs at `bitrate`; the helper starts the next one.
  std::unique_ptr<SvtAv1Instance> take(std::uint32_t bitrate) {
    std::unique_ptr<SvtAv1Instance> out;
    {
      std::lock_guard lock(mutex_);
      if (!ready_ || ready_->settings().bitrate != bitrate) return nullptr;
      out = std::move(ready_);
    }
    if (!helper_running()) {
      build_here();
    } else {
      changed_.notify_all();
    }
    return out;
  }

  void retire(std::unique_ptr<SvtAv1Instance> instance) {
    if (!helper_running()) return;  // freed here, as it goes out of scope
    {
      std::lock_guard lock(mutex_);
      retiring_.push_back(std::move(instance));
    }
    changed_.notify_all();
  }

 private:
  std::expected<std::unique_ptr<SvtAv1Instance>, std::string> start(std::uint32_t bitrate) const {
    SvtAv1Settings s = settings_;
    s.bitrate = bitrate;
    return SvtAv1Instance::create(context_, s);
  }

  void build_here() {
    std::uint32_t bitrate = 0;
    {
      std::lock_guard lock(mutex_);
      if (!wanted_ || (ready_ && ready_->settings().bitrate == *wanted_)) return;
      bitrate = *wanted_;
    }
    ready_.reset();
    auto instance = start(bitrate);
    if (!instance) {
      base::log::warn(target, "svtav1 standby encoder: {}", instance.error());
      return;
    }
    ready_ = std::move(*instance);
  }

  // Whether the helper thread does the work; else the caller does.
  bool helper_running() {
    if (!thread_.joinable()) return false;
    std::lock_guard lock(mutex_);
    return !helper_ended_;
  }

  void run() {
    // A helper ended by an exception (its error line names it) leaves its
    // work to the caller's thread, so that nothing it held waits for the
    // encoder's end.
    if (base::run_guarded([this] { work(); })) {
      std::lock_guard lock(mutex_);
      helper_ended_ = true;
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    std::chrono::steady_clock::time_point retry_after{};
    for (;;) {
      if (ready_ && ready_->settings().bitrate != wanted_.value_or(0)) retiring_.push_back(std::move(ready_));
      if (!retiring_.empty()) {
        auto old = std::move(retiring_.front());
        retiring_.pop_front();
        const bool streaming = !stopping_;
        lock.unlock();
        old.reset();
        // An instance frees some hundred megabytes: handed back at once
        // while the stream goes on (at its end, the pipeline's stop hands
        // back everything in one go).
        if (streaming) platform::release_free_heap();
        lock.lock();
        continue;
      }
      if (stopping_) return;
      if (wanted_ && !ready_) {
        const auto now = std::chrono::steady_clock::now();
        if (now < retry_after) {
          changed_.wait_until(lock, retry_after);
          continue;
        }
        const std::uint32_t bitrate = *wanted_;
        lock.unlock();
        auto instance = start(bitrate);
        lock.lock();
        if (instance) {
          ready_ = std::move(*instance);
        } else {
          base::log::warn(target, "svtav1 standby encoder: {}", instance.error());
          retry_after = std::chrono::steady_clock::now() + standby_retry;
        }
        continue;
      }
      changed_.wait(lock);
    }
  }

  const SvtAv1Context context_;
  const SvtAv1Settings settings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::uint32_t> wanted_;
  std::unique_ptr<SvtAv1Instance> ready_;
  std::deque<std::unique_ptr<SvtAv1Instance>> retiring_;
  bool stopping_ = false;
  bool helper_ended_ = false;
  std::thread thread_;
};

SvtAv1Encoder::SvtAv1Encoder(const SvtAv1Context& context, const SvtAv1Settings& settings)
    : context_(context), settings_(settings), bitrate_(settings.bitrate), stream_rate_(settings.bitrate) {}

SvtAv1Encoder::~SvtAv1Encoder() {
  // Stop the helper first, so that it starts nothing new while the stream ends.
  standby_.reset();
  active_.reset();
}

std::expected<std::unique_ptr<SvtAv1Encoder>, std::string> SvtAv1Encoder::create(
    std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate, std::uint32_t gop,
    const SvtAv1Context& context) {
  if (context.api == nullptr) return std::unexpected(std::string("SVT-AV1 library (libSvtAv1Enc) is not available"));
  const SvtAv1Settings settings = clamp_svtav1_settings(width, height, fps, bitrate, gop);
  auto first = SvtAv1Instance::create(context, settings);
  if (!first) return std::unexpected(std::move(first.error()));
  std::unique_ptr<SvtAv1Encoder> encoder(new SvtAv1Encoder(context, settings));
  encoder->active_ = std::move(*first);
  encoder->standby_ = std::make_unique<SvtAv1Standby>(context, settings);
  encoder->standby_->request(settings.bitrate);
  return encoder;
}

void SvtAv1Encoder::set_bitrate(std::uint32_t kbps) {
  const std::uint32_t clamped = std::max(kbps, 100u);
  if (clamped == bitrate_) return;
  bitrate_ = clamped;
  stream_rate_ = std::min(bitrate_, max_changed_bitrate);
  standby_->request(stream_rate_);
}

bool SvtAv1Encoder::key_frame_held() const { return awaiting_key_ && active_->submitted() > 0; }

void SvtAv1Encoder::collect(std::vector<SvtAv1Packet>& out, const SvtAv1Packet& packet) {
  if (packet.key) awaiting_key_ = false;
  out.push_back(packet);
}

std::expected<std::vector<SvtAv1Packet>, std::string> SvtAv1Encoder::encode(std::span<const std::uint8_t> picture,
                                                                            bool force_key) {
  if (context_.api == nullptr) return std::unexpected(std::string("SVT-AV1 API unavailable"));
  const std::size_t need = svtav1_picture_size(settings_);
  if (picture.size() < need) {
    return std::unexpected(fmt::format("svtav1: I420 buffer too small ({} < {})", picture.size(), need));
  }
  std::vector<SvtAv1Packet> out;

  // An instance's first picture is a key frame of its own accord.
  if (force_key && active_->submitted() > 0) key_wanted_ = true;
  if (key_wanted_ || active_->settings().bitrate != stream_rate_) {
    if (auto next = standby_->take(stream_rate_)) {
      // The pictures still inside the old instance come out first, so the
      // stream goes on without a gap up to the key frame.
      for (auto& packet : active_->finish(SvtAv1Instance::drain_limit)) collect(out, packet);
      standby_->retire(std::move(active_));
      active_ = std::move(next);
      key_wanted_ = false;
      awaiting_key_ = true;
    }
  }
  // Keep the ready instance at the rate the stream should have.
  standby_->request(stream_rate_);

  if (auto sent = active_->send(picture); !sent) return std::unexpected(std::move(sent.error()));
  // The library holds the newest picture's packet back until the next
  // picture; the one before comes out once it is encoded.
  const auto deadline = context_.clock->now() + frame_interval(settings_.fps);
  for (;;) {
    auto packet = active_->poll();
    if (!packet) return std::unexpected(std::move(packet.error()));
    if (*packet) {
      collect(out, **packet);
      continue;
    }
    if (active_->outstanding() <= 1 || context_.clock->now() >= deadline) break;
    context_.sleeper->sleep_for(poll_retry);
  }
  return out;
}

}  // namespace velto::media
