/*
 * Builds the bench for the Media Foundation encoder out of scripted fakes. FakeWinMf owns the
 * fakes and one ManualClock that serves as both clock and sleeper, so waits in the encoder pass on
 * that clock and not in real time. ScriptedCapturer plays its answers out of a CapturerRecord,
 * which the test shares and may change while the encoder thread owns the capturer. EncoderThread
 * builds the channels and shared atomics of one encoder thread, spawns it in start() and ends it
 * in finish() by setting stop, dropping the unit receiver and joining.
 */
#pragma once
// The Media Foundation encoder against the scripted platform: fake encoder
// transforms, fake start-up services, and a manual clock that the encoder's
// sleeps and processor yields move on.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <expected>
#include <optional>
#include <span>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "media/winenc.hpp"
#include "platform/fake/fake_encoder_transforms.hpp"
#include "platform/fake/fake_processor.hpp"
#include "platform/fake/fake_startup.hpp"
#include "tests/support/gpu_objects.hpp"

namespace velto::media::winenc_test {

using namespace std::chrono_literals;

using platform::fake::FakeEncoderTransforms;
using platform::fake::FakeOutput;
using platform::fake::FakeTransform;
using platform::fake::FakeTransformSpec;

// One processor yield moves the manual clock by 100 µs; tests bound the encoder's waits with it,
// e.g. a 25 ms wait must end before 25 ms plus two steps.
inline constexpr std::chrono::microseconds yield_step{100};

struct FakeWinMf {
  // The fakes are held by shared_ptr, so services() hands the encoder the same objects the test
  // scripts and inspects.
  std::shared_ptr<FakeEncoderTransforms> mf = std::make_shared<FakeEncoderTransforms>();
  std::shared_ptr<platform::fake::FakeTimers> timers = std::make_shared<platform::fake::FakeTimers>();
  std::shared_ptr<platform::fake::FakeCom> com = std::make_shared<platform::fake::FakeCom>();
  std::shared_ptr<platform::fake::FakeMfRuntime> runtime = std::make_shared<platform::fake::FakeMfRuntime>();
  base::ManualClock clock;
  // Declared after clock, so the clock exists when this lambda is built; the lambda captures this,
  // so the processor is tied to this object's address and the FakeWinMf must stay where it was
  // made while the processor is in use.
  std::shared_ptr<platform::fake::FakeProcessor> processor =
      std::make_shared<platform::fake::FakeProcessor>([this] { clock.advance(yield_step); });

  // Each call fills a fresh WinMfServices that points at the same fakes; clock and sleeper are raw
  // pointers to this->clock, so whatever receives them must not outlive this FakeWinMf.
  WinMfServices services() {
    WinMfServices s;
    s.transforms = mf;
    s.timers = timers;
    s.com = com;
    s.mf_runtime = runtime;
    s.processor = processor;
    s.clock = &clock;
    s.sleeper = &clock;
    return s;
  }

  // Defaults to 64×64 at 60 fps; start_bitrate is in kbps, as the thread test sees 4000 reach the
  // transform as 4'000'000.
  static WinMfSettings settings(std::uint32_t w = 64, std::uint32_t h = 64, std::uint32_t fps = 60) {
    WinMfSettings s;
    s.width = w;
    s.height = h;
    s.fps = fps;
    s.start_bitrate = 4000;
    s.gop = 180;
    return s;
  }

