// The handle rules every GDI back end shares: what selecting and deleting
// do to bitmaps and device contexts, and which kinds of handle each
// operation refuses.

#include "platform/gdi_objects.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velto::platform {
namespace {

using Table = GdiObjectTable<std::vector<std::uint8_t>>;

// Expected errors compared against the `std::unexpected` results the table returns. A handle that
// is unknown or of the wrong kind gives `invalid_handle`. A valid handle whose state forbids the
// call gives `invalid_parameter`.
const WinError invalid_handle = win32_error(win32::invalid_handle);
const WinError invalid_parameter = win32_error(win32::invalid_parameter);

// Each test starts from a fresh table that already holds one screen DC and one memory DC made from
// it. Because these are created in a fixed order, the handle numbers noted beside them can be
// relied on in the tests.
class GdiObjectTableTest : public ::testing::Test {
 protected:
  // Adds a bitmap whose buffer has four bytes per pixel, so the default 2 by 2 section carries 16
  // bytes.
  GdiObject section(std::int32_t width = 2, std::int32_t height = 2) {
    return table.add_bitmap(width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height) * 4));
  }

  // Must stay declared before `screen` and `memory`. Members initialize in declaration order, and
  // both of their initializers call into the table.
  Table table;
  // `std::nullopt` stands for the screen rather than a window, so `release_dc` must later be given
  // `std::nullopt` as well.
  Hdc screen = table.add_screen_dc(std::nullopt);                                  // 1
  // Dereferenced unchecked because a compatible DC made from the valid screen DC is expected to
  // succeed. The stock bitmap takes its handle before the DC does.
  Hdc memory = *table.create_compatible_dc(screen, std::vector<std::uint8_t>(4));  // 3, stock bitmap 2
};

TEST_F(GdiObjectTableTest, SelectedBitmapBelongsToOneDeviceContext) {
  const GdiObject stock{2};
  const GdiObject bitmap = section();
  // A second memory DC, used to show that one bitmap cannot be selected into two DCs at once.
  const Hdc other = *table.create_compatible_dc(screen, std::vector<std::uint8_t>(4));

  // `select_object` returns whatever was selected before, so the first call gives back the memory
  // DC's stock bitmap.
  EXPECT_EQ(table.select_object(memory, bitmap), stock);
  EXPECT_EQ(table.select_object(memory, bitmap), bitmap);  // again into the same one: itself
  // The bitmap handle is valid but already held by `memory`, which is why the error is
  // `invalid_parameter` rather than `invalid_handle`.
  EXPECT_EQ(table.select_object(other, bitmap), std::unexpected(invalid_parameter));
  // Deletion is refused while the bitmap is selected, and the bitmap stays alive.
  EXPECT_FALSE(table.delete_object(bitmap));
  // `target` yields the bitmap selected into a memory DC. A width of 2 shows it is the section and
  // not the stock bitmap.
  EXPECT_EQ((*table.target(memory))->width, 2);

  // Selecting the stock bitmap back frees the section for deletion.
  EXPECT_EQ(table.select_object(memory, stock), bitmap);
  EXPECT_TRUE(table.delete_object(bitmap));
  // The second delete fails because the handle no longer exists.
  EXPECT_FALSE(table.delete_object(bitmap));

  // DeleteDC takes its stock bitmap along but leaves a selected section alive.
  const GdiObject kept = section();
  ASSERT_TRUE(table.select_object(other, kept));
  // The stock bitmaps of `memory` and `other` are not part of the count.
  EXPECT_EQ(table.live_objects(), 4U);  // screen, memory, other, kept
  EXPECT_TRUE(table.delete_dc(other));
  // Only `other` is gone; `kept` survives its DC, which takes the count from 4 to 3.
  EXPECT_EQ(table.live_objects(), 3U);
  EXPECT_TRUE(table.select_object(memory, kept));  // free to go elsewhere
  // The stock bitmap is selected back so that `kept` is no longer selected and can be deleted.
  ASSERT_TRUE(table.select_object(memory, stock));
  EXPECT_TRUE(table.delete_object(kept));

  // Memory DCs are freed with `delete_dc` and the screen DC with `release_dc`. Once all are freed,
  // nothing is left in the table.
  EXPECT_TRUE(table.delete_dc(memory));
  EXPECT_TRUE(table.release_dc(std::nullopt, screen));
  EXPECT_EQ(table.live_objects(), 0U);
}

