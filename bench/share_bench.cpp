// A whole share as a user meets it: the program's engine with its real
// pipelines sharing a 1920x1080 test X display, through the development
// server, to viewers in one headless Chromium, in a loopback-only
// namespace. The display shows a moving square and, along its top edge, a
// frame stamp: a counter in 16 black or white cells and its complement in
// 16 more, repainted about every 5 ms. The viewer pages read the stamp back
// from every picture Chromium presents.
//
// Benchmarks (run one with --benchmark_filter; they share the display,
// server and browser):
// - JoinToFirstFrame: 20 viewers joining one after another, each leaving
//   before the next; from the page sending its "hello" to the first
//   picture Chromium presents (requestVideoFrameCallback). p50/p95 in ms.
// - GlassToGlass/{0 = transform road, 1 = software road}: 1080p30, one
//   viewer; from the stamp's paint (after XSync returned) to Chromium's
//   expected display time of the picture that carries it, over about ten
//   seconds of pictures. p50/p95 in ms. Both clocks are the machine's
//   real-time clock (performance.timeOrigin + the callback's time).
//   GlassToGlass/2 is the transform road with the host's stages stamped
//   (bench/host_stages.hpp): the wait from the paint to the capture pass
//   that grabs it, the grab with its conversion, the copy to memory, the
//   encode, the pacer, the engine up to the viewer's sender, the send up to
//   the frame's last packet, and the host's part from the grab to that
//   packet; its two relays add two hand-overs between threads.
// - CpuPerViewer: 1080p30 on the transform road; one to ten viewers, each
//   added once the last decodes; the process's CPU (every thread but the
//   painter's) over ten seconds at each count, in % of one core; the growth
//   per viewer is the least-squares slope.
// - Soak/{200, 1000}: that many joins and leaves of one viewer during one
//   share; memory (VmRSS, and the heap as the allocator sees it: in use by
//   the program and held from the system), threads and open descriptors of
//   the process and the engine's viewers against where they settled after
//   10 warm-up cycles, at the middle and at the end, with the growth per
//   cycle over the second half; the warnings logged.
// - SoakSwitches/{changes}/{restarts}: the host's own choices during a
//   share without viewers, as a new user tries them: the encoder choice
//   switched that many times between CPU (SVT-AV1) and GPU (H.264), then
//   the share stopped and started again that many times. Memory and
//   threads (as Soak reads them) when the engine is idle before the first
//   start, after each change and after each stop and start, a few seconds
//   after each step's pipeline is up; a stopped share against idle, and
//   the last change to each encoder against the first.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/engine_services.hpp"
#include "bench/host_stages.hpp"
#include "bench/stats.hpp"
#include "tests/e2e/media_rig.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/media/h264_decoder.hpp"
// Xlib's macros last.
#include "tests/support/x_painter.hpp"

namespace {

using namespace std::chrono_literals;
using velto::bench::percentile;
using velto::bench::slope;
using velto::rtc::engine::EngineCommand;
using velto::rtc::engine::EngineEvent;
using velto::test::reply_ok;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kCell = 32;  // stamp cells, kCell x kCell pixels

double epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// The scene: a square crossing the screen and the frame stamp.
class StampedScene {
 public:
  explicit StampedScene(const std::string& display)
      : painted_(1u << 16), thread_([this, display](std::stop_token stop) { paint(stop, display); }) {}

  // When stamp `n` was painted last (epoch ms), if it was.
  std::optional<double> painted(std::uint16_t n) const {
    std::lock_guard lock(mutex_);
    return painted_[n] > 0 ? std::optional(painted_[n]) : std::nullopt;
  }
  pid_t thread_id() const { return tid_.load(); }

