/*
 * The window's fixed palette and pixel sizes as compile-time constants, read by the drawing code
 * such as the title bar. Hovered and pressed colours sit beside the base colour they vary.
 */
#pragma once
// The window's visual vocabulary: its palette and fixed sizes.

#include "app/ui/kit/color.hpp"
#include "app/ui/kit/frame.hpp"

namespace velto::ui::style {

using kit::Color;

inline constexpr Color kWindowBackground = Color::hex(0x161616);
inline constexpr Color kSurface = Color::hex(0x1e1e1e);
inline constexpr Color kFieldBackground = Color::hex(0x2b2b2b);
inline constexpr Color kBorder = Color::hex(0x3c3c3c);
inline constexpr Color kPrimaryText = Color::hex(0xe4e4e4);
inline constexpr Color kSecondaryText = Color::hex(0x8a8a8a);
inline constexpr Color kDimText = Color::hex(0x6e6e6e);
inline constexpr Color kWarning = Color::hex(0xfb923c);
inline constexpr Color kWarningHovered = Color::hex(0xffb070);
inline constexpr Color kError = Color::hex(0xe02020);
inline constexpr Color kAccent = Color::hex(0x6ea0f0);
inline constexpr Color kAccentHovered = Color::hex(0x82b0f5);
inline constexpr Color kAccentPressed = Color::hex(0x5b8de0);
inline constexpr Color kCloseHovered = Color::hex(0xcc2020);
inline constexpr Color kWhite = Color::hex(0xffffff);
inline constexpr Color kSwitchOn = Color::hex(0x3dd68c);

// The window is fixed at 390 by 370; the title bar draws its bar at kTitleBarHeight, and
// kBodyPadding and kFieldHeight size the body below it.
inline constexpr float kWindowWidth = 390;
inline constexpr float kWindowHeight = 370;
inline constexpr float kTitleBarHeight = 34;
inline constexpr float kBodyPadding = 16;
inline constexpr float kFieldHeight = 32;
// The heights of one line of small (0.875 rem) and extra-small (0.75 rem) text.
inline constexpr float kSm = kit::text_px(kit::TextSize::Small);
inline constexpr float kXs = kit::text_px(kit::TextSize::ExtraSmall);

}  // namespace velto::ui::style
