#include <gtest/gtest.h>

#include "tests/support/ui/harness.hpp"

namespace velto::ui {
namespace {

using test::UiHarness;

TEST(Render, IdleWindow) {
  UiHarness h;
  const auto& f = h.frame();
  std::cerr << f.dump();
  EXPECT_TRUE(f.has_text("Velto"));
}

}  // namespace
}  // namespace velto::ui