 private:
  void paint(const std::stop_token& stop, const std::string& display) {
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    velto::test::XPainter painter(display);
    painter.fill(0, 0, kWidth, kHeight, 0x203040);
    const auto square = painter.window(0, 200, 480, 480, 0xd04020);
    for (std::uint32_t step = 0; !stop.stop_requested(); ++step) {
      if (step % 4 == 0) {
        painter.move(square, static_cast<int>(step * 4 % (kWidth - 480)), static_cast<int>(200 + step % 400));
        painter.repaint(square, 0x400000u + (step * 0x010203u & 0xffffffu));
      }
      const auto n = static_cast<std::uint16_t>(step);
      painter.fill(0, 0, 32 * kCell, kCell, 0x000000);
      for (int bit = 0; bit < 16; ++bit) {
        const bool one = (n >> bit) & 1;
        painter.fill((one ? bit : 16 + bit) * kCell, 0, kCell, kCell, 0xffffff);
      }
      const double at = epoch_ms(std::chrono::system_clock::now());  // fill() returns after XSync
      {
        std::lock_guard lock(mutex_);
        painted_[n] = at;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  mutable std::mutex mutex_;
  std::vector<double> painted_;
  std::atomic<pid_t> tid_{0};
  std::jthread thread_;
};

// Records, in the page, when it says "hello" to the server and when the
// first picture is presented, and (with `stamps`) every presented picture's
// stamp with its expected display time, as window.__stamps = [n, ms, ...].
std::string page_probe(bool stamps) {
  return fmt::format(R"js((() => {{
  const now = () => performance.timeOrigin + performance.now();
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {{
    if (window.__hello === undefined && typeof data === 'string' && data.includes('"hello"')) window.__hello = now();
    if (window.__answer === undefined && typeof data === 'string' && data.includes('"answer"')) window.__answer = now();
    return send.call(this, data);
  }};
  const Connection = window.RTCPeerConnection;
  // How long the first call of each step of the answer takes, in ms.
  window.__steps = {{}};
  for (const name of ['setRemoteDescription', 'createAnswer', 'setLocalDescription']) {{
    const step = Connection.prototype[name];
    Connection.prototype[name] = async function (...args) {{
      const start = now();
      try {{
        return await step.apply(this, args);
      }} finally {{
        if (window.__steps[name] === undefined) window.__steps[name] = now() - start;
      }}
    }};
  }}
  window.RTCPeerConnection = function (...args) {{
    const pc = new Connection(...args);
    window.__pc = pc;
    pc.addEventListener('iceconnectionstatechange', () => {{
      const up = pc.iceConnectionState === 'connected' || pc.iceConnectionState === 'completed';
      if (up && window.__ice === undefined) window.__ice = now();
    }});
    pc.addEventListener('connectionstatechange', () => {{
      if (pc.connectionState === 'connected' && window.__connected === undefined) window.__connected = now();
    }});
    return pc;
  }};
  window.RTCPeerConnection.prototype = Connection.prototype;
  window.__stamps = [];
  document.addEventListener('DOMContentLoaded', () => {{
    const video = document.getElementById('video');
    const canvas = document.createElement('canvas');
    canvas.width = {cells} * {cell};
    canvas.height = {cell};
    const g = canvas.getContext('2d', {{ willReadFrequently: true }});
    const read = (at) => {{
      const scale = video.videoWidth / {width};
      g.drawImage(video, 0, 0, canvas.width * scale, canvas.height * scale, 0, 0, canvas.width, canvas.height);
      const d = g.getImageData(0, 0, canvas.width, canvas.height).data;
      const on = (i) => d[(({cell} >> 1) * canvas.width + i * {cell} + ({cell} >> 1)) * 4] > 127;
      let n = 0, inverse = 0;
      for (let bit = 0; bit < 16; bit++) {{
        if (on(bit)) n |= 1 << bit;
        if (on(16 + bit)) inverse |= 1 << bit;
      }}
      if ((n ^ inverse) === 0xffff) window.__stamps.push(n, at);
    }};
    const frame = (t, meta) => {{
      if (window.__first === undefined) window.__first = performance.timeOrigin + meta.presentationTime;
      if ({stamps}) {{
        read(performance.timeOrigin + meta.expectedDisplayTime);
        video.requestVideoFrameCallback(frame);
      }}
    }};
    video.requestVideoFrameCallback(frame);
  }});
  // Chromium's own part per picture since the last call, in ms: first
  // packet to decoded (processing), of which in the jitter buffer, and
  // the decode itself.
  let last = null;
  window.__receiver = async () => {{
    let v = null;
    (await window.__pc.getStats()).forEach((s) => {{ if (s.type === 'inbound-rtp' && s.kind === 'video') v = s; }});
    const now = [v.framesDecoded, v.totalProcessingDelay, v.jitterBufferDelay, v.jitterBufferEmittedCount, v.totalDecodeTime];
    const was = last ?? now.map(() => 0);
    last = now;
    const per = (i, n) => (now[n] - was[n] > 0 ? (1000 * (now[i] - was[i])) / (now[n] - was[n]) : null);
    return JSON.stringify([per(1, 0), per(2, 3), per(4, 0)]);
  }};
}})())js",
                     fmt::arg("cells", 32), fmt::arg("cell", kCell), fmt::arg("width", kWidth),
                     fmt::arg("stamps", stamps ? "true" : "false"));
}

// The display, server and browser of every benchmark, made at first use.
struct Share {
  velto::test::MediaRig rig{fmt::format("{}x{}x24", kWidth, kHeight)};
  StampedScene scene{rig.xvfb->display()};
  std::optional<velto::test::DetachedProcess> tone;
  Share() { rig.play_tone(tone); }
};
Share& share() {
  static Share s;
  return s;
}

