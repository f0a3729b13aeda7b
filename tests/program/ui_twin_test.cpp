// The twin of the window's view that the window driver clicks alongside the
// real window: the same clicks give the same states.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/ui_twin.hpp"

namespace velto::tools {
namespace {

TEST(UiTwin, AClickOnShareOpensTheConsentDialogAndItsOkStartsTheShare) {
  test::TempDir dir("velto-twin");
  test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
  UiTwin twin;
  const auto* go = twin.frame().find("go");
  ASSERT_NE(go, nullptr) << twin.last().dump();
  const auto centre = go->rect.center();
  twin.move_to(centre);
  twin.press_at(centre);
  twin.release();
  ASSERT_TRUE(twin.last().has_layer("consent")) << twin.last().dump();
  const auto ok = twin.last().find("consent-ok")->rect.center();
  twin.move_to(ok);
  twin.press_at(ok);
  twin.release();
  EXPECT_TRUE(twin.last().has_text("INICIANDO")) << twin.last().dump();
}

}  // namespace
}  // namespace velto::tools
