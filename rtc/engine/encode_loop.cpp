/*
 * Moves encoded access units from one pipeline to every viewer's mailbox and reports on the
 * pipeline along the way. encode_loop_task skips units until the first key frame, runs H.264 units
 * through the NAL splitter with the kept parameter sets, counts frames and keys, and calls
 * fan_out. fan_out sends key frames or parks them, and either drops deltas or queues them behind a
 * parked key while a viewer catches up. The loop publishes last_au_ms and, when it ends, stop
 * through PipelineCells; stall_watchdog_task and window_gap_task poll those cells. Reports reach
 * the run loop through try_send.
 */
#include "rtc/engine/encode_loop.hpp"

#include <limits>
#include <optional>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "media/nal.hpp"
#include "rtc/engine/emit.hpp"
#include "rtc/engine/sleep.hpp"

namespace velto::rtc::engine {

namespace {

std::uint64_t whole_ms_since(webrtc::net::TimePoint start, webrtc::net::TimePoint now) {
  // A clock reading earlier than the start yields 0 rather than a negative count cast to a huge
  // unsigned value.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::uint64_t whole_s_since(webrtc::net::TimePoint start, webrtc::net::TimePoint now) {
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

// try_send never waits, so a full channel also loses the report.
void report(base::Sender<PipelineReport>& reports, std::uint64_t generation, std::string code, std::string fingerprint,
            std::string detail) {
  // A closed channel loses the report: the run loop has gone.
  (void)reports.try_send(PipelineReport{std::move(code), std::move(fingerprint), std::move(detail), generation});
}

bool offer(VideoOut& out, const VideoFrame& frame, base::TrySendError& why) {
  auto sent = out.mailbox->try_send(frame);
  if (sent) return true;
  why = sent.error().kind;
  return false;
}

// A key frame always clears await_key. If the mailbox takes it, all catch-up state is reset,
// because earlier frames are no longer needed. If the mailbox is full, the key is parked, queued
// deltas are discarded and out.wake is notified.
void fan_out_key(VideoOut& out, const VideoFrame& frame) {
  out.await_key = false;
  base::TrySendError why{};
  if (offer(out, frame, why)) {
    std::lock_guard lock(out.catch_up.mutex);
    auto& state = out.catch_up.value;
    state.parked_key.reset();
    state.backlog.clear();
    state.key_pending = false;
    state.drop_until_key = false;
    out.catching_up = false;
    return;
  }
  // Nothing is parked for a closed mailbox.
  if (why == base::TrySendError::Closed) return;
  {
    std::lock_guard lock(out.catch_up.mutex);
    auto& state = out.catch_up.value;
    state.parked_key = frame;
    state.backlog.clear();
    state.key_pending = true;
    state.drop_until_key = false;
  }
  out.catching_up = true;
  out.wake.notify();
}

// Tries the mailbox; a full one puts the viewer into catch-up, dropping
// deltas until a key frame gets through. True when the viewer became slow.
bool offer_delta(VideoOut& out, const VideoFrame& frame) {
  base::TrySendError why{};
  if (offer(out, frame, why) || why == base::TrySendError::Closed) return false;
  out.catching_up = true;
  std::lock_guard lock(out.catch_up.mutex);
  out.catch_up.value.drop_until_key = true;
  return true;
}

// Key-only viewers and viewers awaiting a key get no deltas. While a key is parked or pending,
// deltas queue behind it up to kBacklogLimit. The delta that finds the backlog full switches the
// viewer to dropping until the next key, and it counts the viewer as slow.
bool fan_out_delta(VideoOut& out, const VideoFrame& frame) {
  if (out.key_only || out.await_key) return false;
  if (!out.catching_up) return offer_delta(out, frame);
  {
    std::lock_guard lock(out.catch_up.mutex);
    auto& state = out.catch_up.value;
    if (state.drop_until_key) return false;
    if (state.key_pending || state.parked_key) {
      if (state.backlog.size() >= kBacklogLimit) {
        state.drop_until_key = true;
        return true;
      }
      state.backlog.push_back(frame);
      out.wake.notify();
      return false;
    }
  }
  return offer_delta(out, frame);
}

// In H.264 the first three SPS bytes hold the profile, the constraint flags and the level, so
// encoders with different profiles give different fingerprints.
std::string first_key_fingerprint(const base::Bytes& data) {
  auto sps = media::first_sps_rbsp(data.span());
  if (!sps) return "encode_key:nosps";
  return fmt::format("encode_key:sps:{:02x}{:02x}{:02x}", (*sps)[0], (*sps)[1], (*sps)[2]);
}

}  // namespace

// A key frame never counts as slow; only deltas that meet a full mailbox or a full backlog do.
std::uint32_t fan_out(const std::vector<std::shared_ptr<VideoOut>>& outs, const VideoFrame& frame) {
  std::uint32_t slow = 0;
  for (const auto& out : outs) {
    if (frame.key) {
      fan_out_key(*out, frame);
    } else if (fan_out_delta(*out, frame)) {
      ++slow;
    }
  }
  return slow;
}

boost::asio::awaitable<void> encode_loop_task(EncodeLoopInputs in) {
  auto& clock = *in.scheduler;
  std::optional<base::Bytes> parameter_sets;
  const auto start = clock.now();
  auto stats_since = start;
  std::uint64_t frames = 0;
  std::uint64_t holds = 0;
  std::uint32_t window_frames = 0;
  std::uint32_t keys = 0;
  std::uint32_t keys_reported = 0;
  std::optional<webrtc::net::TimePoint> rate_window_end;
  bool first_key_seen = false;
  bool slow_reported = false;

  // Ends when the unit channel closes or a newer generation is current. Units before the first key
  // frame are skipped because viewers cannot decode deltas without one.
  for (;;) {
    auto unit = co_await in.units.async_recv();
    if (!unit) break;
    if (in.current_generation->load() != in.generation) break;
    if (!first_key_seen && !unit->keyframe) continue;

    const auto now = clock.now();
    // Stored before any other work, so the watchdog sees every arrival, including units skipped
    // for key-only or awaiting viewers.
    in.cells.last_au_ms->store(whole_ms_since(start, now));
    base::Bytes data = in.skip_param_scan
                           ? std::move(unit->data)
                           : media::split_nal_units(std::move(unit->data), unit->keyframe, parameter_sets);

    if (unit->keyframe) {
      ++keys;
      // The window opens at the first key frame after the previous report. The first unit at or
      // after its end closes it. Example: keys at 0 s and 2 s and any unit at 5.1 s report 2.
      if (!rate_window_end) rate_window_end = now + kKeyRateWindow;
    }
    if (rate_window_end && now >= *rate_window_end) {
      rate_window_end.reset();
      const std::uint32_t n = keys - keys_reported;
      keys_reported = keys;
      report(in.reports, in.generation, "encode_key", "encode_key:rate",
             fmt::format("{} idr in 5s frames={} holds={}", n, frames, holds));
    }
    if (unit->keyframe && !first_key_seen) {
      first_key_seen = true;
      if (in.skip_param_scan) {
        report(in.reports, in.generation, "encode_key", "encode_key", fmt::format("{}B", data.size()));
      } else {
        report(in.reports, in.generation, "encode_key", first_key_fingerprint(data),
               fmt::format("{}B {}", data.size(), media::nal_summary(data.span())));
      }
    }
    if (unit->hold) ++holds;
    ++frames;
    ++window_frames;

    // A fresh snapshot is taken for each frame, so changes to the viewer list take effect at the
    // next unit.
    const auto outs = in.outputs->video_outs.snapshot();
    const std::uint32_t slow =
        fan_out(*outs, VideoFrame{unit->duration, std::move(data), unit->keyframe, std::make_shared<FramePackets>()});
    // Only the first frame that finds slow viewers is reported for this pipeline.
    if (slow > 0 && !slow_reported) {
      slow_reported = true;
      report(in.reports, in.generation, "rtp_fail", "rtp_fail",
             fmt::format("{}/{} slow peers, mailbox full (budget {} per peer)", slow, outs->size(), kPeerBudget));
    }
    // Emits the frame statistics at most once a second, then restarts the per-window count.
    if (now - stats_since >= std::chrono::seconds(1)) {
      base::log::info(kPipelineTarget, "encode {} fps frames={} peers={}", window_frames, frames, outs->size());
      emit(in.events, EngineEvent::Stats{frames, window_frames});
      window_frames = 0;
      stats_since = now;
    }
  }

  // Setting stop ends the watchdog and the window-gap task at their next poll.
  in.cells.stop->store(true);
  const auto detail = fmt::format("encoder closed after {} frames, {}s", frames, whole_s_since(start, clock.now()));
  // A loop that passed frames always reports its end. One with none reports only while its
  // generation is current, so a pipeline replaced before its first key stays quiet.
  if (frames > 0) {
    report(in.reports, in.generation, "encode_end", "encode_end", detail);
  } else if (in.current_generation->load() == in.generation) {
    report(in.reports, in.generation, "encode_end", "encode_end:no_frames", detail);
  }
}

// Checks once a second. last_reported allows one report per stall, and a new unit changes last and
// rearms it. Example: last unit at 1000 ms, now 4200 ms gives 3200 ≥ 3000, so one report. With no
// unit at all, last stays 0 and the stall is still reported once. last can exceed now_ms because
// the two tasks measure from their own start times.
boost::asio::awaitable<void> stall_watchdog_task(PipelineCells cells, base::Sender<PipelineReport> reports,
                                                 std::uint64_t generation,
                                                 std::shared_ptr<webrtc::net::Scheduler> scheduler) {
  const auto start = scheduler->now();
  std::uint64_t last_reported = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    if (cells.stop->load()) co_return;
    co_await sleep_until(*scheduler, scheduler->now() + std::chrono::seconds(1));
    const std::uint64_t last = cells.last_au_ms->load();
    const std::uint64_t now_ms = whole_ms_since(start, scheduler->now());
    const std::uint64_t since = last > now_ms ? 0 : now_ms - last;
    if (since < static_cast<std::uint64_t>(kStallAfter.count()) || last == last_reported) continue;
    last_reported = last;
    report(reports, generation, "encode_stall", "encode_stall:quiet",
           fmt::format("no access unit for {}ms, last at {}ms", since, last));
  }
}

boost::asio::awaitable<void> window_gap_task(media::SharedWindowGap gap, PipelineCells cells, EventSender events,
                                             std::shared_ptr<std::atomic<std::uint64_t>> current_generation,
                                             std::uint64_t generation,
                                             std::shared_ptr<webrtc::net::Scheduler> scheduler) {
  // told starts at Unseen, which is never emitted, so the first real state, NoGap included, is
  // told once.
  media::WindowGap told = media::WindowGap::Unseen;
  for (;;) {
    if (cells.stop->load() || current_generation->load() != generation) co_return;
    const media::WindowGap seen = gap->load(std::memory_order_relaxed);
    if (seen != media::WindowGap::Unseen && seen != told) {
      told = seen;
      emit(events, EngineEvent::CaptureGap{seen});
    }
    co_await sleep_until(*scheduler, scheduler->now() + kWindowGapPoll);
  }
}

// Ends when the packet channel closes. Each packet's bytes are wrapped once and the same wrapper
// is given to every track's write.
boost::asio::awaitable<void> audio_sender(media::AudioPacketReceiver packets, std::shared_ptr<MediaOutputs> outputs) {
  for (;;) {
    auto packet = co_await packets.async_recv();
    if (!packet) co_return;
    const auto tracks = outputs->audio_tracks.snapshot();
    const webrtc::rtp::SharedBytes bytes(packet->data);
    // A track that fails misses this packet; nothing is logged.
    for (const auto& track : *tracks) (void)track->write_sample(bytes, packet->duration);
  }
}

}  // namespace velto::rtc::engine