  // An encoder set up on the fake, which must succeed.
  WinMfEncoder encoder(const WinMfSettings& s = settings(), const DuplicationCapturer* capturer = nullptr) {
    // A failed set-up becomes an exception so the test stops there; clear_calls then drops the
    // calls set-up made, so calls_named in a test counts only what follows.
    auto e = set_up_win_mf_encoder(s, services(), capturer);
    if (!e) throw std::runtime_error(e.error().message());
    mf->script().clear_calls();
    return std::move(*e);
  }
};

// What a scripted duplication capturer did, kept by the test while the
// encoder thread owns the capturer.
struct CapturerRecord {
  // Guards the record: each of the capturer's methods that reads or writes it takes this lock
  // first, so a test can change answers while the encoder thread runs.
  std::mutex mutex;
  std::deque<std::expected<bool, MediaError>> acquires;  // answered in order; then `steady`
  // Used once acquires is empty: true means a new picture, false nothing new, an error a failed
  // acquire.
  std::expected<bool, MediaError> steady = true;
  bool has_frame = false;    // set by a successful acquire that brought a picture
  std::uint8_t luma = 0x50;  // what read_nv12 writes
  // Make read_nv12 or upload_bgra return a MediaError; the call is still counted in reads or
  // uploads.
  bool read_fails = false;
  bool upload_fails = false;
  WindowGap gap = WindowGap::NoGap;     // what an acquire sees of a window
  std::vector<std::uint32_t> timeouts;  // of every acquire
  // Counts of read_nv12 and upload_bgra calls, failed ones included.
  int reads = 0;
  int uploads = 0;
  // Set by the capturer's destructor, so a test can see that the encoder let go of it.
  bool dropped = false;
};

// A DuplicationCapturer whose answers all come from the shared record; the record outlives the
// capturer because both the test and the capturer hold its shared_ptr.
class ScriptedCapturer final : public DuplicationCapturer {
 public:
  explicit ScriptedCapturer(std::shared_ptr<CapturerRecord> record,
                            std::optional<platform::AdapterLuid> luid = std::nullopt,
                            std::shared_ptr<platform::DxgiDeviceManager> manager = nullptr)
      : record_(std::move(record)), luid_(luid), manager_(std::move(manager)) {}
  ~ScriptedCapturer() override {
    std::lock_guard lock(record_->mutex);
    record_->dropped = true;
  }

  // Logs the timeout, then answers with the front of acquires, or with steady once that queue is
  // empty. E.g. acquires {true, false} with steady false gives true, false, false, …, and only the
  // first sets has_frame.
  std::expected<bool, MediaError> acquire_frame(const CaptureTarget&, std::uint32_t timeout_ms) override {
    std::lock_guard lock(record_->mutex);
    record_->timeouts.push_back(timeout_ms);
    std::expected<bool, MediaError> answer = record_->steady;
    if (!record_->acquires.empty()) {
      answer = record_->acquires.front();
      record_->acquires.pop_front();
    }
    // has_frame is set only here and nothing in the capturer clears it, so after one successful
    // acquire it stays true through later empty or failed ones.
    if (answer && *answer) record_->has_frame = true;
    // window_gap() reports this copy, so a test's change to record->gap shows only from the next
    // acquire.
    gap_ = record_->gap;
    return answer;
  }
  bool has_frame() const override {
    std::lock_guard lock(record_->mutex);
    return record_->has_frame;
  }
  WindowGap window_gap() const override { return gap_; }
  // The same texture whatever the acquires answered, so a repeated picture is the identical
  // object.
  std::shared_ptr<platform::D3d11Texture2D> current_nv12() const override { return texture; }
  std::expected<void, MediaError> read_nv12(std::span<std::uint8_t> destination) override {
    std::lock_guard lock(record_->mutex);
    ++record_->reads;
    if (record_->read_fails) return std::unexpected(MediaError::message("Map: lost"));
    // Every byte, luma and chroma alike, gets luma, so a test compares whole inputs against a
    // buffer filled with that one value.
    std::fill(destination.begin(), destination.end(), record_->luma);
    return {};
  }
  // The BGRA bytes and sizes are ignored; a successful upload hands back the fixed uploaded
  // texture.
  std::expected<std::shared_ptr<platform::D3d11Texture2D>, MediaError> upload_bgra(std::span<const std::uint8_t>,
                                                                                   std::uint32_t,
                                                                                   std::uint32_t) override {
    std::lock_guard lock(record_->mutex);
    ++record_->uploads;
    if (record_->upload_fails) return std::unexpected(MediaError::message("BGRA buffer too small"));
    return uploaded;
  }
  std::optional<platform::AdapterLuid> adapter_luid() const override { return luid_; }
  std::shared_ptr<platform::DxgiDeviceManager> device_manager() const override { return manager_; }

  // Two distinct textures per capturer, one for acquired frames and one for uploads, so a test can
  // tell which path a picture took.
  const std::shared_ptr<platform::D3d11Texture2D> texture = velto::test::small_nv12_texture();
  const std::shared_ptr<platform::D3d11Texture2D> uploaded = velto::test::small_nv12_texture();

