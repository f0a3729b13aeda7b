// The window as the host sees it: every frame is drawn by the real kit on
// Dear ImGui (without a display) and read back from the element recorder;
// clicks go through ImGui's own pointer handling.

#include <gtest/gtest.h>

#include <imgui.h>

#include <fstream>

#include "app/ui/style.hpp"
#include "core/links.hpp"
#include "tests/support/ui/harness.hpp"

namespace velto::ui {
namespace {

using kit::Color;
using kit::ElementKind;
using kit::Rect;
using test::UiHarness;
namespace ev = test::events;
namespace engine = rtc::engine;

// Collects the non-empty text elements of one layer in draw order.
std::vector<std::string> texts_of_layer(const kit::FrameRecord& f, std::string_view layer) {
  std::vector<std::string> out;
  for (const auto* e : f.in_layer(layer)) {
    if (e->kind == ElementKind::Text && !e->text.empty()) out.push_back(e->text);
  }
  return out;
}

// Counts the Stop commands in a drained batch.
std::size_t stops(const std::vector<engine::EngineCommand>& commands) {
  return std::count_if(commands.begin(), commands.end(),
                       [](const auto& c) { return c.template is<engine::EngineCommand::Stop>(); });
}

// Unlike texts_of_layer, this keeps empty texts, so a blank menu entry would still appear.
std::vector<std::string> menu_entries(const kit::FrameRecord& f, std::string_view menu) {
  std::vector<std::string> out;
  for (const auto* e : f.in_layer(menu)) {
    if (e->kind == ElementKind::Text) out.push_back(e->text);
  }
  return out;
}

// The window is 390 by 370, with a title bar 34 high. The texts are listed in draw order, and the
// summary shows the default choices. The version is drawn smaller and dimmer than the name.
TEST(Render, IdleWindow) {
  UiHarness h;
  const auto& f = h.frame();
  EXPECT_EQ(f.stack, std::vector<std::string>{"host"});
  // Title bar: icon, name and version in the middle; minimise and close.
  EXPECT_EQ(texts_of_layer(f, "host"),
            (std::vector<std::string>{"–", "×", "Velto", "0.6.5", "link", "senha", "tela", "Principal",
                                      "1080p · 30 fps · médio", "compartilhar tela"}));
  EXPECT_EQ(f.find("titlebar")->rect, (Rect{0, 0, 390, 34}));
  EXPECT_EQ(f.find("min")->rect.x, 310);
  EXPECT_EQ(f.find("close")->rect.x, 350);
  EXPECT_EQ(f.find_text("Velto")->color, style::kSecondaryText);
  EXPECT_EQ(f.find_text("0.6.5")->color, style::kDimText);
  EXPECT_EQ(f.find_text("0.6.5")->rect.h, 12);
  EXPECT_EQ(f.find_text("Velto")->rect.h, 14);
  const auto* logo = f.find_text("icons/velto.svg", ElementKind::Icon);
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->rect.w, 16);
  EXPECT_FALSE(f.has_text("INICIANDO"));

