// The view's construction and its start and stop, against a scripted engine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/ui/handlers.hpp"
#include "base/text.hpp"
#include "core/links.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/ui/harness.hpp"

namespace velto::ui {
namespace {

using test::HarnessOptions;
using test::UiHarness;
namespace engine = rtc::engine;

// Sets (or unsets) an environment variable for one test.
class EnvVar {
 public:
  // A variable that is absent leaves old_ empty, so the destructor unsets it again instead of
  // setting it to an empty string.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Restoring in the destructor keeps each test's environment change from leaking into later
  // tests, including after a failed assertion.
  ~EnvVar() { set(old_); }

 private:
  // An empty optional unsets the variable, while an empty string sets it to "", and the tests tell
  // those two apart.
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept, so callers pass string literals that outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

void write_file(const std::filesystem::path& p, std::string_view text) {
  // Parent directories are created first so the write works inside a fresh temporary tree.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A copy: callers pass the harness's command list, a temporary.
engine::StartParams start_params(const std::vector<engine::EngineCommand>& commands) {
  for (const auto& c : commands) {
    if (auto* s = c.get_if<engine::EngineCommand::Start>()) return s->params;
  }
  // Records the failure without aborting, and returns a placeholder with a parsable room so the
  // caller's later checks can still run.
  ADD_FAILURE() << "no start command";
  return engine::StartParams{.room = core::RoomCode::parse("000000").value()};
}

TEST(HostConstruction, DisplayName) {
  struct Row {
    std::optional<std::string> user, username;
    std::string want;
  };
  // An empty USER would make a name with which no share ever joins: it
  // counts as unset.
  const Row rows[] = {
      {"ana", "bob", "ana"},
      {"", "bob", "bob"},
      {std::nullopt, "bob", "bob"},
      {std::nullopt, std::nullopt, "host"},
      {"", "", "host"},
      {" ana ", std::nullopt, " ana "},
  };
  // Both variables are set or unset per row, and a fresh harness then builds a new Host that reads
  // them at construction.
  for (const Row& r : rows) {
    EnvVar user("USER", r.user);
    EnvVar username("USERNAME", r.username);
    UiHarness h;
    EXPECT_EQ(h.host().display_name, r.want);
  }
}

TEST(HostConstruction, RestoresTheRoomAndDefaults) {
  // VELTO_CODEC is cleared so that the default encoder choice is not swayed by the environment.
  EnvVar codec("VELTO_CODEC", std::nullopt);
  UiHarness h;
  Host& host = h.host();
  EXPECT_EQ(host.room->as_str(), "7K2Q9M");
  EXPECT_EQ(host.link, core::viewer_link(core::signal_url(), *host.room));
  EXPECT_EQ(host.link_input.text(), host.link);
  EXPECT_EQ(host.password_input.text(), "");
  EXPECT_EQ(host.password_input.placeholder(), "opcional");
  EXPECT_TRUE(host.password_masked);
  // No live file is scripted here, so consent counts as given. The next test shows a live file
  // that can withdraw it.
  EXPECT_TRUE(host.consent_given);
  EXPECT_EQ(host.capture_label, "Principal");
  EXPECT_EQ(host.capture_target, media::CaptureTarget(media::CaptureTarget::Monitor{0}));
  EXPECT_EQ(*host.resolution_select.selected_value(), "1080p");
  EXPECT_EQ(*host.fps_select.selected_value(), "30");
  EXPECT_EQ(*host.bitrate_select.selected_value(), "médio");
  EXPECT_EQ(*host.encoder_select.selected_value(), "GPU");
  EXPECT_EQ(host.encoder_select.items(), (std::vector<std::string>{"CPU", "GPU"}));
  EXPECT_EQ(host.resolution_select.items(), (std::vector<std::string>{"480p", "1080p", "1440p"}));
  EXPECT_TRUE(host.exclude_discord);
  EXPECT_FALSE(host.live || host.starting || host.share_wanted || host.settings_open || host.consent_shown);
  EXPECT_EQ(host.epoch, 0u);
}

TEST(HostConstruction, PasswordAndConsentFromTheLiveFile) {
  // build=false lets the fakes be scripted before the Host is constructed; build() then reads
  // them.
  UiHarness h({.build = false});
  // The fields are room, password and consent, with false withdrawing consent.
  h.fakes().live_room = {core::RoomCode::parse("ABCDEF").value(), "segredo", false};
  h.build();
  EXPECT_EQ(h.host().password_input.text(), "segredo");
  EXPECT_FALSE(h.host().consent_given);
  EXPECT_EQ(h.host().room->as_str(), "ABCDEF");
}

TEST(HostConstruction, ChoicesFitTheDisplay) {
  struct Row {
    std::uint32_t w, h, f;
    std::optional<std::string> prefs;
    std::string resolution, fps, encoder;
  };
  // A stored choice above what the display allows falls back: 1440p on a 1080p display becomes
  // 1080p and 120 on 60 Hz becomes 60. GPU+ without hardware AV1 becomes GPU, while a 720p display
  // gets 480p.
  const Row rows[] = {
      {1280, 720, 60, std::nullopt, "480p", "30", "GPU"},
      {1920, 1080, 60, std::nullopt, "1080p", "30", "GPU"},
      {1920, 1080, 60, "1440p\n120\nalto\nGPU+\n0\n", "1080p", "60", "GPU"},
      {2560, 1440, 144, "1440p\n120\nalto\nCPU\n0\n", "1440p", "120", "CPU"},
      {1920, 1080, 60, "\n\n", "1080p", "30", "GPU"},  // empty labels: the largest offered, and "30"
  };
  for (const Row& r : rows) {
    UiHarness h({.display_width = r.w, .display_height = r.h, .display_refresh = r.f, .build = false});
    // The preference lines are resolution, fps, bitrate, encoder and a 0/1 flag, and must exist
    // before build() reads them.
    if (r.prefs) write_file(h.prefs_file(), *r.prefs);
    h.build();
    EXPECT_EQ(*h.host().resolution_select.selected_value(), r.resolution) << r.w;
    EXPECT_EQ(*h.host().fps_select.selected_value(), r.fps) << r.w;
    EXPECT_EQ(*h.host().encoder_select.selected_value(), r.encoder) << r.w;
    EXPECT_EQ(h.host().display_refresh, r.f);
  }
}

TEST(HostConstruction, EncoderLabelsFollowTheHardware) {
  EnvVar codec("VELTO_CODEC", "cpu");
  {
    UiHarness h({.build = false});
    write_file(h.prefs_file(), "1080p\n30\nmédio\nGPU+\n1\n");
    h.build();  // no hardware AV1: "GPU+" is not offered, VELTO_CODEC decides
    EXPECT_EQ(*h.host().encoder_select.selected_value(), "CPU");
    // Without hardware AV1 only the two labels CPU and GPU are offered.
    EXPECT_EQ(h.host().encoder_select.items().size(), 2u);
  }
  {
    UiHarness h({.av1 = true, .build = false});
    write_file(h.prefs_file(), "1080p\n30\nmédio\nGPU+\n0\n");
    h.build();
    EXPECT_EQ(*h.host().encoder_select.selected_value(), "GPU+");
    EXPECT_EQ(h.host().encoder_select.items().size(), 3u);
    // The flag line "0" in these preferences shows up as exclude_discord false.
    EXPECT_FALSE(h.host().exclude_discord);
  }
}

TEST(HostConstruction, UpdateThreadOnlyOutsideAPackage) {
  {
    UiHarness h;
    EXPECT_TRUE(h.wait_for_update_check());
  }
  {
    UiHarness h({.build = false});
    h.fakes().unpackaged = false;
    h.build();
    // The presence thread was started after the update thread would have
    // been; once it has run, no check ran.
    h.presence();
    // update_checks is written by another thread, so it is read under the fakes' mutex.
    std::lock_guard lock(h.fakes().mutex);
    EXPECT_EQ(h.fakes().update_checks, 0);
  }
}

TEST(HostConstruction, DroppingTheViewShutsThePresenceDown) {
  UiHarness h;
  EXPECT_TRUE(h.presence().empty());
  // Destroying the Host must send one Shutdown to the presence worker, and nothing was sent before
  // it.
  h.host_ptr().reset();
  const auto sent = h.presence();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::PresenceCommand::Shutdown>(sent[0].kind));
}

TEST(ErrorText, TruncatedToItsFirstLine) {
  const std::string s140(140, 'b');
  EXPECT_EQ(truncate_error_text(s140), s140);
  // The limit is 140 characters: 141 becomes 139 plus an ellipsis, which is 140 again.
  EXPECT_EQ(truncate_error_text(std::string(141, 'c')), std::string(139, 'c') + "…");
  EXPECT_EQ(truncate_error_text("first line\r\nsecond"), "first line");
  // Only the first line is kept, split at \n or \r\n, and surrounding whitespace is trimmed.
  EXPECT_EQ(truncate_error_text("  padded \nrest"), "padded");
  EXPECT_EQ(truncate_error_text(""), "");
  EXPECT_EQ(truncate_error_text("\nsecond"), "");
  // Characters, not bytes, are counted.
  std::string e140, e141, e139;
  for (int i = 0; i < 139; ++i) e139 += "é";
  e140 = e139 + "é";
  e141 = e140 + "é";
  EXPECT_EQ(truncate_error_text(e140), e140);
  // "é" takes two bytes in UTF-8, so a byte count would cut far earlier. The result must still be
  // 140 characters.
  EXPECT_EQ(truncate_error_text(e141), e139 + "…");
  EXPECT_EQ(base::utf8_length(truncate_error_text(e141)), 140u);
}

TEST(ViewerLabel, NameOrTheEndOfTheId) {
  struct Row {
    std::string id, name, want;
  };
  // Blank names and the generic "web", "guest" and "browser" compare trimmed and case-sensitively,
  // and fall back to the id's last four characters. "Web" and "webs" stay, and ids shorter than
  // four characters are shown whole.
  const Row rows[] = {
      {"peer-1234abcd", " web ", "abcd"},   {"peer-1234abcd", "guest", "abcd"},
      {"peer-1234abcd", "browser", "abcd"}, {"peer-1234abcd", "", "abcd"},
      {"peer-1234abcd", "   ", "abcd"},     {"abc", "", "abc"},
      {"peer-1234abcd", "Web", "Web"},      {"peer-1234abcd", "webs", "webs"},
      {"peer-1234abcd", " Ana ", "Ana"},    {"pé-ção", "", "-ção"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(viewer_label({r.id, r.name, core::Role::Guest, std::nullopt}), r.want) << r.id << "/" << r.name;
  }
}

TEST(Start, FirstTheConsent) {
  UiHarness h({.consent_given = false});
  // Without consent, start only opens the consent prompt and repaints once; it writes nothing and
  // sends no command.
  h.host().start();
  EXPECT_TRUE(h.host().consent_shown);
  EXPECT_FALSE(h.host().starting);
  EXPECT_TRUE(h.commands().empty());
  EXPECT_TRUE(h.fakes().live_writes.empty());
  EXPECT_EQ(h.window().repaints, 1);

  // "transmitir": the consent is recorded before the start, which then goes on.
  on_consent_ok(h.host());
  EXPECT_FALSE(h.host().consent_shown);
  EXPECT_TRUE(h.host().consent_given);
  EXPECT_TRUE(h.host().starting);
  ASSERT_GE(h.fakes().live_writes.size(), 1u);
  EXPECT_TRUE(h.fakes().live_writes.front().consent);
  EXPECT_EQ(h.commands().size(), 1u);
}

TEST(Start, TheStartCommand) {
  EnvVar user("USER", "ana");
  EnvVar testsrc("VELTO_TESTSRC", std::nullopt);
  test::LogCapture log;
  UiHarness h;
  // Surrounding spaces and tabs are trimmed before the password is sent and stored.
  h.host().password_input.set_value("  segredo\t");
  h.host().start();
  const auto commands = h.commands();
  ASSERT_EQ(commands.size(), 1u);
  const engine::StartParams p = start_params(commands);
  EXPECT_EQ(p.display_name, "ana");
  EXPECT_EQ(p.signal_url, core::signal_url());
  EXPECT_EQ(p.password, "segredo");
  EXPECT_EQ(p.room.as_str(), "7K2Q9M");
  EXPECT_EQ(p.capture_target, media::CaptureTarget(media::CaptureTarget::Monitor{0}));
  EXPECT_EQ(p.width, 1920u);
  EXPECT_EQ(p.height, 1080u);
  EXPECT_EQ(p.fps, 30u);
  // The defaults 1080p, 30 fps, "médio" and GPU give 7400 kbps and hardware H.264.
  EXPECT_EQ(p.kbps, 7400u);
  EXPECT_EQ(p.codec, media::VideoCodec::H264);
  EXPECT_FALSE(p.force_software);
  EXPECT_TRUE(p.exclude_discord);
  EXPECT_FALSE(p.use_test_source);
  // Exactly one info line is logged under the "velto::ui" target, summing up the session's
  // numbers.
  EXPECT_EQ(log.messages(base::log::Level::Info, "velto::ui"),
            std::vector<std::string>{"start 1920x1080@30 7400k H.264"});

  const Host& host = h.host();
  EXPECT_TRUE(host.starting && host.share_wanted && !host.live);
  ASSERT_EQ(h.fakes().live_writes.size(), 1u);
  EXPECT_EQ(h.fakes().live_writes[0].password, "segredo");
  EXPECT_EQ(h.fakes().live_writes[0].room.as_str(), "7K2Q9M");
  EXPECT_TRUE(h.fakes().live_writes[0].consent);

  // A second press while starting changes nothing.
  h.host().start();
  EXPECT_TRUE(h.commands().empty());
}

TEST(Start, RoomFromTheLinkField) {
  struct Row {
    std::string field;
    std::string_view room;
  };
  const std::string link = core::viewer_link(core::signal_url(), core::RoomCode::parse("QQ22RR").value());
  // The field accepts the full link, a lowercase code, a hyphen and 'o' read as '0'. An inner
  // space, a trailing slash, free text or an empty field keep the previous room 7K2Q9M, and the
  // field is then rewritten to the canonical link.
  const Row rows[] = {
      {link, "QQ22RR"},      {"qq22rr", "QQ22RR"},   {"QQ2-2RR", "QQ22RR"},    {"qo22rr", "Q022RR"},
      {"QQ2 2RR", "7K2Q9M"}, {link + "/", "7K2Q9M"}, {"not a code", "7K2Q9M"}, {"", "7K2Q9M"},
  };
  for (const Row& r : rows) {
    UiHarness h;
    h.host().link_input.set_value(r.field);
    h.host().start();
    EXPECT_EQ(start_params(h.commands()).room.as_str(), r.room) << r.field;
    EXPECT_EQ(h.host().room->as_str(), r.room);
    EXPECT_EQ(h.host().link_input.text(), h.host().link);
    EXPECT_EQ(h.host().link, core::viewer_link(core::signal_url(), *h.host().room));
  }
}

TEST(Start, NumbersFromTheChoices) {
  {
    // A blank password sends none and stores none.
    UiHarness h;
    // A password of only spaces trims to empty, which counts as no password.
    h.host().password_input.set_value("   ");
    h.host().start();
    EXPECT_EQ(start_params(h.commands()).password, std::nullopt);
    EXPECT_EQ(h.fakes().live_writes.back().password, std::nullopt);
  }
  {
    // "120" on a 60 Hz display: re-selected before the numbers are taken.
    UiHarness h;
    // Index 2 is "120", which the 60 Hz display cannot show, so start re-selects 60 and computes
    // the bitrate from that.
    h.host().fps_select.set_selected_index(2);
    h.host().start();
    const auto p = start_params(h.commands());
    EXPECT_EQ(p.fps, 60u);
    EXPECT_EQ(p.kbps, 14900u);
    EXPECT_EQ(*h.host().fps_select.selected_value(), "60");
  }
  {
    // The display is probed again at the start.
    UiHarness h;
    // The mode changes after the Host was built, so only a probe at start can allow 1440p at 120.
    h.display().set_mode(2560, 1440, 144);
    h.host().resolution_select.set_selected_index(2);
    h.host().fps_select.set_selected_index(2);
    h.host().bitrate_select.set_selected_index(2);
    // Index 0 is "CPU", which start turns into AV1 encoded in software.
    h.host().encoder_select.set_selected_index(0);
    h.host().exclude_discord = false;
    h.host().start();
    const auto p = start_params(h.commands());
    EXPECT_EQ(p.width, 2560u);
    EXPECT_EQ(p.height, 1440u);
    EXPECT_EQ(p.fps, 120u);
    EXPECT_EQ(p.kbps, 50000u);
    EXPECT_EQ(p.codec, media::VideoCodec::Av1);
    EXPECT_TRUE(p.force_software);
    EXPECT_FALSE(p.exclude_discord);
  }
  {
    // An empty value still counts as set and turns on the test source.
    EnvVar testsrc("VELTO_TESTSRC", "");
    UiHarness h;
    h.host().start();
    EXPECT_TRUE(start_params(h.commands()).use_test_source);
  }
}

TEST(Stop, FromAnyState) {
  UiHarness h;
  h.host().error_text = "old";
  // Stop is sent even when nothing runs, and it clears any shown error.
  h.host().stop();  // idle: still sent
  auto commands = h.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].is<engine::EngineCommand::Stop>());
  EXPECT_FALSE(h.host().error_text);
  // These events mimic what the engine sends back after a stop, so the Host handles a full cycle
  // before the next start.
  h.emit(test::events::viewers(0));  // the engine's answer
  h.emit(test::events::ended(0));

