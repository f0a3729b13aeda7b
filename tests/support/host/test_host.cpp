/*
 * Plays the host side of a session for tests, using the program's WebRTC stack on loopback. One
 * thread runs an io_context in which the run coroutine binds the UDP socket, builds the API and
 * tracks, starts the encoder threads, joins the signaling room with a Hello and then handles each
 * server message. Each guest gets a peer connection and an offer, and RTCP, state changes and
 * frame counts are recorded in a HostReport under a mutex, whose condition variable wakes
 * wait_for. The public methods post their work onto the host thread, which alone touches the
 * connections and the viewer map.
 */
#include "tests/support/host/test_host.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "rtc/net/address.hpp"
#include "rtc/session_open.hpp"
#include "rtc/webrtc_api.hpp"
#include "signal/lib.hpp"
#include "tests/support/media/test_media.hpp"
#include "webrtc/api.hpp"
#include "webrtc/ice/udp_mux.hpp"

namespace velto::test {
namespace {

namespace asio = boost::asio;
using core::ClientMsg;
using core::ServerMsg;
using webrtc::PeerConnectionState;

constexpr std::string_view kTarget = "velto_test::host";

// None maps to H264 as well, so the API is built with a video codec even when no video track is
// made.
media::VideoCodec session_codec(TestVideo video) {
  switch (video) {
    case TestVideo::Av1: return media::VideoCodec::Av1;
    case TestVideo::Hevc: return media::VideoCodec::Hevc;
    case TestVideo::None:
    case TestVideo::H264: break;
  }
  return media::VideoCodec::H264;
}

// The program's API object, on loopback too.
std::expected<std::shared_ptr<webrtc::Api>, base::Error> make_api(const TestHostOptions& o,
                                                                  std::shared_ptr<webrtc::ice::UdpMux> mux) {
  auto settings = rtc::session_settings(std::move(mux));
  // The browser tests run on loopback, which the program's filter leaves out.
  settings.ip_filter = [](const webrtc::net::IpAddress& a) { return a.is_loopback() || rtc::net::usable_ip(a); };
  settings.drop_outgoing_rtp = o.drop_outgoing_rtp;
  return rtc::build_webrtc_api(std::move(settings), session_codec(o.video), o.h264_main);
}

}  // namespace

struct TestHost::Impl : std::enable_shared_from_this<Impl> {
  struct Viewer {
    std::string id;
    std::shared_ptr<webrtc::PeerConnection> pc;
    // The viewer's fixed slot in summary.viewers; slots are never removed, so the index stays
    // valid after the viewer leaves.
    std::size_t index = 0;  // in summary.viewers
    bool connected = false;
  };

  explicit Impl(TestHostOptions o) : options(std::move(o)) {}

  TestHostOptions options;
  std::thread thread;
  std::vector<std::thread> encoders;
  // These flags are shared between the host thread and the encoder threads.
  std::atomic<bool> stopping{false};
  std::atomic<bool> media_started{false};
  std::atomic<bool> keyframe_wanted{false};

  // Host thread only.
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<webrtc::ice::UdpMux> mux;
  std::shared_ptr<webrtc::Api> api;
  std::optional<base::Sender<ClientMsg>> signal_tx;
  std::map<std::string, std::shared_ptr<Viewer>> viewers;
  std::shared_ptr<webrtc::SampleTrack> video_track;
  std::shared_ptr<webrtc::RtpTrack> hevc_track;
  std::shared_ptr<webrtc::SampleTrack> audio_track;
  // Viewers that reached Connected, each counted once.
  int connected_viewers = 0;
  bool answers_released = false;
  // Answers kept back while hold_answers is set, until release_answers applies them.
  std::vector<ServerMsg::Answer> held_answers;

  // What the test reads.
  std::mutex mutex;
  std::condition_variable changed;
  HostReport summary;

  // Last, so that they go first: the coroutines still waiting in the
  // context are destroyed while everything above still exists. They and
  // the encoder threads use this object by plain pointer; it outlives them.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