  // Main panel, laid out from the top and the bottom of the body.
  EXPECT_EQ(f.find("link-input")->rect, (Rect{16, 66, 286, 32}));
  EXPECT_FALSE(f.find("link-input")->disabled);
  EXPECT_EQ(f.find("link-input")->text, h.host().link);
  EXPECT_EQ(f.find("shuffle")->rect, (Rect{306, 66, 32, 32}));
  EXPECT_EQ(f.find("copy")->rect, (Rect{342, 66, 32, 32}));
  // An empty password field draws its placeholder as its text and sets the placeholder flag.
  EXPECT_EQ(f.find("password-input")->text, "opcional");
  EXPECT_TRUE(f.find("password-input")->placeholder);
  EXPECT_EQ(f.find("screen")->rect, (Rect{16, 186, 358, 32}));
  EXPECT_EQ(f.find("screen")->fill, style::kFieldBackground);
  EXPECT_EQ(f.find("summary")->rect.y, 298);
  const auto* go = f.find("go");
  EXPECT_EQ(go->rect, (Rect{16, 322, 322, 32}));
  EXPECT_EQ(go->text, "compartilhar tela");
  EXPECT_EQ(go->fill, style::kAccent);
  EXPECT_EQ(go->color, style::kWindowBackground);
  EXPECT_EQ(f.find("settings")->rect, (Rect{342, 322, 32, 32}));
  EXPECT_NE(f.find_text("icons/eye-off.svg", ElementKind::Icon), nullptr);
  EXPECT_NE(f.find_text("icons/screen.svg", ElementKind::Icon), nullptr);
}

// Without prior consent, go opens a layer that covers the whole window and sends nothing.
// Confirming sends one command and shows the starting state. In that state the stop button is
// labelled cancelar in the error colour, the link controls are disabled and there is no viewer
// counter.
TEST(Render, ConsentDialogThenStarting) {
  UiHarness h({.consent_given = false});
  h.click("go");
  auto f = h.last();
  EXPECT_EQ(f.stack, (std::vector<std::string>{"host", "consent"}));
  EXPECT_EQ(f.find("consent")->rect, (Rect{0, 0, 390, 370}));
  EXPECT_EQ(texts_of_layer(f, "consent"),
            (std::vector<std::string>{"transmitir",
                                      "quem tiver o link vê sua tela e ouve o áudio do PC (exceto Discord se estiver "
                                      "mutado). privacidade: velto.live/privacy",
                                      "privacidade", "regras", "cancelar", "transmitir"}));
  EXPECT_EQ(f.find("consent-ok")->fill, style::kAccent);
  EXPECT_TRUE(h.commands().empty());

  // Each link in the dialog opens its page through the fake and does not close the dialog.
  h.click("privacy");
  h.click("rules");
  EXPECT_EQ(h.fakes().opened_urls,
            (std::vector<std::string>{"https://velto.live/privacy", "https://velto.live/regras"}));

  h.click("consent-cancel");
  EXPECT_FALSE(h.last().has_layer("consent"));
  h.click("go");
  h.click("consent-ok");
  f = h.last();
  EXPECT_FALSE(f.has_layer("consent"));
  EXPECT_EQ(h.commands().size(), 1u);
  const auto* starting = f.find_text("INICIANDO");
  ASSERT_NE(starting, nullptr);
  EXPECT_EQ(starting->color, style::kDimText);
  EXPECT_EQ(starting->rect.x, 12);
  EXPECT_EQ(f.find("stop")->text, "cancelar");
  EXPECT_EQ(f.find("stop")->color, style::kError);
  EXPECT_EQ(f.find("stop")->border, style::kError.with_opacity(0.55f));
  EXPECT_TRUE(f.find("link-input")->disabled);
  EXPECT_TRUE(f.find("shuffle")->disabled);
  EXPECT_EQ(f.find("viewers"), nullptr);
}

// The counter shows the engine's count of 12. It turns the warning colour because one connected
// viewer is isolated. The popover appears only on hover.
TEST(Render, LiveCounterAndPopover) {
  UiHarness h;
  h.go_live();
  h.emit(ev::peer_joined("peer-aaaa1111", " web "));
  h.emit(ev::peer_joined("peer-bbbb2222", "Bia"));
  h.emit(ev::peer_joined("peer-cccc3333", "Cy"));  // never connected: not listed
  h.emit(ev::connection("peer-bbbb2222", engine::ConnectionState::Connected));
  h.emit(ev::connection("peer-aaaa1111", engine::ConnectionState::Connected));
  h.emit(ev::isolated("peer-bbbb2222", true));
  h.emit(ev::viewers(12));
  h.tick();
  auto f = h.frame();
  EXPECT_EQ(f.find("stop")->text, "parar");
  EXPECT_FALSE(f.has_text("INICIANDO"));
  EXPECT_EQ(f.find_text("12")->color, style::kWarning);  // one viewer is isolated
  EXPECT_FALSE(f.has_layer("viewers-pop"));

  h.hover("viewers");
  f = h.last();
  ASSERT_TRUE(f.has_layer("viewers-pop"));
  EXPECT_EQ(f.stack, (std::vector<std::string>{"host", "viewers-pop"}));
  const auto* pop = f.find("viewers-pop");
  EXPECT_EQ(pop->rect.x, 8);
  EXPECT_EQ(pop->rect.y, 28);
  EXPECT_GE(pop->rect.w, 200);
  EXPECT_LE(pop->rect.w, 280);
  // In the order of the rows, not of the connections; the label rule.
  EXPECT_EQ(texts_of_layer(f, "viewers-pop"), (std::vector<std::string>{"1111", "rede", "Bia"}));
  EXPECT_NE(f.find("guest-peer-aaaa1111"), nullptr);
  EXPECT_EQ(f.find("guest-peer-cccc3333"), nullptr);
  const auto* rede = f.find_text("rede");
  EXPECT_EQ(rede->color, style::kWarning);
  EXPECT_LT(f.find("guest-name-peer-bbbb2222")->rect.x, rede->rect.x);
  EXPECT_LT(rede->rect.x, f.find("kick-peer-bbbb2222")->rect.x);

  // From the counter onto the popover: it stays open.
  h.move_to(f.find("guest-peer-bbbb2222")->rect.center());
  EXPECT_TRUE(h.last().has_layer("viewers-pop"));
  EXPECT_TRUE(h.host().popover_hovered);
  // Each click sends a Kick, so two clicks send two. The row stays until the engine reports the
  // peer left.
  h.click("kick-peer-bbbb2222");
  h.click("kick-peer-bbbb2222");
  const auto commands = h.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], engine::EngineCommand(engine::EngineCommand::Kick{"peer-bbbb2222"}));
  EXPECT_EQ(h.host().viewer_rows.size(), 3u);  // the row goes only when the engine says so

  h.move_away();
  EXPECT_FALSE(h.last().has_layer("viewers-pop"));
}