  h.host().start();
  h.emit(test::events::starting(3));
  h.emit(test::events::joined(3));
  // The tick lets the Host process the joined event, after which it reports live.
  h.tick();
  ASSERT_TRUE(h.host().live);
  h.host().stop();
  EXPECT_FALSE(h.host().live || h.host().starting || h.host().share_wanted);
  EXPECT_EQ(h.host().epoch, 0u);
  EXPECT_FALSE(h.host().live_since);
  // Stop clears the live state, the start time and the resume token, not just the flags.
  EXPECT_EQ(h.host().resume_token, "");
}

TEST(Presence, FollowsTheSession) {
  UiHarness h;
  h.host().start();
  // While still starting, an update sends Clear rather than Set, because presence shows only a
  // live session.
  h.host().update_presence();  // starting, not live: cleared
  h.emit(test::events::starting(1));
  h.emit(test::events::joined(1));
  h.emit(test::events::viewers(2));
  h.tick();
  h.host().stop();
  const auto sent = h.presence();
  std::vector<std::string> kinds;
  for (const auto& c : sent) {
    if (auto* set = std::get_if<app::PresenceCommand::Set>(&c.kind)) {
      kinds.push_back(fmt::format("set {} {} {} {:?}", set->update.viewers, set->update.started_at,
                                  set->update.link == h.host().link, set->update.image_url));
    } else if (std::holds_alternative<app::PresenceCommand::Clear>(c.kind)) {
      kinds.push_back("clear");
    } else {
      kinds.push_back("shutdown");
    }
  }
  // The expected order is a clear while starting, a Set with 0 viewers once live, a Set with 2
  // viewers, and a clear on stop. Each Set carries the same start time, the current link and an
  // empty image URL.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"clear", "set 0 1700000000 true \"\"", "set 2 1700000000 true \"\"", "clear"}));
}

}  // namespace
}  // namespace velto::ui
