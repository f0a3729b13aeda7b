// The list of what can be shared, against the scripted desktop: monitor
// labels, the windows that are left out, title labels and monitor sizes.

#include "media/targets.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_desktop.hpp"

namespace velto::media {
namespace {

using platform::Rect;
using platform::fake::FakeDesktop;
using platform::fake::FakeWindowProps;

class TargetsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(Rect{-1920, 0, 3840, 1080}, 0);
  DisplayServices services{nullptr, nullptr, nullptr, desktop, desktop, desktop};

  platform::WindowHandle window(FakeWindowProps props) {
    const auto w = desktop->add_window(Rect{10, 10, 400, 300}, 0);
    desktop->set_window_props(w, std::move(props));
    return w;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& t : list_capture_targets(services)) out.push_back(t.label);
    return out;
  }
};

TEST_F(TargetsTest, MonitorLabelsCountTheOthersFromTwo) {
  desktop->add_monitor(Rect{-1920, 0, 0, 1080});
  desktop->add_monitor(Rect{0, 0, 1920, 1080}, true);
  desktop->add_monitor(Rect{1920, 0, 3840, 1080});
  const auto targets = list_capture_targets(services);
  EXPECT_EQ(targets, (std::vector<CaptureTargetInfo>{{CaptureTarget::Monitor{0}, "Tela 2"},
                                                     {CaptureTarget::Monitor{1}, "Principal"},
                                                     {CaptureTarget::Monitor{2}, "Tela 3"}}));
  // The first monitor in the list, whatever its label.
  EXPECT_EQ(primary_monitor_label(services), (CaptureTargetInfo{CaptureTarget::Monitor{0}, "Tela 2"}));
}

TEST_F(TargetsTest, MonitorsWithoutPrimaryOrUnreadable) {
  desktop->add_monitor(Rect{0, 0, 1920, 1080});
  desktop->add_monitor(Rect{1920, 0, 3840, 1080}, true);
  desktop->add_monitor(Rect{-1920, 0, 0, 1080});
  // The primary monitor cannot be read: it keeps its index as another monitor.
  desktop->script().fail("GetMonitorInfoW", platform::win32_error(platform::win32::invalid_monitor_handle), 1);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Tela 2", "Tela 3", "Tela 4"}));
}

TEST_F(TargetsTest, NoMonitorsStillGivesAChoice) {
  window({"Editor"});
  EXPECT_EQ(labels(), (std::vector<std::string>{"Editor"}));
  EXPECT_EQ(primary_monitor_label(services), (CaptureTargetInfo{CaptureTarget::Monitor{0}, "Principal"}));
}

TEST_F(TargetsTest, WindowsThatAreNotOffered) {
  desktop->add_monitor(Rect{0, 0, 1920, 1080}, true);
  desktop->set_current_process_id(77);
  const auto editor = window({"Editor", 2000});
  window({"Own window", 77});
  window({"Palette", 2000, true});
  window({"Hidden", 2000, false, false});
  const auto minimised = window({"Minimised", 2000, false, true, true});
  window({"", 2000});
  window({" \t\u3000 ", 2000});
  window({"No process", 0});
  const auto spaced = window({"   Terminal  ", 2000});
  const auto targets = list_capture_targets(services);
  EXPECT_EQ(targets, (std::vector<CaptureTargetInfo>{{CaptureTarget::Monitor{0}, "Principal"},
                                                     {CaptureTarget::Window{editor}, "Editor"},
                                                     {CaptureTarget::Window{minimised}, "Minimised"},
                                                     {CaptureTarget::Window{spaced}, "Terminal"}}));
  // A failing enumeration leaves the monitors.
  desktop->script().fail("EnumWindows", platform::win32_error(platform::win32::not_supported));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Principal"}));
}

TEST(WindowLabelTest, LongTitlesAreCutAtTwentyEightCharacters) {
  struct Case {
    std::string title;
    std::string label;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyz01", "abcdefghijklmnopqrstuvwxyz01"},
      {"abcdefghijklmnopqrstuvwxyz012", "abcdefghijklmnopqrstuvwxyz01\u2026"},
      // Characters, not bytes: 28 accented letters fit, the 29th does not.
      {std::string(14, 'a') + "\u00e7\u00e3o \u00e9 uma boa ideia",
       "aaaaaaaaaaaaaa\u00e7\u00e3o \u00e9 uma boa \u2026"},
      {"  Planilha  ", "Planilha"},
      {"\U0001F600 emoji", "\U0001F600 emoji"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_label(c.title), c.label) << c.title;
}

TEST_F(TargetsTest, TitlesComeThroughTheWideBuffer) {
  desktop->add_monitor(Rect{0, 0, 1920, 1080}, true);
  // A title that fills the 256-unit buffer is cut to 255 units, here in
  // the middle of a pair: the lone half shows as U+FFFD before the label is cut.
  std::string long_title(254, 'x');
  long_title += "\U0001F600";
  window({long_title});
  const auto targets = list_capture_targets(services);
  ASSERT_EQ(targets.size(), 2U);
  EXPECT_EQ(targets[1].label, std::string(28, 'x') + "\u2026");
  EXPECT_EQ(desktop->script().calls_named("GetWindowTextW"),
            (std::vector<std::string>{"GetWindowTextW(hwnd 0x10010, 256)"}));
}

TEST_F(TargetsTest, MonitorSizesFollowTheMonitorList) {
  desktop->add_monitor(Rect{0, 0, 1920, 1080}, true);
  desktop->add_monitor(Rect{1920, 0, 1000, 1080});  // right of its own left: nothing
  desktop->add_monitor(Rect{-2147483647 - 1, 0, 2147483647, 10});
  desktop->add_monitor(Rect{0, 0, 2560, 1440});
  desktop->script().fail("GetMonitorInfoW", platform::win32_error(platform::win32::invalid_monitor_handle), 3);
  EXPECT_EQ(monitor_sizes(services),
            (std::vector<MonitorSize>{{1920, 1080, 0}, {0, 1080, 0}, {2147483647, 10, 0}, {0, 0, 0}}));
}

}  // namespace
}  // namespace velto::media