// With no viewers the counter and its icon take the error colour, and the popover shows one dim
// placeholder line.
TEST(Render, CounterColoursAndEmptyPopover) {
  UiHarness h;
  h.go_live();
  h.frame();
  const auto* count = h.last().find("viewers-count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->text, "0");
  EXPECT_EQ(count->color, style::kError);
  EXPECT_EQ(h.last().find_text("icons/viewers.svg", ElementKind::Icon)->color, style::kError);
  h.hover("viewers");
  EXPECT_EQ(texts_of_layer(h.last(), "viewers-pop"), std::vector<std::string>{"ninguém ainda"});
  EXPECT_EQ(h.last().find_text("ninguém ainda")->color, style::kDimText);
}

// The network notice needs a session and a failed NAT report. It is 358 wide at x 16, and its
// bottom sits 72 pixels above the window's bottom.
TEST(Render, NoticesAndTheirOrder) {
  UiHarness h;
  h.host().start();
  h.emit(ev::nat(false));
  h.tick();
  auto f = h.frame();
  ASSERT_TRUE(f.has_layer("nat-notice"));
  const auto* nat = f.find("nat-notice");
  EXPECT_EQ(nat->border, style::kWarning);
  EXPECT_EQ(nat->rect.x, 16);
  EXPECT_EQ(nat->rect.w, 358);
  EXPECT_EQ(nat->rect.bottom(), 370 - 72);
  EXPECT_EQ(texts_of_layer(f, "nat-notice"),
            (std::vector<std::string>{"quem está fora da sua rede pode não entrar", "×",
                                      "sua conexão pode estar bloqueando o acesso direto. na mesma wifi ainda "
                                      "costuma funcionar.",
                                      "como resolver"}));
  EXPECT_EQ(f.find_text("como resolver")->color, style::kWarning);

  // Both the consent dialog and the notice: the notice on top.
  h.host().consent_shown = true;
  f = h.frame();
  EXPECT_EQ(f.stack, (std::vector<std::string>{"host", "consent", "nat-notice"}));
  h.host().consent_shown = false;

  // The settings hide it; closing them brings it back.
  h.click("settings");
  EXPECT_FALSE(h.last().has_layer("nat-notice"));
  h.click("settings-back");
  EXPECT_TRUE(h.last().has_layer("nat-notice"));
  h.click("nat-help");
  EXPECT_EQ(h.fakes().opened_urls, std::vector<std::string>{"https://velto.live/roteador"});
  h.click("nat-dismiss");
  EXPECT_FALSE(h.last().has_layer("nat-notice"));
  EXPECT_TRUE(h.host().nat_dismissed);
}

// The engine replies to the view's stop with Viewers(0) and Ended(0), and the notice survives
// both. Only the first line is shown: 150 characters are cut to 139 plus an ellipsis.
TEST(Render, ErrorNotice) {
  UiHarness h;
  h.host().start();
  h.emit(ev::error(std::string(150, 'x') + "\nmore"));
  h.tick();
  h.emit(ev::viewers(0));  // the engine's answer to the view's stop
  h.emit(ev::ended(0));
  h.tick();
  auto f = h.frame();
  ASSERT_TRUE(f.has_layer("error-notice"));
  EXPECT_EQ(f.find("error-notice")->border, style::kError);
  EXPECT_EQ(f.find("error-text")->text, std::string(139, 'x') + "…");
  EXPECT_EQ(f.find("error-text")->color, style::kError);
  EXPECT_EQ(f.find("error-notice")->rect.bottom(), 370 - 72);
  EXPECT_NE(f.find_text("abrir logs"), nullptr);
  // The logs button opens the folder that holds the log file.
  h.click("error-logs");
  EXPECT_EQ(h.fakes().opened_folders, std::vector<std::filesystem::path>{h.log_file().parent_path()});
  h.click("error-dismiss");
  EXPECT_FALSE(h.last().has_layer("error-notice"));

  // While a session is active an error waits for the session's end.
  h.go_live();
  h.emit(ev::error("encoder stalled"));
  h.tick();
  EXPECT_FALSE(h.frame().has_layer("error-notice"));
  h.host().stop();
  EXPECT_FALSE(h.frame().has_layer("error-notice"));  // stop clears it
}

// A shared window that gives no picture is told in the error notice while
// the share goes on, with why, in the place of the network notice, which
// waits behind it. It goes when the window gives pictures again, when the
// host dismisses it (until the next loss) or picks another target, and with
// the share.
TEST(Render, ASharedWindowWithoutPicturesIsToldInTheErrorNotice) {
  using media::WindowGap;
  // Wraps a WindowGap reason into the engine's CaptureGap event.
  const auto gap = [](WindowGap g) { return engine::EngineEvent(engine::EngineEvent::CaptureGap{g}); };
  UiHarness h;
  // A window target must exist before it can be chosen. Choosing it while live sends a
  // SwitchCapture, which the next line drains.
  h.fakes().targets.push_back({media::CaptureTarget::Window{{0x400001}}, "Editor"});
  h.go_live();
  h.choose("screen", "Editor");
  h.commands();

  // A gap reason shows in the error notice while the share goes on: live stays true and no Stop is
  // sent. NoGap removes the notice.
  h.emit(gap(WindowGap::Closed));
  h.tick();
  auto f = h.frame();
  ASSERT_TRUE(f.has_layer("error-notice"));
  EXPECT_EQ(f.find("error-text")->text,
            "a janela compartilhada não está dando imagem (fechada); quem assiste vê a última imagem dela");
  EXPECT_EQ(f.find("error-notice")->rect.bottom(), 370 - 72);
  EXPECT_TRUE(h.host().live);
  EXPECT_EQ(stops(h.commands()), 0u);
  h.emit(gap(WindowGap::NoGap));
  h.tick();
  EXPECT_FALSE(h.frame().has_layer("error-notice"));

  // With the network notice due: in its place, the picker above left free.
  h.emit(ev::nat(false));
  h.emit(gap(WindowGap::OffMonitor));
  h.tick();
  f = h.frame();
  ASSERT_TRUE(f.has_layer("error-notice"));
  EXPECT_FALSE(f.has_layer("nat-notice"));
  EXPECT_EQ(f.find("error-text")->text,
            "a janela compartilhada não está dando imagem (fora do monitor); quem assiste vê a última imagem dela");
  // The gap notice takes the network notice's place below the screen picker. Dismissing it lets
  // the waiting network notice show again.
  EXPECT_GT(f.find("error-notice")->rect.y, f.find("screen")->rect.bottom());
  h.click("error-dismiss");
  EXPECT_FALSE(h.last().has_layer("error-notice"));
  EXPECT_TRUE(h.last().has_layer("nat-notice"));

  h.emit(gap(WindowGap::TooSmall));
  h.tick();
  EXPECT_NE(
      h.frame().find_text(
          "a janela compartilhada não está dando imagem (menor que 16 pixels); quem assiste vê a última imagem dela"),
      nullptr);
  // Picking another target also clears the gap notice.
  h.choose("screen", "Tela 2");
  EXPECT_EQ(h.host().capture_label, "Tela 2");
  EXPECT_FALSE(h.last().has_layer("error-notice"));

  // Told after the share ended: nothing.
  h.emit(gap(WindowGap::Hidden));
  h.tick();
  EXPECT_TRUE(h.frame().has_layer("error-notice"));
  h.host().stop();
  h.emit(gap(WindowGap::Minimised));
  h.tick();
  EXPECT_FALSE(h.frame().has_layer("error-notice"));
  EXPECT_FALSE(h.host().capture_notice);
}

TEST(Render, TitleBarControls) {
  UiHarness h;
  h.frame();
  // A press on the bar's empty part or on the name moves the window; on a control it does not.
  h.click_at({60, 17});
  h.click_at(h.last().find_text("Velto")->rect.center());
  EXPECT_EQ(h.window().moves, 2);
  h.click("min");
  EXPECT_EQ(h.window().minimizes, 1);
  EXPECT_EQ(h.window().moves, 2);

  h.hover("close");
  EXPECT_TRUE(h.host().close_hovered);
  const auto& f = h.last();
  // Hovering close draws a box in kCloseHovered filling the bar's last 40 pixels, and the cross
  // turns white.
  const auto red = std::find_if(f.elements.begin(), f.elements.end(), [](const auto& e) {
    return e.kind == ElementKind::Box && e.fill == style::kCloseHovered;
  });
  ASSERT_NE(red, f.elements.end());
  EXPECT_EQ(red->rect, (Rect{350, 0, 40, 34}));
  EXPECT_EQ(f.find_text("×")->color, style::kWhite);
  h.move_away();
  EXPECT_FALSE(h.host().close_hovered);
  EXPECT_EQ(h.last().find_text("×")->color, style::kSecondaryText);
  h.click("close");
  EXPECT_EQ(h.window().closes, 1);
  EXPECT_EQ(h.window().moves, 2);

  // A staged update replaces name and version.
  {
    std::lock_guard lock(h.fakes().mutex);
    h.fakes().update_staged = true;
  }
  h.tick();
  h.frame();
  EXPECT_FALSE(h.last().has_text("Velto"));
  const auto* update = h.last().find_text("Atualizar");
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->color, style::kWarning);
  h.click("update");
  EXPECT_EQ(h.fakes().updates_applied, 1);
  EXPECT_EQ(h.window().closes, 2) << "the applied update ends the program as a quit does";
  EXPECT_EQ(h.window().moves, 2);
}