 private:
  std::shared_ptr<CapturerRecord> record_;
  WindowGap gap_ = WindowGap::NoGap;  // as the last acquire saw it
  std::optional<platform::AdapterLuid> luid_;
  std::shared_ptr<platform::DxgiDeviceManager> manager_;
};

// One encoder thread on the fakes' services, with its channels; the test
// replaces services before start() where it wants other ones.
class EncoderThread {
 public:
  // Both channels are made here; a unit_capacity of 1 lets only one finished unit wait, which
  // keeps the thread at most one unit ahead of the test's reads. stop, bitrate, keyframe_request
  // and the counters are shared atomics the test reads and writes while the thread runs; bitrate
  // starts at settings.start_bitrate.
  EncoderThread(FakeWinMf& f, WinMfSettings settings, std::size_t unit_capacity = encoder_to_pacer_capacity) {
    auto [init_tx, init_rx] = base::make_channel<EncoderInitReport>(init_report_capacity);
    auto [unit_tx, unit_rx] = base::make_channel<AccessUnit>(unit_capacity);
    init_rx_.emplace(std::move(init_rx));
    units_.emplace(std::move(unit_rx));
    inputs_.emplace(WinMfThreadInputs{
        .init_report = std::move(init_tx),
        .settings = settings,
        .stop = std::make_shared<std::atomic<bool>>(false),
        .bitrate = std::make_shared<std::atomic<std::uint32_t>>(settings.start_bitrate),
        .keyframe_request = std::make_shared<std::atomic<bool>>(false),
        .frames = std::make_shared<std::atomic<std::uint64_t>>(0),
        .bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
        .unit_sender = std::make_shared<Guarded<std::optional<UnitSender>>>(),
        .status = std::make_shared<Guarded<std::string>>(),
        .window_gap = make_window_gap(),
    });
    // The sender goes into the guarded slot, where the thread or a test may take it; once no
    // sender is left the receiver sees Closed.
    inputs_->unit_sender->value = std::move(unit_tx);
    // A copy of the fakes' services taken now; a test overwrites its fields between construction
    // and start().
    services = f.services();
  }
  ~EncoderThread() { finish(); }

  const WinMfThreadInputs& in() const { return *inputs_; }

  EncoderInitReport start() {
    // Throws if the thread could not be spawned; otherwise its handle is kept for join().
    auto spawned = spawn_win_mf_encoder(*inputs_, services);
    if (!spawned) throw std::runtime_error(spawned.error().message());
    thread_ = std::move(*spawned);
    inputs_->init_report = base::make_channel<EncoderInitReport>(1).first;  // the thread holds the real one
    // A report that carries an error still returns normally; only a wait that yields no report at
    // all throws.
    auto report = init_rx_->recv_for(30s);
    if (!report) throw std::runtime_error("no start-up report");
    return std::move(*report);
  }
  AccessUnit next() {
    auto unit = units_->recv_for(30s);
    if (!unit) throw std::runtime_error("no access unit");
    return std::move(*unit);
  }
  // Takes units until the channel closes (the thread let go of its sender).
  std::size_t drain_until_closed() {
    std::size_t n = 0;
    for (;;) {
      auto unit = units_->recv_for(30s);
      // Only Closed ends the count; a 30 s timeout throws instead, so a thread that keeps the
      // channel open without sending fails the test rather than giving a count.
      if (!unit) return unit.error() == base::RecvTimeoutError::Closed ? n : throw std::runtime_error("not closed");
      ++n;
    }
  }
  // Only sets the flag; the thread leaves at its own pace, so a caller still drains or drops the
  // receiver before join.
  void stop() { inputs_->stop->store(true); }
  void join() { thread_.join(); }
  // The order matters: with stop set but the receiver still held, a thread blocked on a full
  // channel would never return and join would hang.
  void finish() {
    stop();
    units_.reset();  // a send that waits fails: the thread ends
    join();
  }
  // Empty after a clean stop; a thread that ended on an error leaves that error's message here.
  std::string status() const {
    std::lock_guard lock(inputs_->status->mutex);
    return inputs_->status->value;
  }

  // Public so a test can swap in capturers, gdi, monitors or a sleeper before start().
  WinMfServices services;

 private:
  // Optionals so the channels and inputs can be emplaced in the constructor body and the unit
  // receiver dropped in finish().
  std::optional<base::Receiver<EncoderInitReport>> init_rx_;
  std::optional<base::Receiver<AccessUnit>> units_;
  std::optional<WinMfThreadInputs> inputs_;
  base::JoinHandle thread_;
};

// Turns an HRESULT into the WinError that script().fail injects; the encoder reports it as the
// call's name, the system text and the code in hex.
inline platform::WinError failure(platform::HResult hr) { return platform::mf_error(hr); }

}  // namespace velto::media::winenc_test