// The program's engine on the rig with the host's stages stamped.
std::shared_ptr<velto::rtc::engine::ViewerPeers> make_staged_engine(
    const velto::test::MediaRig& rig, std::optional<velto::rtc::engine::test::EngineHarness>& harness,
    const std::shared_ptr<velto::bench::HostStages>& stages) {
  std::shared_ptr<velto::rtc::engine::ViewerPeers> peers;
  harness.emplace([&](velto::rtc::engine::EngineServices& s) {
    auto pipelines =
        std::make_shared<const velto::media::PipelineServices>(stages->wrap(rig.program_pipelines(), stages));
    auto program = velto::app::program_engine_services(rig.display, *pipelines);
    auto outputs = std::make_shared<velto::rtc::engine::MediaOutputs>();
    peers = std::make_shared<velto::rtc::engine::ViewerPeers>(outputs);
    s.viewers = peers;
    s.media = std::make_shared<velto::rtc::engine::PipelineControl>(stages->starts(pipelines, stages), outputs, peers);
    s.probe = program.probe;
    s.gpu_adapters = program.gpu_adapters;
    s.display_mode = program.display_mode;
    s.make_scheduler = {};
    s.build_api = velto::test::loopback_session_api();
  });
  return peers;
}

// One engine's share for one benchmark: started at 1080p30 and live.
struct Session {
  explicit Session(bool software = false, std::shared_ptr<velto::bench::HostStages> stages = nullptr) {
    auto& rig = share().rig;
    peers = stages ? make_staged_engine(rig, harness, stages) : rig.make_engine(harness, rig.program_pipelines());
    auto params = rig.start_params(room, software);
    params.width = kWidth;
    params.height = kHeight;
    params.fps = 30;
    harness->send(EngineCommand::Start{params});
    harness->next_of<EngineEvent::Joined>(60s);
    (void)harness->seen_or_next_log("encode started", 60s);
    pages.emplace(*rig.browser, rig.server->url());
  }
  ~Session() {
    pages.reset();
    harness.reset();
  }
  bool open(const std::string& id, bool stamps, int frames = 1) {
    pages->open(id, room, page_probe(stamps));
    const auto reply = pages->wait(
        id, fmt::format("s.connection === 'connected' && s.video && s.video.frames_decoded >= {}", frames), 90s);
    if (!reply_ok(reply)) fmt::print(stderr, "viewer {}: {}\n", id, reply);
    return reply_ok(reply);
  }
  double page_number(const std::string& id, const std::string& js) {
    const auto v = pages->eval(id, js);
    return v && *v != "null" ? std::stod(*v) : -1;
  }
  // Closes the page and waits for the engine to see the viewer go.
  void leave(const std::string& id) {
    pages->close(id);
    harness->next_of<EngineEvent::PeerLeft>(60s);
  }
  std::size_t viewers() {
    return harness->on_engine([this](velto::rtc::engine::Engine&) { return peers->ids().size(); });
  }

  const velto::core::RoomCode room = velto::core::RoomCode::random();
  // Warnings only: a capture keeps every line, which would grow with the soak.
  velto::test::LogCapture log{velto::base::log::Level::Warn};
  std::shared_ptr<velto::rtc::engine::ViewerPeers> peers;
  std::optional<velto::rtc::engine::test::EngineHarness> harness;
  std::optional<velto::test::ViewerPages> pages;
};

// The H.264 frames handed to one viewer's sender, with when (epoch ms).
struct Handed {
  std::mutex mutex;
  std::vector<std::pair<double, velto::rtc::engine::VideoFrame>> frames;
};

boost::asio::awaitable<std::expected<void, velto::base::Error>> pass() {
  co_return std::expected<void, velto::base::Error>{};
}