TEST(Render, LinkFieldButtons) {
  UiHarness h;
  // Copy puts the typed text on the clipboard when there is any, and the link otherwise. An empty
  // field copies nothing, so the clipboard keeps two entries.
  h.click("copy");
  EXPECT_EQ(h.window().clipboard, std::vector<std::string>{h.host().link});
  h.host().link_input.set_value("typed");
  h.click("copy");
  EXPECT_EQ(h.window().clipboard.back(), "typed");
  h.host().link_input.set_value("");
  h.click("copy");
  EXPECT_EQ(h.window().clipboard.size(), 2u);

  // While idle, shuffle picks a new room, resets the field to the new link and records the room in
  // live_writes.
  const std::string before(h.host().room->as_str());
  h.click("shuffle");
  EXPECT_NE(h.host().room->as_str(), before);
  EXPECT_EQ(h.host().link_input.text(), h.host().link);
  EXPECT_EQ(h.fakes().live_writes.back().room, *h.host().room);

  h.go_live();
  const std::string live_room(h.host().room->as_str());
  const std::size_t writes = h.fakes().live_writes.size();
  // While live, shuffle changes nothing and records nothing. Each frame also puts the link back
  // into the field.
  h.click("shuffle");
  EXPECT_EQ(h.host().room->as_str(), live_room);
  EXPECT_EQ(h.fakes().live_writes.size(), writes);
  // While live the field shows the link, whatever was typed.
  h.host().link_input.set_value("typed while live");
  h.frame();
  EXPECT_EQ(h.host().link_input.text(), h.host().link);
}

