#include "app/ui/kit/context.hpp"

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include "app/ui/kit/theme.hpp"

namespace velto::ui::kit {
namespace {

// Latin-1 with its accents, Latin Extended-A for names, the general
// punctuation of the window's texts ("–", "…") and the replacement
// character. The atlas keeps a pointer to this table.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0xFFFD, 0xFFFD, 0};

ImVec4 vec(Color c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }

}  // namespace

Context::Context(std::span<const std::uint8_t> font_file) {
  imgui_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  // Nothing of the window is stored between runs.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // A blinking caret would need frames while nothing else changes.
  io.ConfigInputTextCursorBlink = false;
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();

  // Too short to be any font file: the builder would not even get to refuse it.
  bool embedded = false;
  if (font_file.size() >= 12) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // borrowed bytes, stored in the program
    void* data = const_cast<std::uint8_t*>(font_file.data());
    const int size = static_cast<int>(font_file.size());
    small_ = io.Fonts->AddFontFromMemoryTTF(data, size, text_px(TextSize::Small), &config, kGlyphRanges);
    extra_small_ = io.Fonts->AddFontFromMemoryTTF(data, size, text_px(TextSize::ExtraSmall), &config, kGlyphRanges);
    embedded = io.Fonts->Build();
  }
  if (!embedded) {
    io.Fonts->Clear();
    ImFontConfig config;
    config.SizePixels = text_px(TextSize::Small);
    small_ = io.Fonts->AddFontDefault(&config);
    config.SizePixels = text_px(TextSize::ExtraSmall);
    extra_small_ = io.Fonts->AddFontDefault(&config);
    io.Fonts->Build();
  }
  io.FontDefault = small_;
}

Context::~Context() {
  menus_.clear();
  ImGui::DestroyContext(imgui_);
}

void Context::apply_theme() {
  const Theme& t = theme();
  ImGuiStyle& s = ImGui::GetStyle();
  s.WindowPadding = {0, 0};
  s.WindowRounding = t.radius_lg;
  s.WindowBorderSize = 0;
  s.PopupRounding = t.radius;
  s.PopupBorderSize = 1;
  s.FrameRounding = t.radius;
  s.FrameBorderSize = 1;
  s.FramePadding = {8, 9};  // 14 px text in a 32 px field
  s.ItemSpacing = {0, 0};
  s.ItemInnerSpacing = {4, 4};
  s.ScrollbarSize = 8;
  s.ScrollbarRounding = t.radius;
  s.GrabRounding = t.radius;
  s.DisabledAlpha = 0.5f;
  s.AntiAliasedFill = true;
  auto* c = s.Colors;
  const Color fg = t.color(ThemeColor::Foreground);
  c[ImGuiCol_Text] = vec(fg);
  c[ImGuiCol_TextDisabled] = vec(t.color(ThemeColor::MutedForeground));
  c[ImGuiCol_WindowBg] = vec(t.color(ThemeColor::Background));
  c[ImGuiCol_ChildBg] = vec(Color::transparent());
  c[ImGuiCol_PopupBg] = vec(t.color(ThemeColor::PopoverBackground));
  c[ImGuiCol_Border] = vec(t.color(ThemeColor::Border));
  c[ImGuiCol_BorderShadow] = vec(Color::transparent());
  c[ImGuiCol_FrameBg] = vec(t.color(ThemeColor::Background));
  c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_FrameBg];
  c[ImGuiCol_FrameBgActive] = c[ImGuiCol_FrameBg];
  c[ImGuiCol_ScrollbarBg] = vec(Color::transparent());
  c[ImGuiCol_ScrollbarGrab] = vec(t.color(ThemeColor::Border));
  c[ImGuiCol_ScrollbarGrabHovered] = vec(t.color(ThemeColor::MutedForeground));
  c[ImGuiCol_ScrollbarGrabActive] = vec(fg);
  c[ImGuiCol_TextSelectedBg] = vec(t.color(ThemeColor::SliderBackground).with_opacity(0.35f));
  c[ImGuiCol_Header] = vec(t.color(ThemeColor::AccentBackground));
  c[ImGuiCol_HeaderHovered] = c[ImGuiCol_Header];
  c[ImGuiCol_HeaderActive] = c[ImGuiCol_Header];
  c[ImGuiCol_NavHighlight] = vec(Color::transparent());
  c[ImGuiCol_ModalWindowDimBg] = vec(Color::transparent());
}

void Context::set_pointer(std::optional<Vec2> position, bool left_down) {
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = position ? ImVec2{position->x, position->y} : ImVec2{-FLT_MAX, -FLT_MAX};
  io.MouseDown[0] = left_down;
}

std::unique_ptr<Frame> Context::begin_frame(Vec2 size, float dt, Recorder* recorder) {
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = {size.x, size.y};
  io.DeltaTime = dt > 0 ? dt : 1.0f / 1000;
  apply_theme();
  if (recorder != nullptr) recorder->begin_frame();
  ImGui::NewFrame();
  return std::make_unique<Frame>(*this, recorder);
}

std::vector<std::function<void()>> Context::end_frame(std::unique_ptr<Frame> frame) {
  frame->finish();
  // A menu closed by a press outside it, or by a choice, forgets its entries.
  for (auto it = menus_.begin(); it != menus_.end();) {
    if (ImGui::IsPopupOpen(it->first, ImGuiPopupFlags_AnyPopupLevel)) {
      ++it;
    } else {
      it = menus_.erase(it);
    }
  }
  ImGui::Render();
  if (frame->recorder() != nullptr) frame->recorder()->end_frame();
  auto actions = frame->take_actions();
  frame.reset();
  return actions;
}

}  // namespace velto::ui::kit