  // Changes the report under the mutex, then wakes wait_for once the mutex is released.
  template <typename F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f(summary);
    }
    changed.notify_all();
  }
  void fail(std::string text) {
    base::log::warn(kTarget, "{}", text);
    update([&](HostReport& r) {
      // Only the first error is kept in the report; later ones are only logged.
      if (r.error.empty()) r.error = std::move(text);
    });
  }

  void start() {
    // The work guard keeps io.run() from returning while nothing is queued.
    auto spawned = base::spawn_thread("velto-test-host", [this] { io.run(); });
    if (!spawned) throw std::runtime_error("test host thread: " + spawned.error().message());
    thread = std::move(*spawned);
    asio::co_spawn(io, run(this), asio::detached);
  }

  void stop() {
    stopping = true;
    media_started = true;  // lets waiting encoders see the stop
    media_started.notify_all();
    std::promise<void> done;
    // The cleanup runs on the host thread, which owns these objects.
    asio::post(io, [this, &done] {
      for (auto& [id, v] : viewers) {
        if (v->pc) asio::co_spawn(io, v->pc->close(), asio::detached);
      }
      // This inner post is queued after the close coroutines spawned above, so they have begun
      // before the connections are released.
      asio::post(io, [this, &done] {
        viewers.clear();
        video_track.reset();
        hevc_track.reset();
        audio_track.reset();
        if (mux) mux->close();
        // Everything with a timer or socket goes while the context exists.
        api.reset();
        mux.reset();
        socket.reset();
        signal_tx.reset();
        done.set_value();
      });
    });
    // The wait has a limit, so a stuck host thread cannot hold up the end of the test for good.
    done.get_future().wait_for(std::chrono::seconds(10));
    // Each encoder ends once it sees stopping after its current sleep.
    for (auto& t : encoders) t.join();
    // Dropping the work guard and stopping the context lets io.run() return, so that the thread
    // can be joined.
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  static asio::awaitable<void> run(Impl* self) {
    auto& o = self->options;
    // Port 0 lets the system choose; the port it chose is reported as udp_port.
    auto opened = rtc::open_session_socket(self->io.get_executor(), 0, {});
    if (!opened) {
      self->fail("bind: " + opened.error().message());
      co_return;
    }
    self->socket = opened->socket();
    self->mux = opened->udp_mux;
    auto api = make_api(o, self->mux);
    if (!api) {
      self->fail("api: " + api.error().message());
      co_return;
    }
    self->api = *api;
    if (o.video == TestVideo::Hevc) {
      self->hevc_track =
          *webrtc::RtpTrack::create(rtc::video_codec_capability(media::VideoCodec::Hevc, false), "video", "velto");
    } else if (o.video != TestVideo::None) {
      auto track = webrtc::SampleTrack::create(rtc::video_codec_capability(session_codec(o.video), o.h264_main),
                                               "video", "velto");
      self->video_track = *track;
    }
    if (o.audio) self->audio_track = *webrtc::SampleTrack::create(rtc::opus_capability(), "audio", "velto");
    const auto port = self->mux->port();
    self->update([&](HostReport& r) { r.udp_port = port; });
    // The encoders start before signaling but wait in paced() until media_started is set.
    self->start_media();

    auto link = co_await signal::connect_ws(o.server, o.room);
    if (!link) {
      self->fail("signaling: " + link.error().message());
      co_return;
    }
    self->signal_tx = link->tx;
    ClientMsg::Hello hello;
    hello.name = "test host";
    hello.role = core::Role::Host;
    hello.v = 1;
    hello.fps = static_cast<std::uint32_t>(o.fps);
    hello.width = static_cast<std::uint32_t>(o.width);
    hello.height = static_cast<std::uint32_t>(o.height);
    self->send(std::move(hello));
    for (;;) {
      auto msg = co_await link->rx.async_recv();
      // The loop ends when the signaling link closes or a stop has begun.
      if (!msg || self->stopping) break;
      self->handle(std::move(*msg));
    }
  }

  void send(ClientMsg msg) {
    // try_send does not wait; a full or closed channel is recorded as an error.
    if (!signal_tx || !signal_tx->try_send(std::move(msg))) fail("signaling: a message could not be queued");
  }

  void handle(ServerMsg msg) {
    if (const auto* welcome = msg.get_if<ServerMsg::Welcome>()) {
      if (welcome->role != core::Role::Host) {
        fail("not made host");
        return;
      }
      update([](HostReport& r) { r.joined = true; });
      // Welcome lists the guests already in the room; later ones arrive as PeerJoined.
      for (const auto& peer : welcome->peers) {
        if (peer.role == core::Role::Guest) open_viewer(peer.id);
      }
    } else if (const auto* joined = msg.get_if<ServerMsg::PeerJoined>()) {
      if (joined->peer.role == core::Role::Guest) open_viewer(joined->peer.id);
    } else if (auto* answer = msg.get_if<ServerMsg::Answer>()) {
      // With hold_answers, answers wait here and release_answers later applies them in arrival
      // order.
      if (options.hold_answers && !answers_released) {
        held_answers.push_back(std::move(*answer));
      } else {
        apply_answer(*answer);
      }
    } else if (const auto* ice = msg.get_if<ServerMsg::Ice>()) {
      auto it = viewers.find(ice->from);
      // Candidates from unknown peers, or from peers that have left, are dropped.
      if (it == viewers.end()) return;
      // Also before the answer: the stack takes them at any time.
      webrtc::ice::IceCandidateInit init{ice->candidate, ice->sdp_mid, ice->sdp_mline_index, std::nullopt};
      if (auto added = it->second->pc->add_ice_candidate(init); !added) {
        base::log::info(kTarget, "candidate of {} refused: {}", ice->from, added.error().message());
      }
    } else if (const auto* left = msg.get_if<ServerMsg::PeerLeft>()) {
      auto it = viewers.find(left->peer_id);
      if (it == viewers.end()) return;
      asio::co_spawn(io, it->second->pc->close(), asio::detached);
      // The viewer's slot in the summary stays, with its counts.
      viewers.erase(it);
    } else if (const auto* error = msg.get_if<ServerMsg::Error>()) {
      fail("server: " + error->message);
    }
  }

  void apply_answer(const ServerMsg::Answer& answer) {
    auto it = viewers.find(answer.from);
    if (it == viewers.end()) return;
    auto applied = it->second->pc->set_remote_description({webrtc::SdpType::Answer, answer.sdp});
    // The answer is recorded and counted even when applying it failed.
    if (!applied) fail("answer of " + answer.from + ": " + applied.error().message());
    const auto index = it->second->index;
    update([&](HostReport& r) {
      r.viewers[index].answer = answer.sdp;
      ++r.viewers[index].answers;
    });
  }

  void open_viewer(const std::string& id) {
    auto made = api->new_peer_connection(webrtc::PeerConnectionConfig{});
    if (!made) {
      fail("peer connection: " + made.error().message());
      return;
    }
    auto v = std::make_shared<Viewer>();
    v->id = id;
    v->pc = *made;
    {
      std::lock_guard lock(mutex);
      // The slot is taken under the mutex because report() and wait_for read summary from other
      // threads.
      v->index = summary.viewers.size();
      summary.viewers.push_back({});
      summary.viewers.back().peer_id = id;
    }
    viewers[id] = v;
    // The callbacks hold weak pointers: the Impl owns the viewer, which owns the connection that
    // keeps the callbacks, so strong pointers would form a cycle.
    std::weak_ptr<Impl> weak = shared_from_this();
    std::weak_ptr<Viewer> weak_viewer = v;
    for (const auto& track : std::vector<std::shared_ptr<webrtc::TrackLocal>>{video_track, hevc_track, audio_track}) {
      if (!track) continue;
      auto sender = v->pc->add_track(track);
      if (!sender) {
        fail("add track: " + sender.error().message());
        return;
      }
      // The flag tells read_rtcp whether PLI and FIR on this sender ask for a key frame; only
      // non-audio senders do.
      asio::co_spawn(io, read_rtcp(weak, v->index, *sender, track != audio_track), asio::detached);
    }
    v->pc->on_connection_state_change([weak, weak_viewer](PeerConnectionState state) {
      auto self = weak.lock();
      auto viewer = weak_viewer.lock();
      if (self && viewer) self->on_state(*viewer, state);
    });
    v->pc->on_ice_candidate([weak, id](std::optional<webrtc::ice::IceCandidateInit> c) {
      auto self = weak.lock();
      if (!self || !c) return;
      self->send(ClientMsg::Ice{id, c->candidate, c->sdp_mid, c->sdp_mline_index});
    });
    send_offer(*v);
  }

  void send_offer(Viewer& v) {
    auto offer = v.pc->create_offer();
    if (!offer) {
      fail("offer: " + offer.error().message());
      return;
    }
    if (auto set = v.pc->set_local_description(*offer); !set) {
      fail("local description: " + set.error().message());
      return;
    }
    // The offer sent is the description read back after setting it, not the one create_offer
    // returned.
    const auto local = v.pc->local_description();
    if (!local) {
      fail("missing local description");
      return;
    }
    send(ClientMsg::Offer{v.id, local->sdp});
    update([&](HostReport& r) {
      r.viewers[v.index].offer = local->sdp;
      ++r.viewers[v.index].offers;
    });
  }

  void on_state(Viewer& v, PeerConnectionState state) {
    update([&](HostReport& r) { r.viewers[v.index].states.push_back(state); });
    // The connected flag counts a viewer once, even if it reaches Connected again. With
    // viewers_before_media = 2, the first viewer makes the count 1 and media waits; the second
    // makes it 2, exchange turns media_started from false and wakes the encoders exactly once.
    if (state == PeerConnectionState::Connected && !v.connected) {
      v.connected = true;
      ++connected_viewers;
      if (connected_viewers >= options.viewers_before_media && !media_started.exchange(true)) {
        media_started.notify_all();
      }
      if (options.keyframe_on_connect) keyframe_wanted = true;
    }
  }

  static asio::awaitable<void> read_rtcp(std::weak_ptr<Impl> weak, std::size_t index,
                                         std::shared_ptr<webrtc::RtpSender> sender, bool video) {
    for (;;) {
      auto batch = co_await sender->read_rtcp();
      auto self = weak.lock();
      // Ends when reading fails, as when the connection closes, or when the host is gone.
      if (!batch || !self) co_return;
      bool key = false;
      self->update([&](HostReport& r) {
        auto& v = r.viewers[index];
        for (const auto& m : *batch) {
          if (std::holds_alternative<webrtc::rtcp::ReceiverReport>(m)) ++v.receiver_reports;
          if (std::holds_alternative<webrtc::rtcp::GenericNack>(m)) ++v.nacks;
          if (std::holds_alternative<webrtc::rtcp::TransportFeedback>(m)) ++v.transport_feedback;
          if (std::holds_alternative<webrtc::rtcp::Sdes>(m)) ++v.sdes;
          if (const auto* remb = std::get_if<webrtc::rtcp::Remb>(&m)) {
            ++v.rembs;
            v.last_remb = remb->bitrate;
          }
          if (std::holds_alternative<webrtc::rtcp::Pli>(m)) {
            ++v.plis;
            key = video;
          }
          if (std::holds_alternative<webrtc::rtcp::Fir>(m)) {
            ++v.firs;
            key = video;
          }
        }
        // Counted only with keyframe_on_request and only on video senders; several PLIs or FIRs in
        // one batch count as one request.
        if (key && self->options.keyframe_on_request) ++r.keyframe_requests;
      });
      if (key && self->options.keyframe_on_request) self->keyframe_wanted = true;
    }
  }

  // Encoders on threads of their own, paced by the media's durations; the
  // frames reach the host thread over bounded channels (a full one drops).
  void start_media() {
    Impl* self = this;
    // With no viewer threshold, media starts at once.
    if (options.viewers_before_media <= 0) media_started = true;
    if (video_track) {
      auto [tx, rx] = base::make_channel<EncodedFrame>(8);
      encoders.push_back(
          *base::spawn_thread("velto-test-venc", [self, tx = std::move(tx)]() mutable { self->encode_video(tx); }));
      asio::co_spawn(io, pump(self, std::move(rx), video_track, true), asio::detached);
    }
    if (audio_track) {
      auto [tx, rx] = base::make_channel<EncodedFrame>(16);
      encoders.push_back(
          *base::spawn_thread("velto-test-aenc", [self, tx = std::move(tx)]() mutable { self->encode_audio(tx); }));
      asio::co_spawn(io, pump(self, std::move(rx), audio_track, false), asio::detached);
    }
  }

  template <typename Next>
  void paced(base::Sender<EncodedFrame>& tx, Next next) {
    // Blocks while media_started is false; stop() sets it, so an encoder still waiting here can
    // leave.
    media_started.wait(false);
    // due advances by each frame's duration, not by the time spent encoding: with 33 ms frames and
    // 10 ms of encoding the thread sleeps 23 ms, and when it is behind, sleep_until returns at
    // once until the schedule has caught up.
    auto due = std::chrono::steady_clock::now();
    while (!stopping) {
      auto frame = next();
      due += frame.duration;
      (void)tx.try_send(std::move(frame));
      std::this_thread::sleep_until(due);
    }
  }

  void encode_video(base::Sender<EncodedFrame>& tx) {
    try {
      if (options.video == TestVideo::Av1) {
        TestAv1Encoder::Options eo;
        eo.width = options.width;
        eo.height = options.height;
        eo.fps = options.fps;
        eo.kbps = options.kbps;
        eo.keyint = options.keyint;
        TestAv1Encoder encoder(eo);
        paced(tx, [&] {
          // exchange consumes the request, so several requests before the next frame force a
          // single key frame.
          if (keyframe_wanted.exchange(false)) encoder.force_keyframe();
          return encoder.next();
        });
      } else {
        TestH264Encoder::Options eo;
        eo.width = options.width;
        eo.height = options.height;
        eo.fps = options.fps;
        eo.kbps = options.kbps;
        eo.keyint = options.keyint;
        eo.profile_level_id = h264_profile(options);
        TestH264Encoder encoder(eo);
        paced(tx, [&] {
          if (keyframe_wanted.exchange(false)) encoder.force_keyframe();
          return encoder.next();
        });
      }
    } catch (const std::exception& e) {
      // Encoder errors end the thread and go into the report through fail.
      fail(std::string("video encoder: ") + e.what());
    }
  }

  void encode_audio(base::Sender<EncodedFrame>& tx) {
    try {
      TestOpusSource source(440);
      paced(tx, [&] { return source.next(); });
    } catch (const std::exception& e) {
      fail(std::string("audio source: ") + e.what());
    }
  }

  static asio::awaitable<void> pump(Impl* self, base::Receiver<EncodedFrame> rx,
                                    std::shared_ptr<webrtc::SampleTrack> track, bool video) {
    for (;;) {
      auto frame = co_await rx.async_recv();
      if (!frame || self->stopping) co_return;
      // A track all of whose connections closed fails; that is no fault here.
      (void)track->write_sample(frame->data, frame->duration);
      // The frame is counted whether or not the track accepted it.
      self->update([&](HostReport& r) { ++(video ? r.video_frames : r.audio_frames); });
    }
  }
};