// A masked password shows one asterisk per character. Each toggle flips the masking and the eye
// icon.
TEST(Render, PasswordToggle) {
  UiHarness h;
  h.host().password_input.set_value("abc");
  h.frame();
  EXPECT_EQ(h.last().find("password-input")->text, "***");
  EXPECT_TRUE(h.last().find("password-input")->masked);
  h.click("toggle-pass");
  EXPECT_FALSE(h.host().password_masked);
  EXPECT_EQ(h.last().find("password-input")->text, "abc");
  EXPECT_NE(h.last().find_text("icons/eye.svg", ElementKind::Icon), nullptr);
  h.click("toggle-pass");
  EXPECT_TRUE(h.host().password_masked);
  EXPECT_NE(h.last().find_text("icons/eye-off.svg", ElementKind::Icon), nullptr);
}

TEST(Render, TypingIntoTheLinkField) {
  UiHarness h;
  h.host().link_input.set_value("");
  h.click("link-input");
  // Characters are fed through ImGui's own input queue. Starting takes the typed room in upper
  // case.
  ImGuiIO& io = ImGui::GetIO();
  for (char c : std::string_view("qq22rr")) io.AddInputCharacter(static_cast<unsigned>(c));
  h.frame();
  EXPECT_EQ(h.host().link_input.text(), "qq22rr");
  h.click("go");
  EXPECT_EQ(h.host().room->as_str(), "QQ22RR");
}