// The stamp in a 1920-wide luma plane, if it reads true.
std::optional<std::uint16_t> read_stamp(std::span<const std::uint8_t> luma) {
  const auto on = [&](int cell) { return luma[(kCell / 2) * kWidth + cell * kCell + kCell / 2] > 127; };
  std::uint32_t n = 0, inverse = 0;
  for (int bit = 0; bit < 16; ++bit) {
    n |= on(bit) ? 1u << bit : 0;
    inverse |= on(16 + bit) ? 1u << bit : 0;
  }
  if ((n ^ inverse) != 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// One handed frame: when the stamp it shows was painted, when it was handed
// to the viewer's sender (epoch ms), its unit's key, and its RTP time
// relative to the first handed frame's (90 kHz).
struct HandedStamp {
  double painted;
  double handed;
  std::uint64_t key;
  std::uint32_t rtp_offset;
};

// The stamp of each handed frame from the first key frame on, decoded. The
// decoder may give a picture back one unit late: pictures come out in the
// order the units went in, so each belongs to the oldest unit still waiting
// for its picture.
std::vector<HandedStamp> host_part(Handed& handed, const StampedScene& scene) {
  std::lock_guard lock(handed.mutex);
  velto::test::H264Decoder decoder;
  std::vector<HandedStamp> out;
  std::deque<HandedStamp> waiting;
  bool keyed = false;
  std::chrono::nanoseconds media{0};
  for (const auto& [at, frame] : handed.frames) {
    const auto rtp_offset = static_cast<std::uint32_t>(media.count() * 90'000 / 1'000'000'000);
    media += frame.duration;
    keyed = keyed || frame.key;
    if (!keyed) continue;
    waiting.push_back(HandedStamp{0, at, velto::bench::unit_key(frame.data.span()), rtp_offset});
    bool ok = true;
    const auto picture = decoder.decode(frame.data.span(), ok);
    if (!ok) {
      waiting.clear();
      keyed = false;
      continue;
    }
    if (!picture) continue;
    auto mine = waiting.front();
    waiting.pop_front();
    if (picture->width != kWidth) continue;
    const auto n = read_stamp(picture->luma);
    if (!n) continue;
    if (auto painted = scene.painted(*n)) {
      mine.painted = *painted;
      out.push_back(mine);
    }
  }
  return out;
}

// Each handed frame's last packet, by its RTP time. The RTP times are the
// first handed frame's plus the durations before each, so one marker fixes
// them all: the one that, among those sent within 200 ms of the first
// frame's hand-over, gives the most frames a last packet sent after their
// hand-over (a packet never leaves before its frame reached the sender),
// and of those the earliest. Markers one frame later would fit the frames
// as well, but each a frame interval later; frames whose packet would
// leave before their hand-over have none.
std::vector<std::optional<double>> last_packets(const std::vector<HandedStamp>& frames,
                                                const std::vector<velto::bench::MarkerSniffer::Marker>& markers) {
  std::vector<std::optional<double>> best(frames.size());
  if (frames.empty()) return best;
  std::map<std::uint32_t, double> by_time;
  for (const auto& m : markers) by_time.emplace(m.rtp_time, m.at);
  // Within a tick or two of rounding.
  const auto find = [&](std::uint32_t t) -> std::optional<double> {
    for (std::uint32_t d : {0u, 1u, 0xffffffffu, 2u, 0xfffffffeu}) {
      if (auto it = by_time.find(t + d); it != by_time.end()) return it->second;
    }
    return std::nullopt;
  };
  std::size_t best_count = 0;
  double best_median = 0;
  const double first_handed = frames.front().handed;
  for (const auto& m : markers) {
    if (m.at < first_handed || m.at > first_handed + 200) continue;
    const std::uint32_t base = m.rtp_time - frames.front().rtp_offset;
    std::vector<std::optional<double>> found;
    std::vector<double> after;
    for (const auto& f : frames) {
      auto sent = find(base + f.rtp_offset);
      if (sent && *sent < f.handed) sent.reset();
      if (sent) after.push_back(*sent - f.handed);
      found.push_back(sent);
    }
    const double median = percentile(after, 0.5);
    if (after.size() > best_count || (after.size() == best_count && !after.empty() && median < best_median)) {
      best_count = after.size();
      best_median = median;
      best = std::move(found);
    }
  }
  return best;
}

// "[1,2.5,3,...]" as numbers.
std::vector<double> numbers(std::string_view json) {
  std::vector<double> out;
  for (std::size_t at = 0; at < json.size();) {
    const auto start = json.find_first_of("-0123456789", at);
    if (start == std::string_view::npos) break;
    double v = 0;
    const auto [end, ec] = std::from_chars(json.data() + start, json.data() + json.size(), v);
    if (ec != std::errc{}) break;
    out.push_back(v);
    at = static_cast<std::size_t>(end - json.data());
  }
  return out;
}

void BM_JoinToFirstFrame(benchmark::State& state) {
  Session session;
  std::vector<double> join;
  std::array<std::vector<double>, 5> phases;
  std::array<std::vector<double>, 3> answer_steps;  // of Chromium's answer
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      const auto id = fmt::format("join{}", i);
      if (!session.open(id, false)) {
        state.SkipWithError("a viewer did not decode");
        return;
      }
      // hello, the offer's arrival, the answer, ICE connected, connected, first picture
      const auto at = numbers(session.pages
                                  ->eval(id,
                                         "JSON.stringify([window.__hello, veltoEvents().find(e => e.dir === 'in' && "
                                         "e.t === 'offer').at, window.__answer, window.__ice, window.__connected, "
                                         "window.__first])")
                                  .value_or(""));
      if (at.size() != 6) fmt::print(stderr, "join {}: the page's times are incomplete\n", i);
      if (at.size() == 6) {
        join.push_back(at[5] - at[0]);
        for (std::size_t phase = 0; phase < 5; ++phase) phases[phase].push_back(at[phase + 1] - at[phase]);
        fmt::print(
            stderr, "join {}: {:.0f} ms = offer {:.0f} + answer {:.0f} + ice {:.0f} + dtls {:.0f} + picture {:.0f}\n",
            i, join.back(), phases[0].back(), phases[1].back(), phases[2].back(), phases[3].back(), phases[4].back());
      }
      const auto steps = numbers(session.pages
                                     ->eval(id,
                                            "JSON.stringify([window.__steps.setRemoteDescription, "
                                            "window.__steps.createAnswer, window.__steps.setLocalDescription])")
                                     .value_or(""));
      if (steps.size() == 3) {
        for (std::size_t k = 0; k < 3; ++k) answer_steps[k].push_back(steps[k]);
        fmt::print(stderr, "join {}: answer = set remote {:.0f} + create {:.0f} + set local {:.0f}\n", i, steps[0],
                   steps[1], steps[2]);
      }
      session.leave(id);
    }
  }
  // Chromium's answer by step (medians).
  const std::array<const char*, 3> step_names = {"set_remote_ms", "create_answer_ms", "set_local_ms"};
  for (std::size_t k = 0; k < 3; ++k) state.counters[step_names[k]] = percentile(answer_steps[k], 0.5);
  state.counters["joins"] = static_cast<double>(join.size());
  state.counters["p50_ms"] = percentile(join, 0.5);
  state.counters["p95_ms"] = percentile(join, 0.95);
  state.counters["max_ms"] = percentile(join, 1);
  // Where the time goes (medians): hello to the offer's arrival, the offer
  // to the answer sent, the answer to ICE connected, ICE to DTLS done
  // (connected), connected to the first picture.
  const std::array<const char*, 5> names = {"offer_ms", "answer_ms", "ice_ms", "dtls_ms", "picture_ms"};
  for (std::size_t phase = 0; phase < 5; ++phase) state.counters[names[phase]] = percentile(phases[phase], 0.5);
}
BENCHMARK(BM_JoinToFirstFrame)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The host's stages of the stamped frames, p50 and p95 of each in ms.
void report_stages(benchmark::State& state, const std::vector<HandedStamp>& frames,
                   const velto::bench::HostStages& stages,
                   const std::vector<velto::bench::MarkerSniffer::Marker>& markers) {
  const auto sent = last_packets(frames, markers);
  const std::array<const char*, 8> names = {"wait_for_pass", "grab_convert", "to_memory", "encode",
                                            "pacer",         "engine",       "send",      "grab_to_sent"};
  std::array<std::vector<double>, 8> ms;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto unit = stages.unit(frames[i].key);
    if (!unit || !sent[i]) continue;
    const auto& p = unit->pass;
    const std::array<double, 8> v = {p.start - frames[i].painted, p.acquired - p.start,
                                     p.in_memory - p.acquired,    unit->encoded - p.in_memory,
                                     unit->paced - unit->encoded, frames[i].handed - unit->paced,
                                     *sent[i] - frames[i].handed, *sent[i] - p.start};
    for (std::size_t k = 0; k < v.size(); ++k) ms[k].push_back(v[k]);
  }
  state.counters["staged_frames"] = static_cast<double>(ms[0].size());
  state.counters["passes"] = static_cast<double>(stages.passes());
  state.counters["passes_with_a_new_picture"] = static_cast<double>(stages.fresh());
  const auto ages = stages.grab_ages();
  state.counters["grab_age_p50_ms"] = percentile(ages, 0.5);
  state.counters["grab_age_p95_ms"] = percentile(ages, 0.95);
  for (std::size_t k = 0; k < names.size(); ++k) {
    state.counters[fmt::format("stage_{}_p50_ms", names[k])] = percentile(ms[k], 0.5);
    state.counters[fmt::format("stage_{}_p95_ms", names[k])] = percentile(ms[k], 0.95);
  }
}

