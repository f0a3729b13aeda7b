/*
 * Drives the application's UI in tests with no window loop. ManualBackground keeps background jobs
 * queued until the test runs them. UiHarness connects a Host to fake services, in-memory command
 * and event channels, a manual clock, an executor and a frame recorder. Tests push engine events
 * through emit, drain the Host's commands with commands(), and draw frames on demand. Input is
 * simulated by changing the pointer position and button state between frames, and elements are
 * then looked up by id in the last recorded frame. The events helpers build engine events, filling
 * in fixed values for fields tests rarely care about.
 */
#include "tests/support/ui/harness.hpp"

#include <gtest/gtest.h>

#include "app/fonts.hpp"
#include "app/theme.hpp"
#include "app/ui/kit/theme.hpp"

namespace velto::test {

// Only queues the job; nothing runs until run_all.
void ManualBackground::spawn(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
}

std::size_t ManualBackground::pending() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

// Takes one job at a time and runs it outside the lock, so a job may spawn further jobs. Those are
// run by the same call and included in the returned count.
std::size_t ManualBackground::run_all() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

namespace events {

namespace engine = rtc::engine;
core::RoomCode code(std::string_view text) { return core::RoomCode::parse(text).value(); }

engine::EngineEvent starting(std::uint64_t epoch, std::string_view room) {
  return engine::EngineEvent::Starting{epoch, code(room)};
}
// self_id, encoder and capture are fixed strings, and hardware_encoder is always false.
engine::EngineEvent joined(std::uint64_t epoch, std::string_view token, bool reachable, std::string_view room) {
  return engine::EngineEvent::Joined{.self_id = "host-id",
                                     .encoder = "x264 H.264",
                                     .capture = "DDA",
                                     .resume_token = std::string(token),
                                     .epoch = epoch,
                                     .room = code(room),
                                     .hardware_encoder = false,
                                     .reachable = reachable};
}
engine::EngineEvent peer_joined(std::string_view id, std::string_view name, std::optional<std::string> client,
                                core::Role role) {
  return engine::EngineEvent::PeerJoined{core::PeerInfo{std::string(id), std::string(name), role, std::move(client)}};
}
engine::EngineEvent peer_left(std::string_view id) { return engine::EngineEvent::PeerLeft{std::string(id)}; }
engine::EngineEvent viewers(std::uint64_t count) { return engine::EngineEvent::Viewers{count}; }
engine::EngineEvent connection(std::string_view id, engine::ConnectionState state) {
  return engine::EngineEvent::Connection{std::string(id), state};
}
engine::EngineEvent isolated(std::string_view id, bool on) {
  return engine::EngineEvent::PeerIsolated{std::string(id), on};
}
engine::EngineEvent nat(bool reachable) { return engine::EngineEvent::Nat{reachable}; }
engine::EngineEvent log_line(std::string_view text) { return engine::EngineEvent::Log{std::string(text)}; }
engine::EngineEvent error(std::string_view text) { return engine::EngineEvent::Error{std::string(text)}; }
engine::EngineEvent ended(std::uint64_t epoch) { return engine::EngineEvent::Ended{epoch}; }

}  // namespace events

UiHarness::UiHarness(HarnessOptions options)
    : options_(options),
      dir_("velto-ui"),
      display_(std::make_shared<platform::fake::FakeDisplaySettings>(options.display_width, options.display_height,
                                                                     options.display_refresh)) {
  // fakes_ holds the state that the service lambdas share with the test, and is seeded here before
  // any lambda exists.
  fakes_->live_room.consent = options.consent_given;
  fakes_->av1 = options.av1;
  fakes_->targets = {
      {media::CaptureTarget::Monitor{0}, "Principal"},
      {media::CaptureTarget::Monitor{1}, "Tela 2"},
  };
  // Both channel ends meant for the Host are held in optionals until build() or
  // take_channel_ends() moves them out.
  auto [ctx, crx] = base::make_channel<rtc::engine::EngineCommand>(rtc::engine::kCommandCapacity);
  auto [etx, erx] = base::make_channel<rtc::engine::EngineEvent>(rtc::engine::kEventCapacity);
  command_tx_ = std::move(ctx);
  commands_ = std::move(crx);
  events_ = std::move(etx);
  event_rx_ = std::move(erx);
  // The program's look, as the launch sets it.
  ui::kit::set_theme_mode(ui::kit::ThemeMode::Dark);
  app::apply_theme_overrides(ui::kit::theme());
  context_ = std::make_unique<ui::kit::Context>(app::departure_mono_otf());
  if (options.build) build();
}

// Destroys the host first and then the drawing context, in that order whatever the order of the
// members.
UiHarness::~UiHarness() {
  host_.reset();
  context_.reset();
}

// Afterwards both optionals are empty, so this must run once at most, and only if
// take_channel_ends has not run.
void UiHarness::build() {
  host_ = ui::Host::create(*command_tx_, std::move(*event_rx_), {&window_, &executor_, &background_}, services());
  command_tx_.reset();
  event_rx_.reset();
}

// Hands the test the ends that build() would have given the Host. After this, build() must not
// run.
std::pair<rtc::engine::CommandSender, rtc::engine::EventReceiver> UiHarness::take_channel_ends() {
  auto ends = std::make_pair(std::move(*command_tx_), std::move(*event_rx_));
  command_tx_.reset();
  event_rx_.reset();
  return ends;
}

// Each lambda captures a copy of the fakes shared pointer, so the state lives as long as any
// service that uses it. run_update_check wakes wait_for_update_check through changed, and
// run_presence wakes presence() through presence_ready.
ui::HostServices UiHarness::services() {
  auto fakes = fakes_;
  ui::HostServices s;
  s.play_tone = [fakes](float a, float b, float c) {
    std::lock_guard lock(fakes->mutex);
    fakes->tones.push_back({a, b, c});
  };
  s.staged_update_is_newer = [fakes] {
    std::lock_guard lock(fakes->mutex);
    return fakes->update_staged;
  };
  s.is_unpackaged = [fakes] { return fakes->unpackaged; };
  s.run_update_check = [fakes] {
    std::lock_guard lock(fakes->mutex);
    ++fakes->update_checks;
    fakes->changed.notify_all();
  };
  s.apply_staged_update = [fakes](std::function<void(int)> end) {
    ++fakes->updates_applied;
    end(0);
  };
  s.run_presence = [fakes](app::PresenceReceiver rx) {
    std::lock_guard lock(fakes->mutex);
    fakes->presence = std::move(rx);
    fakes->presence_ready.notify_all();
  };
  s.read_live_file = [fakes] { return fakes->live_room; };
  // Also updates live_room, so the next read_live_file returns what was just written.
  s.write_live_file = [fakes](const app::LiveFile& f) {
    fakes->live_writes.push_back(f);
    fakes->live_room = {f.room, f.password, f.consent};
  };
  s.prefs_path = [p = prefs_file()] { return std::optional(p); };
  s.log_file_path = [p = log_file()] { return std::optional(p); };
  s.display = display_;
  s.av1_hardware = [fakes] { return fakes->av1; };
  s.list_capture_targets = [fakes] { return fakes->targets; };
  // Returns the first target that is a monitor. With none, it returns a default Monitor labelled
  // "Principal".
  s.primary_monitor_label = [fakes] {
    for (const auto& t : fakes->targets) {
      if (t.target.monitor() != nullptr) return t;
    }
    return media::CaptureTargetInfo{media::CaptureTarget::Monitor{}, "Principal"};
  };
  s.capture_thumbnail = [fakes](media::CaptureTarget target) {
    std::lock_guard lock(fakes->mutex);
    fakes->grabs.push_back(target);
    return fakes->thumbnail;
  };
  s.upload_preview = [fakes](app::PreviewUpload job) {
    std::lock_guard lock(fakes->mutex);
    fakes->uploads.push_back(job);
    return fakes->upload_result;
  };
  s.open_url = [fakes](std::string_view url) { fakes->opened_urls.emplace_back(url); };
  s.open_folder = [fakes](const std::filesystem::path& p) { fakes->opened_folders.push_back(p); };
  s.clock = &clock_;
  return s;
}

// ASSERT_TRUE returns only from emit on failure; the calling test goes on running.
void UiHarness::emit(rtc::engine::EngineEvent event) { ASSERT_TRUE(events_->try_send(std::move(event))); }

// One tick handles the Starting and Joined events for the same epoch. The commands drained at the
// end make a later commands() call return only what follows going live.
void UiHarness::go_live(std::uint64_t epoch, std::string_view token) {
  host().start();
  emit(events::starting(epoch));
  emit(events::joined(epoch, token));
  tick();
  ASSERT_TRUE(host().live);
  commands();
}

std::vector<rtc::engine::EngineCommand> UiHarness::commands() {
  std::vector<rtc::engine::EngineCommand> out;
  while (auto c = commands_->try_recv()) out.push_back(std::move(*c));
  return out;
}

// Moves the manual clock forward first, then runs the executor's tasks that are now due.
void UiHarness::advance(std::chrono::nanoseconds by) {
  clock_.advance(by);
  executor_.run_ready();
}

std::vector<app::PresenceCommand> UiHarness::presence() {
  // The presence thread hands its end over and ends; wait for that.
  std::vector<app::PresenceCommand> out;
  std::unique_lock lock(fakes_->mutex);
  // The mutex stays held while draining, so no handover can race with the read.
  if (!fakes_->presence_ready.wait_for(lock, std::chrono::seconds(10), [&] { return fakes_->presence.has_value(); })) {
    ADD_FAILURE() << "the presence thread did not start";
    return out;
  }
  while (auto c = fakes_->presence->try_recv()) out.push_back(std::move(*c));
  return out;
}

// True once any update check has run; false after 10 seconds without one.
bool UiHarness::wait_for_update_check() {
  std::unique_lock lock(fakes_->mutex);
  return fakes_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return fakes_->update_checks > 0; });
}