// The picker lists monitors, then windows, each under a header. The menu is as wide as the field
// and at most 148 high, and the chevron flips while it is open.
TEST(Render, ScreenPicker) {
  UiHarness h;
  h.fakes().targets.push_back({media::CaptureTarget::Window{{0x400001}}, "Terminal — bash"});
  h.fakes().targets.push_back({media::CaptureTarget::Window{{0x400002}}, "sem nome"});
  h.click("screen");
  auto f = h.last();
  ASSERT_TRUE(f.has_layer("screen/menu"));
  EXPECT_EQ(f.stack.back(), "screen/menu");
  EXPECT_EQ(menu_entries(f, "screen/menu"),
            (std::vector<std::string>{"monitores", "Principal", "Tela 2", "janelas", "Terminal — bash", "sem nome"}));
  const auto* menu = f.find("screen/menu");
  EXPECT_EQ(menu->rect.w, 358);
  EXPECT_LE(menu->rect.h, 148);
  EXPECT_TRUE(f.find_text("icons/chevron.svg", ElementKind::Icon)->flipped);

  // While idle a choice only changes the label. While live, picking the current target again sends
  // nothing, and a new target sends one SwitchCapture.
  h.choose("screen", "Tela 2");  // idle: stored only
  EXPECT_EQ(h.host().capture_label, "Tela 2");
  EXPECT_EQ(h.last().find("screen")->text, "Tela 2");
  EXPECT_FALSE(h.last().has_layer("screen/menu"));
  EXPECT_FALSE(h.last().find_text("icons/chevron.svg", ElementKind::Icon)->flipped);
  EXPECT_TRUE(h.commands().empty());

  h.go_live();
  h.choose("screen", "Tela 2");  // the same target: nothing
  EXPECT_TRUE(h.commands().empty());
  h.choose("screen", "Terminal — bash");
  const auto commands = h.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0],
            engine::EngineCommand(engine::EngineCommand::SwitchCapture{media::CaptureTarget::Window{{0x400001}}}));
  EXPECT_EQ(h.host().capture_label, "Terminal — bash");
}