void BM_GlassToGlass(benchmark::State& state) {
  const bool software = state.range(0) == 1;
  const auto stages = state.range(0) == 2 ? std::make_shared<velto::bench::HostStages>(30) : nullptr;
  if (stages) {
    stages->painted = [](std::span<const std::uint8_t> luma) -> std::optional<double> {
      const auto n = read_stamp(luma);
      return n ? share().scene.painted(*n) : std::nullopt;
    };
  }
  Session session(software, stages);
  std::optional<velto::bench::MarkerSniffer> sniffer;
  std::vector<HandedStamp> stamped;
  std::vector<double> latency;
  std::vector<double> receiver;
  std::vector<double> host;  // paint to the viewer's sender, transform road
  double pictures = 0;
  for (auto _ : state) {
    if (!session.open("g2g", true, 60)) {
      state.SkipWithError("the viewer did not decode");
      return;
    }
    auto handed = std::make_shared<Handed>();
    const auto id = session.pages->peer_id("g2g");
    if (stages) {
      const auto pt = session.page_number("g2g", "window.veltoState().then(s => s.video.payload_type)");
      sniffer.emplace(static_cast<std::uint8_t>(pt));
      if (!sniffer->ok()) state.SetLabel("no packet socket: the send stage is not measured");
    }
    if (!software) {
      session.harness->on_engine([&](velto::rtc::engine::Engine&) {
        session.peers->find(id)->video_out->write_gate = [handed](const velto::rtc::engine::VideoFrame& frame) {
          const double at = epoch_ms(std::chrono::system_clock::now());
          std::lock_guard lock(handed->mutex);
          handed->frames.emplace_back(at, frame);
          return pass();
        };
      });
    }
    (void)session.pages->eval("g2g", "window.__receiver().then(() => { window.__stamps = []; })");
    const auto frames = session.page_number("g2g", "window.veltoState().then(s => s.video.frames_decoded)");
    (void)session.pages->wait("g2g", fmt::format("s.video.frames_decoded >= {}", frames + 300), 120s);
    const auto stamps = numbers(session.pages->eval("g2g", "JSON.stringify(window.__stamps)").value_or(""));
    if (!software) {
      session.harness->on_engine(
          [&](velto::rtc::engine::Engine&) { session.peers->find(id)->video_out->write_gate = {}; });
      stamped = host_part(*handed, share().scene);
      for (const auto& f : stamped) host.push_back(f.handed - f.painted);
    }
    receiver =
        numbers(velto::test::ViewerPages::unquote(session.pages->eval("g2g", "window.__receiver()").value_or("")));
    for (std::size_t i = 0; i + 1 < stamps.size(); i += 2) {
      ++pictures;
      if (auto painted = share().scene.painted(static_cast<std::uint16_t>(stamps[i]))) {
        latency.push_back(stamps[i + 1] - *painted);
      }
    }
  }
  state.SetLabel(software ? "software road (SVT-AV1)"
                 : stages ? "transform road (H.264), host stages stamped"
                          : "transform road (H.264)");
  if (stages && sniffer) report_stages(state, stamped, *stages, sniffer->markers());
  state.counters["pictures"] = pictures;
  state.counters["stamped"] = static_cast<double>(latency.size());
  state.counters["p50_ms"] = percentile(latency, 0.5);
  state.counters["p95_ms"] = percentile(latency, 0.95);
  if (!host.empty()) {
    state.counters["host_frames"] = static_cast<double>(host.size());
    state.counters["host_p50_ms"] = percentile(host, 0.5);
    state.counters["host_p95_ms"] = percentile(host, 0.95);
  }
  if (receiver.size() == 3) {
    state.counters["chromium_processing_ms"] = receiver[0];
    state.counters["chromium_jitter_buffer_ms"] = receiver[1];
    state.counters["chromium_decode_ms"] = receiver[2];
  }
}
BENCHMARK(BM_GlassToGlass)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The machine's load averages over 1, 5 and 15 minutes.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// CPU seconds of every thread of this process but `except`.
double cpu_seconds(pid_t except) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == std::to_string(except)) continue;
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i < 14 && rest >> field; ++i) {
    }
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    total += (utime + stime) / tick;
  }
  return total;
}