// The profile-level-id given to the H.264 encoder; h264_main chooses the first string.
std::string h264_profile(const TestHostOptions& options) { return options.h264_main ? "4d001f" : "42e01f"; }

// make_shared is needed because open_viewer calls shared_from_this.
TestHost::TestHost(TestHostOptions options) : impl_(std::make_shared<Impl>(std::move(options))) { impl_->start(); }

TestHost::~TestHost() { impl_->stop(); }

// Posted so that held_answers is touched only on the host thread; the flag is set before the list
// is drained, so answers that arrive later are applied directly.
void TestHost::release_answers() {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl] {
    impl->answers_released = true;
    for (const auto& answer : std::exchange(impl->held_answers, {})) impl->apply_answer(answer);
  });
}

// Sends a new offer to the viewer in slot `index`; a slot whose viewer has left matches nothing
// and no offer is sent.
void TestHost::offer_again(std::size_t index) {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl, index] {
    for (auto& [id, v] : impl->viewers) {
      if (v->index == index) impl->send_offer(*v);
    }
  });
}

// Stats are taken on the host thread, which owns the connections, and joined to a copy of the
// summary. If they do not come within 10 s the report has no stats, and slots of viewers that have
// left keep default ones.
HostReport TestHost::report() {
  std::promise<std::vector<webrtc::StatsReport>> stats;
  auto impl = impl_;
  asio::post(impl->io, [impl, &stats] {
    std::vector<webrtc::StatsReport> out;
    std::lock_guard lock(impl->mutex);
    out.resize(impl->summary.viewers.size());
    for (const auto& [id, v] : impl->viewers) out[v->index] = v->pc->get_stats();
    stats.set_value(std::move(out));
  });
  auto future = stats.get_future();
  std::vector<webrtc::StatsReport> taken;
  if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) taken = future.get();
  std::lock_guard lock(impl->mutex);
  HostReport out = impl->summary;
  for (std::size_t i = 0; i < taken.size() && i < out.viewers.size(); ++i) out.viewers[i].stats = std::move(taken[i]);
  return out;
}

// done is checked under the mutex at the start and after every change, so it must not call
// report(), which takes the same mutex; the result is false when the limit passes with done still
// false.
bool TestHost::wait_for(const std::function<bool(const HostReport&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->summary); });
}

}  // namespace velto::test