// A header appears only when its group has entries. A press outside the menu closes it.
TEST(Render, ScreenMenuSections) {
  UiHarness h;
  h.fakes().targets = {{media::CaptureTarget::Monitor{0}, "Principal"}};
  h.click("screen");
  EXPECT_EQ(menu_entries(h.last(), "screen/menu"), (std::vector<std::string>{"monitores", "Principal"}));
  h.move_to({5, 360});  // a press outside closes it
  h.click_at({5, 360});
  EXPECT_FALSE(h.last().has_layer("screen/menu"));

  h.fakes().targets = {{media::CaptureTarget::Window{{7}}, "Editor"}};
  h.click("screen");
  EXPECT_EQ(menu_entries(h.last(), "screen/menu"), (std::vector<std::string>{"janelas", "Editor"}));
}

TEST(Render, SettingsPanel) {
  // This display offers 1440p and 120 fps, and AV1 is available, so all choices appear.
  UiHarness h({.display_width = 2560, .display_height = 1440, .display_refresh = 144, .av1 = true});
  h.click("settings");
  auto f = h.last();
  EXPECT_TRUE(h.host().settings_open);
  EXPECT_EQ(texts_of_layer(f, "host"), (std::vector<std::string>{"–",
                                                                 "×",
                                                                 "Velto",
                                                                 "0.6.5",
                                                                 "discord",
                                                                 "silenciar no stream",
                                                                 "captura",
                                                                 "tamanho da imagem",
                                                                 "1080p",
                                                                 "fps",
                                                                 "quadros por segundo",
                                                                 "30",
                                                                 "bitrate",
                                                                 "bits por segundo",
                                                                 "médio",
                                                                 "codec",
                                                                 "encode de vídeo",
                                                                 "GPU",
                                                                 "voltar",
                                                                 "salvar"}));
  EXPECT_EQ(f.find("res")->rect, (Rect{234, 91, 140, 32}));
  EXPECT_EQ(f.find("codec")->rect.y, 211);
  EXPECT_EQ(f.find("exclude-discord")->fill, style::kSwitchOn);
  EXPECT_EQ(f.find("exclude-discord")->rect, (Rect{346, 54, 28, 16}));
  // When on, the knob sits 2 pixels in from the switch's right edge (12 is its width). When off,
  // it sits 2 pixels from the left edge.
  EXPECT_EQ(f.find("exclude-discord-knob")->rect.x, 346 + 28 - 2 - 12);

  h.click("res");
  EXPECT_EQ(menu_entries(h.last(), "res/menu"), (std::vector<std::string>{"480p", "1080p", "1440p"}));
  h.click_at({5, 360});
  h.choose("rate", "alto");
  h.choose("fps", "120");
  // Each codec label is followed by its codec name, and the H.264 name is dimmed.
  h.click("codec");
  EXPECT_EQ(menu_entries(h.last(), "codec/menu"),
            (std::vector<std::string>{"CPU", "av1", "GPU", "h264", "GPU+", "av1"}));
  EXPECT_EQ(h.last().find_text("h264")->color, style::kDimText);
  h.click_at({5, 360});
  h.choose("codec", "CPU");
  h.click("exclude-discord");
  EXPECT_FALSE(h.host().exclude_discord);
  EXPECT_EQ(h.last().find("exclude-discord")->fill, style::kBorder);
  EXPECT_EQ(h.last().find("exclude-discord-knob")->rect.x, 346 + 2);

  // Saving closes the panel and writes the file in the same five-line format. Only the lines after
  // the first are compared. While idle nothing goes to the engine, but the summary updates.
  h.click("settings-save");
  EXPECT_FALSE(h.host().settings_open);
  std::ifstream in(h.prefs_file(), std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(saved.substr(saved.find('\n') + 1), "120\nalto\nCPU\n0\n");
  EXPECT_TRUE(h.commands().empty());  // idle: nothing to the engine
  EXPECT_TRUE(h.last().find("summary")->text.ends_with(" · 120 fps · alto"));
}

// Back restores the snapshot taken on open and drops it, and sends nothing. A live save sends one
// ApplySettings with values derived from the labels. 1080p becomes 1920x1080, alto at 30 fps
// becomes 13600 kbps, and GPU becomes H.264 on hardware.
TEST(Render, SettingsBackRestoresAndLiveSaveApplies) {
  UiHarness h;
  h.go_live();
  h.click("settings");
  h.choose("rate", "baixo");
  h.click("exclude-discord");
  h.click("settings-back");
  EXPECT_EQ(*h.host().bitrate_select.selected_value(), "médio");
  EXPECT_TRUE(h.host().exclude_discord);
  EXPECT_FALSE(h.host().settings_snapshot);
  EXPECT_TRUE(h.commands().empty());

  h.click("settings");
  h.choose("rate", "alto");
  h.click("settings-save");
  const auto commands = h.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], engine::EngineCommand(engine::EngineCommand::ApplySettings{
                             engine::QualitySettings{.width = 1920,
                                                     .height = 1080,
                                                     .fps = 30,
                                                     .kbps = 13600,
                                                     .codec = media::VideoCodec::H264,
                                                     .force_software = false,
                                                     .exclude_discord = true}}));
}