void BM_CpuPerViewer(benchmark::State& state) {
  Session session;
  const pid_t painter = share().scene.thread_id();
  std::vector<double> counts, cpu;
  for (auto _ : state) {
    for (int n = 1; n <= 10; ++n) {
      if (!session.open(fmt::format("cpu{}", n), false, 30)) {
        state.SetLabel(fmt::format("viewer {} did not decode: the figures stop at {}", n, n - 1));
        break;
      }
      const auto wall0 = std::chrono::steady_clock::now();
      const auto cpu0 = cpu_seconds(painter);
      std::this_thread::sleep_for(10s);
      const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
      counts.push_back(n);
      cpu.push_back(100 * (cpu_seconds(painter) - cpu0) / wall);
      state.counters[fmt::format("cpu_{:02}", n)] = cpu.back();
      // The window on the monotonic clock, to cut a profile taken with
      // perf record -k CLOCK_MONOTONIC at the same counts.
      const auto since_boot = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
      };
      fmt::print(stderr, "viewers {}: {:.1f} % of one core, {:.3f} to {:.3f} s (load {})\n", n, cpu.back(),
                 since_boot(wall0), since_boot(std::chrono::steady_clock::now()), load_average());
    }
  }
  state.counters["viewers"] = static_cast<double>(counts.size());
  state.counters["per_viewer_pct"] = slope(counts, cpu);
}
BENCHMARK(BM_CpuPerViewer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// VmRSS in kB, the heap, threads and open descriptors of this process. The
// heap as glibc's allocator sees it, over every arena: in use by the program
// (what a leak makes grow), of which in the arenas (small blocks: where a
// leak of entries, strings or contexts shows) and in blocks of their own
// (large buffers, mapped and unmapped as they come and go), and held from
// the system (in use and free together: the allocator's high-water mark,
// which VmRSS follows).
struct Footprint {
  double rss_kb = 0;
  // Of VmRSS: private memory, mapped files (code of the libraries loaded),
  // shared memory (the screen grabs' segments).
  double rss_anon_kb = 0;
  double rss_file_kb = 0;
  double rss_shmem_kb = 0;
  double heap_in_use_kb = 0;
  double heap_small_kb = 0;
  double heap_held_kb = 0;
  double threads = 0;
  double fds = 0;
};
Footprint footprint() {
  Footprint f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rss_kb = std::stod(line.substr(6));
    if (line.starts_with("RssAnon:")) f.rss_anon_kb = std::stod(line.substr(8));
    if (line.starts_with("RssFile:")) f.rss_file_kb = std::stod(line.substr(8));
    if (line.starts_with("RssShmem:")) f.rss_shmem_kb = std::stod(line.substr(9));
    if (line.starts_with("Threads:")) f.threads = std::stod(line.substr(8));
  }
  const auto heap = ::mallinfo2();
  f.heap_in_use_kb = static_cast<double>(heap.uordblks + heap.hblkhd) / 1024;
  f.heap_small_kb = static_cast<double>(heap.uordblks) / 1024;
  f.heap_held_kb = static_cast<double>(heap.arena + heap.hblkhd) / 1024;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++f.fds;
  return f;
}