// The pointer state is applied before drawing, with a fixed step of 1/60 s. The copy in last_ is
// what element, click and choose search.
const ui::kit::FrameRecord& UiHarness::frame() {
  context_->set_pointer(pointer_, down_);
  ui::draw_frame(*host_, *context_, size_, 1.0f / 60, &recorder_);
  last_ = recorder_.last_frame();
  return last_;
}

void UiHarness::move_to(ui::kit::Vec2 p) {
  pointer_ = p;
  frame();
  frame();
}

void UiHarness::move_away() {
  pointer_.reset();
  frame();
  frame();
}

// The pointer moves first, then the button goes down for one frame and up for the next, followed
// by one more frame.
void UiHarness::click_at(ui::kit::Vec2 p) {
  pointer_ = p;
  frame();
  down_ = true;
  frame();
  down_ = false;
  frame();
  frame();
}

void UiHarness::click(std::string_view id) {
  // With no frame drawn yet there is nothing to look up, so one is drawn first. The click goes to
  // the center of the element's rectangle.
  if (last_.elements.empty()) frame();
  click_at(element(id).rect.center());
}

void UiHarness::hover(std::string_view id) {
  if (last_.elements.empty()) frame();
  move_to(element(id).rect.center());
}

const ui::kit::Element& UiHarness::element(std::string_view id) {
  const ui::kit::Element* e = last_.find(id);
  if (e == nullptr) {
    ADD_FAILURE() << "no element " << id << " in the frame:\n" << last_.dump();
    // After reporting the failure, it returns a shared default element so the caller can carry on
    // without a null.
    static const ui::kit::Element none;
    return none;
  }
  return *e;
}

void UiHarness::choose(std::string_view dropdown_id, std::string_view text) {
  const std::string menu = std::string(dropdown_id) + "/menu";
  // The menu's layer id is "<dropdown>/menu". The dropdown is clicked open only when that layer is
  // missing from the last frame. The first Control in the layer whose text matches exactly is then
  // clicked.
  if (!last_.has_layer(menu)) click(dropdown_id);
  for (const auto& e : last_.elements) {
    if (e.layer == menu && e.kind == ui::kit::ElementKind::Control && e.text == text) {
      click_at(e.rect.center());
      return;
    }
  }
  ADD_FAILURE() << "no entry " << text << " in " << menu << ":\n" << last_.dump();
}

}  // namespace velto::test