TEST_F(GdiObjectTableTest, HandlesOfTheWrongKindAreRefused) {
  const GdiObject bitmap = section();
  // Same number as the bitmap but used as a DC, so the handle is known yet of the wrong kind.
  const Hdc bitmap_as_dc{bitmap.value};
  const Hdc window_dc = table.add_screen_dc(WindowHandle{0x10010});
  // No handle made in this test reaches 99.
  const Hdc unknown{99};

  // The screen DC is not a memory DC, so it cannot take a bitmap.
  EXPECT_EQ(table.select_object(screen, bitmap), std::unexpected(invalid_handle));
  EXPECT_EQ(table.select_object(memory, GdiObject{screen.value}), std::unexpected(invalid_handle));
  EXPECT_EQ(table.select_object(unknown, bitmap), std::unexpected(invalid_handle));
  EXPECT_EQ(table.create_compatible_dc(bitmap_as_dc, {}), std::unexpected(invalid_handle));
  EXPECT_EQ(table.create_compatible_dc(unknown, {}), std::unexpected(invalid_handle));
  EXPECT_EQ(table.set_stretch_blt_mode(bitmap_as_dc, StretchMode::Halftone), std::unexpected(invalid_handle));
  EXPECT_EQ(table.target(unknown).error(), invalid_handle);
  // `target` separates a handle it does not know (`invalid_handle`) from a known handle that has
  // no bitmap target (`not_supported`). The bitmap handle read as a DC also falls in the second
  // group.
  EXPECT_EQ(table.target(screen).error(), win32_error(win32::not_supported));
  EXPECT_EQ(table.target(bitmap_as_dc).error(), win32_error(win32::not_supported));
  EXPECT_EQ(table.stretch_mode(bitmap_as_dc), std::nullopt);

  // `delete_object` refuses a DC handle, and `delete_dc` refuses a DC that came from
  // `add_screen_dc`.
  EXPECT_FALSE(table.delete_object(GdiObject{memory.value}));
  EXPECT_FALSE(table.delete_dc(screen));
  EXPECT_FALSE(table.release_dc(std::nullopt, memory));
  // `release_dc` needs the same window, or `std::nullopt`, that the DC was obtained with.
  EXPECT_FALSE(table.release_dc(std::nullopt, window_dc));  // given for a window, released for the screen
  EXPECT_FALSE(table.release_dc(WindowHandle{0x10010}, screen));
  // The four live objects are `screen`, `memory`, `window_dc` and `bitmap`; every refused call
  // above left them alone.
  EXPECT_EQ(table.live_objects(), 4U);  // nothing was freed

  // `set_stretch_blt_mode` returns the previous mode, and a fresh DC starts in `BlackOnWhite`.
  EXPECT_EQ(table.set_stretch_blt_mode(window_dc, StretchMode::ColorOnColor), StretchMode::BlackOnWhite);
  EXPECT_EQ(table.stretch_mode(window_dc), StretchMode::ColorOnColor);
  EXPECT_TRUE(table.release_dc(WindowHandle{0x10010}, window_dc));
}

// Only 32-bit top-down headers, with a negative height, are accepted, and the row count is the
// absolute height. The boundary case 16384 × 16384 × 4 bytes is exactly 1 GiB and passes. One more
// row adds 65,536 bytes and fails with `not_enough_memory`.
TEST(DibSectionRowsTest, OnlyTopDown32BitSectionsOfAtMostOneGibibyte) {
  struct Case {
    const char* name;
    BitmapInfoHeader header;
    std::expected<std::int32_t, WinError> rows;
  } cases[] = {
      {"top-down", {.width = 64, .height = -32, .bit_count = 32}, 32},
      {"bottom-up", {.width = 64, .height = 32, .bit_count = 32}, std::unexpected(win32_error(win32::not_supported))},
      {"24-bit", {.width = 64, .height = -32, .bit_count = 24}, std::unexpected(invalid_parameter)},
      {"no width", {.width = 0, .height = -32, .bit_count = 32}, std::unexpected(invalid_parameter)},
      {"no rows", {.width = 64, .height = 0, .bit_count = 32}, std::unexpected(invalid_parameter)},
      {"header size", {.size = 108, .width = 64, .height = -32, .bit_count = 32}, std::unexpected(invalid_parameter)},
      {"1 GiB", {.width = 16384, .height = -16384, .bit_count = 32}, 16384},
      {"over 1 GiB",
       {.width = 16384, .height = -16385, .bit_count = 32},
       std::unexpected(win32_error(win32::not_enough_memory))},
  };
  // The case name is streamed so that a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(dib_section_rows(c.header), c.rows) << c.name;
}

}  // namespace
}  // namespace velto::platform