// Each measure of a Footprint, by its counter's name.
constexpr std::array<std::pair<const char*, double Footprint::*>, 6> kMeasures = {{
    {"rss_kb", &Footprint::rss_kb},
    {"heap_in_use_kb", &Footprint::heap_in_use_kb},
    {"heap_small_kb", &Footprint::heap_small_kb},
    {"heap_held_kb", &Footprint::heap_held_kb},
    {"fds", &Footprint::fds},
    {"threads", &Footprint::threads},
}};

// Each warning logged once, with how often it came; how many kinds there were.
std::size_t print_warnings(const velto::test::LogCapture& log) {
  std::map<std::string, int> warnings;
  for (const auto& line : log.lines()) {
    if (line.find(" WARN ") == std::string::npos) continue;
    warnings[line.substr(line.find(']') + 1)] += 1;
  }
  for (const auto& [text, count] : warnings) fmt::print(stderr, "warning x{}:{}\n", count, text);
  return warnings.size();
}

void BM_Soak(benchmark::State& state) {
  const auto cycles = static_cast<int>(state.range(0));
  Session session;
  const auto cycle = [&](int i) {
    const auto id = fmt::format("soak{}", i);
    const bool ok = session.open(id, false);
    session.leave(id);
    // The harness keeps every event it read; the host's memory is measured.
    session.harness->seen.clear();
    return ok;
  };
  Footprint settled, middle, last, most;
  std::vector<double> late, rss_late, small_late;  // per cycle, second half
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) failed += cycle(i) ? 0 : 1;
    settled = footprint();
    most = settled;
    const int every = std::max(1, cycles / 20);
    for (int i = 1; i <= cycles; ++i) {
      failed += cycle(10 + i) ? 0 : 1;
      last = footprint();
      for (const auto& [name, field] : kMeasures) most.*field = std::max(most.*field, last.*field);
      if (i == cycles / 2) middle = last;
      if (i > cycles / 2) {
        late.push_back(i);
        rss_late.push_back(last.rss_kb);
        small_late.push_back(last.heap_small_kb);
      }
      if (i % every == 0) {
        fmt::print(stderr,
                   "cycle {}: rss {} kB, heap in use {:.0f} kB (small blocks {:.0f} kB), held {:.0f} kB, fds {}, "
                   "threads {} (load {})\n",
                   i, last.rss_kb, last.heap_in_use_kb, last.heap_small_kb, last.heap_held_kb, last.fds, last.threads,
                   load_average());
      }
    }
  }
  state.counters["cycles"] = cycles;
  state.counters["failed_joins"] = failed;
  // Where each measure settled, at the middle, at the end and at its highest.
  for (const auto& [name, field] : kMeasures) {
    state.counters[fmt::format("{}_settled", name)] = settled.*field;
    state.counters[fmt::format("{}_mid", name)] = middle.*field;
    state.counters[fmt::format("{}_end", name)] = last.*field;
    state.counters[fmt::format("{}_max", name)] = most.*field;
  }
  state.counters["rss_growth_pct"] = 100 * (last.rss_kb - settled.rss_kb) / settled.rss_kb;
  // Growth per cycle once settled (second half), in bytes.
  state.counters["rss_late_b_per_cycle"] = 1024 * slope(late, rss_late);
  state.counters["heap_small_late_b_per_cycle"] = 1024 * slope(late, small_late);
  state.counters["engine_viewers_end"] = static_cast<double>(session.viewers());
  state.counters["warnings"] = static_cast<double>(print_warnings(session.log));
}
BENCHMARK(BM_Soak)->Arg(200)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SoakSwitches(benchmark::State& state) {
  const auto changes = static_cast<int>(state.range(0));
  const auto restarts = static_cast<int>(state.range(1));
  auto& rig = share().rig;
  const auto room = velto::core::RoomCode::random();
  velto::test::LogCapture log{velto::base::log::Level::Warn};
  std::optional<velto::rtc::engine::test::EngineHarness> harness;
  rig.make_engine(harness, rig.program_pipelines());
  auto params = rig.start_params(room);
  params.width = kWidth;
  params.height = kHeight;
  params.fps = 30;
  // The step's pipeline is up (the old one stopped) once it says so; the
  // software encoder's spare instance comes within a few seconds more.
  const auto measure = [&](const std::string& step) {
    std::this_thread::sleep_for(4s);
    const auto f = footprint();
    fmt::print(stderr,
               "{:<15} rss {:>7.0f} kB (anon {:>7.0f}, files {:>6.0f}, shared {:>6.0f}), heap in use {:>7.0f} kB, "
               "held {:>8.0f} kB, threads {}\n",
               step, f.rss_kb, f.rss_anon_kb, f.rss_file_kb, f.rss_shmem_kb, f.heap_in_use_kb, f.heap_held_kb,
               f.threads);
    // The harness keeps every event it read; the host's memory is measured.
    harness->seen.clear();
    return f;
  };
  const auto started = [&](std::string_view encoder) {
    const auto text = harness->seen_or_next_log("encode started", 60s);
    if (text.find(encoder) == std::string::npos) state.SkipWithError(fmt::format("not {}: {}", encoder, text).c_str());
  };
  const auto start = [&] {
    harness->send(EngineCommand::Start{params});
    harness->next_of<EngineEvent::Joined>(60s);
    started(params.force_software ? "AV1" : "H.264");
  };
  Footprint idle, first_av1, last_av1, first_h264, last_h264, worst_stopped, last_started;
  for (auto _ : state) {
    idle = measure("idle");
    start();
    measure("sharing H.264");
    for (int i = 1; i <= changes; ++i) {
      const bool software = i % 2 == 1;
      velto::rtc::engine::QualitySettings settings{
          .width = params.width,
          .height = params.height,
          .fps = params.fps,
          .kbps = params.kbps,
          .codec = software ? velto::media::VideoCodec::Av1 : velto::media::VideoCodec::H264,
          .force_software = software,
      };
      harness->send(EngineCommand::ApplySettings{settings});
      started(software ? "AV1" : "H.264");
      const auto f = measure(fmt::format("change {} {}", i, software ? "AV1" : "H.264"));
      auto& first = software ? first_av1 : first_h264;
      if (i <= 2) first = f;
      (software ? last_av1 : last_h264) = f;
    }
    // A new share starts with the encoder the last change chose.
    params.force_software = changes % 2 == 1;
    for (int i = 1; i <= restarts; ++i) {
      harness->send(EngineCommand::Stop{});
      harness->next_of<EngineEvent::Ended>(60s);
      const auto stopped = measure(fmt::format("stop {}", i));
      if (stopped.rss_kb > worst_stopped.rss_kb) worst_stopped = stopped;
      start();
      last_started = measure(fmt::format("start {}", i));
    }
  }
  harness.reset();
  const auto pct = [](double a, double b) { return b > 0 ? 100 * (a - b) / b : 0; };
  state.counters["changes"] = changes;
  state.counters["restarts"] = restarts;
  const std::array<std::pair<const char*, const Footprint*>, 7> points = {{
      {"idle", &idle},
      {"first_av1", &first_av1},
      {"last_av1", &last_av1},
      {"first_h264", &first_h264},
      {"last_h264", &last_h264},
      {"worst_stopped", &worst_stopped},
      {"last_started", &last_started},
  }};
  for (const auto& [point, f] : points) {
    state.counters[fmt::format("rss_{}_kb", point)] = f->rss_kb;
    state.counters[fmt::format("rss_anon_{}_kb", point)] = f->rss_anon_kb;
    state.counters[fmt::format("heap_in_use_{}_kb", point)] = f->heap_in_use_kb;
    state.counters[fmt::format("heap_held_{}_kb", point)] = f->heap_held_kb;
    state.counters[fmt::format("threads_{}", point)] = f->threads;
  }
  // The goals: a stopped share within 10 % of idle, the last change to
  // each encoder within 10 % of the first.
  state.counters["stopped_vs_idle_pct"] = pct(worst_stopped.rss_kb, idle.rss_kb);
  // Of that, what is not the code of the libraries loaded by the first share.
  state.counters["stopped_private_over_idle_kb"] = worst_stopped.rss_anon_kb - idle.rss_anon_kb;
  state.counters["av1_last_vs_first_pct"] = pct(last_av1.rss_kb, first_av1.rss_kb);
  state.counters["h264_last_vs_first_pct"] = pct(last_h264.rss_kb, first_h264.rss_kb);
  state.counters["warnings"] = static_cast<double>(print_warnings(log));
}
BENCHMARK(BM_SoakSwitches)->Args({20, 4})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