// This display is below 1080p and below 60 Hz, and AV1 is not available, so each menu keeps only
// its base entries.
TEST(Render, MenusOfferWhatTheDisplayCanShow) {
  UiHarness h({.display_width = 1600, .display_height = 900, .display_refresh = 24});
  h.click("settings");
  h.click("res");
  EXPECT_EQ(menu_entries(h.last(), "res/menu"), std::vector<std::string>{"480p"});
  h.click_at({5, 360});
  h.click("fps");
  EXPECT_EQ(menu_entries(h.last(), "fps/menu"), std::vector<std::string>{"30"});
  h.click_at({5, 360});
  h.click("codec");
  EXPECT_EQ(menu_entries(h.last(), "codec/menu"), (std::vector<std::string>{"CPU", "av1", "GPU", "h264"}));
}

// With nothing selected, the summary falls back to the default labels and the codec field shows
// GPU. The resolution and screen fields show empty text.
TEST(Render, EmptyChoicesShowTheirFallbacks) {
  UiHarness h;
  h.host().resolution_select.set_selected_index(std::nullopt);
  h.host().fps_select.set_selected_index(std::nullopt);
  h.host().bitrate_select.set_selected_index(std::nullopt);
  h.host().encoder_select.set_selected_index(std::nullopt);
  h.host().capture_label.clear();
  h.frame();
  EXPECT_EQ(h.last().find("summary")->text, "1080p · 30 fps · médio");
  EXPECT_EQ(h.last().find("screen")->text, "");
  h.host().settings_open = true;
  h.frame();
  EXPECT_EQ(h.last().find("res")->text, "");
  EXPECT_EQ(h.last().find("codec")->text, "GPU");
}

// The name is shown exactly as sent. Format specifiers, the ## sequence and the newline are not
// interpreted.
TEST(Render, ViewerNamesAreDrawnAsPlainText) {
  UiHarness h;
  h.go_live();
  h.emit(ev::peer_joined("p1", "%s %n {} ##x\nline"));
  h.emit(ev::connection("p1", engine::ConnectionState::Connected));
  h.tick();
  h.hover("viewers");
  EXPECT_EQ(h.last().find("guest-name-p1")->text, "%s %n {} ##x\nline");
}

}  // namespace
}  // namespace velto::ui
