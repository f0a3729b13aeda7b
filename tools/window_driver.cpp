#include "tools/window_driver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/window.hpp"
// Xlib's macros (None, Bool, Status) last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace velto::tools {

namespace kit = ui::kit;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 20ms;
// How long a check waits for the window before it nudges the pointer.
constexpr auto kNudge = 2s;
// How long a press or a click may show no sign at all before it is taken
// as lost and made again: long beside the program's frames, which come
// within a second or two even on a loaded machine.
constexpr auto kLost = 15s;

// Windows come and go while the driver looks at them (the program's own, the
// scene's): a request about one that just went is answered with an error,
// which Xlib's default handler turns into the end of the whole test. The
// driver's requests are round trips and check their own results instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct WindowDriver::X {
  Display* d = nullptr;
  Window window = 0;

  ~X() {
    if (d != nullptr) XCloseDisplay(d);
  }

  // The program's window among the root's children (or their children, when
  // a window manager framed it).
  std::optional<Window> find(Window parent, int depth) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, parent, &root, &up, &children, &count) == 0) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XClassHint hint{};
      if (XGetClassHint(d, children[i], &hint) != 0) {
        const bool ours = hint.res_class != nullptr && std::string_view(hint.res_class) == app::kApplicationId;
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes attributes{};
        if (ours && XGetWindowAttributes(d, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
            attributes.width == app::kWindowWidth && attributes.height == app::kWindowHeight) {
          found = children[i];
        }
      }
      if (!found && depth > 0) found = find(children[i], depth - 1);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The window's top-left corner on the screen (it may have moved, or have
  // been framed anew: then it is looked up again).
  std::pair<int, int> origin() {
    int x = 0, y = 0;
    Window child = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child) == True) break;
      std::this_thread::sleep_for(100ms);
      if (auto w = find(DefaultRootWindow(d), 2)) window = *w;
    }
    return {x, y};
  }

  static kit::Color colour(const XImage* image, unsigned long p) {
    const auto channel = [p](unsigned long mask) {
      if (mask == 0) return std::uint8_t{0};
      int shift = 0;
      while (((mask >> shift) & 1u) == 0) ++shift;
      const unsigned long max = mask >> shift;
      return static_cast<std::uint8_t>(((p & mask) >> shift) * 255 / max);
    };
    return {channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask), 255};
  }

  std::optional<kit::Color> pixel(int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const kit::Color c = colour(image, XGetPixel(image, 0, 0));
    XDestroyImage(image);
    return c;
  }

  // The window's pixels, read at once.
  struct FreeImage {
    void operator()(XImage* image) const { XDestroyImage(image); }
  };
  using Image = std::unique_ptr<XImage, FreeImage>;
  Image image() {
    const auto [x, y] = origin();
    return Image(XGetImage(d, DefaultRootWindow(d), x, y, app::kWindowWidth, app::kWindowHeight, AllPlanes, ZPixmap));
  }
  static std::optional<kit::Color> at(const Image& image, kit::Vec2 p) {
    const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
    if (!image || x < 0 || y < 0 || x >= image->width || y >= image->height) return std::nullopt;
    return colour(image.get(), XGetPixel(image.get(), x, y));
  }

  // The window's pixels as a binary PPM file, for a person to look at.
  void snapshot(const std::string& path) {
    const auto [x, y] = origin();
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, app::kWindowWidth, app::kWindowHeight, AllPlanes, ZPixmap);
    if (image == nullptr) return;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      std::fprintf(f, "P6\n%d %d\n255\n", app::kWindowWidth, app::kWindowHeight);
      for (int row = 0; row < app::kWindowHeight; ++row) {
        for (int col = 0; col < app::kWindowWidth; ++col) {
          const unsigned long p = XGetPixel(image, col, row);
          const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                        static_cast<unsigned char>(p)};
          std::fwrite(rgb, 1, 3, f);
        }
      }
      std::fclose(f);
    }
    XDestroyImage(image);
  }

  void move(int x, int y) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XFlush(d);
    pointer = {x, y};
  }
  // A pixel's motion away and back: the program draws again (it draws on
  // input), as a person's hand that trembles would make it.
  void nudge() {
    const auto [x, y] = pointer;
    XTestFakeMotionEvent(d, DefaultScreen(d), x + 1, y, CurrentTime);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XFlush(d);
  }
  std::pair<int, int> pointer{0, 0};
  void button(bool down) {
    XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
    XFlush(d);
  }
};

namespace {

// The colour the window shows at `p` of `frame`: the layers as stacked, each
// element's fill over what lies under it, in drawing order. Text and icons
// are left out, so `p` is taken away from them.
kit::Color expected_colour(const kit::FrameRecord& frame, kit::Vec2 p) {
  float r = 0, g = 0, b = 0;
  for (const auto& layer : frame.stack) {
    std::vector<const kit::Element*> drawn = frame.in_layer(layer);
    // The layer's own background lies under its elements.
    if (const auto* background = frame.find_text(layer, kit::ElementKind::Layer)) {
      drawn.insert(drawn.begin(), background);
    }
    for (const auto* e : drawn) {
      if (!e->fill || !e->rect.contains(p) || e->kind == kit::ElementKind::Text || e->kind == kit::ElementKind::Icon) {
        continue;
      }
      const float a = e->fill->a / 255.0f;
      r = r * (1 - a) + e->fill->r * a;
      g = g * (1 - a) + e->fill->g * a;
      b = b * (1 - a) + e->fill->b * a;
    }
  }
  const auto round = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f))); };
  return {round(r), round(g), round(b), 255};
}

bool close_to(kit::Color a, kit::Color b, int tolerance = 3) {
  const auto near = [tolerance](int x, int y) { return std::abs(x - y) <= tolerance; };
  return near(a.r, b.r) && near(a.g, b.g) && near(a.b, b.b);
}

// Whether `p` is clear of every edge of `frame` (borders, rounded corners and
// the blend of a fill's rim lie within `margin` of one) and of text and icons.
bool clear_of_edges(const kit::FrameRecord& frame, kit::Vec2 p, float margin) {
  return std::ranges::none_of(frame.elements, [&](const kit::Element& e) {
    const bool near = e.rect.inset(-margin).contains(p);
    if (e.kind == kit::ElementKind::Text || e.kind == kit::ElementKind::Icon) return near;
    return near && !e.rect.inset(margin).contains(p);
  });
}

// A point of `area` that shows plainly another colour in `after` than in
// `before`: where the real window proves it has drawn what a step changed.
std::optional<kit::Vec2> changed_point(const kit::FrameRecord& before, const kit::FrameRecord& after, kit::Rect area) {
  constexpr float kMargin = 4;
  constexpr float kStep = 3;
  const kit::Rect inside = kit::Rect{0, 0, app::kWindowWidth, app::kWindowHeight}.inset(kMargin);
  for (float y = std::floor(area.y); y < area.bottom(); y += kStep) {
    for (float x = std::floor(area.x); x < area.right(); x += kStep) {
      const kit::Vec2 p{x + 0.5f, y + 0.5f};
      if (!inside.contains(p) || !clear_of_edges(before, p, kMargin) || !clear_of_edges(after, p, kMargin)) continue;
      if (!close_to(expected_colour(before, p), expected_colour(after, p), 12)) return p;
    }
  }
  return std::nullopt;
}

// Places spread over the window that show plain fills in `frame`, away from
// every edge, text and icon: where a drawn window is told from an undrawn one.
std::vector<kit::Vec2> plain_points(const kit::FrameRecord& frame) {
  constexpr float kMargin = 4;
  constexpr float kStep = 23;
  std::vector<kit::Vec2> points;
  for (float y = kMargin; y < app::kWindowHeight - kMargin; y += kStep) {
    for (float x = kMargin; x < app::kWindowWidth - kMargin; x += kStep) {
      const kit::Vec2 p{x + 0.5f, y + 0.5f};
      if (clear_of_edges(frame, p, kMargin)) points.push_back(p);
    }
  }
  return points;
}

// Where to look for the element on the real window: a point inside it near
// its left edge, half-way down (inside its border, before its icon or
// label), else around it in its layer. Points under text or icons are left
// out, since only fills are predicted.
std::optional<kit::Vec2> probe_point(const kit::FrameRecord& frame, const kit::Element& element) {
  const kit::Rect& r = element.rect;
  const kit::Element* layer = frame.find_text(element.layer, kit::ElementKind::Layer);
  const kit::Rect window{0, 0, app::kWindowWidth, app::kWindowHeight};
  const kit::Rect area = layer != nullptr ? layer->rect : window;
  const float cy = std::floor(r.y + r.h / 2);
  const float cx = std::floor(r.x + r.w / 2);
  const kit::Vec2 candidates[] = {{std::floor(r.x + std::min(3.0f, r.w / 4)), cy},
                                  {cx, std::floor(r.y + std::min(2.0f, r.h / 4))},
                                  {std::floor(r.x) - 3, cy},
                                  {std::ceil(r.right()) + 2, cy},
                                  {cx, std::floor(r.y) - 3},
                                  {cx, std::ceil(r.bottom()) + 2}};
  for (kit::Vec2 c : candidates) {
    const kit::Vec2 p{c.x + 0.5f, c.y + 0.5f};
    if (!area.contains(p) || !window.contains(p)) continue;
    const bool covered = std::ranges::any_of(frame.elements, [&](const kit::Element& e) {
      return (e.kind == kit::ElementKind::Text || e.kind == kit::ElementKind::Icon) && e.rect.inset(-1).contains(p);
    });
    if (!covered) return p;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<WindowDriver>, std::string> WindowDriver::attach(const std::string& display,
                                                                               std::chrono::milliseconds wait) {
  auto x = std::make_unique<X>();
  XSetErrorHandler(ignore_x_error);
  x->d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (x->d == nullptr) return std::unexpected(fmt::format("cannot open display {}", display));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x->d, &event, &error, &major, &minor)) {
    return std::unexpected("the display has no XTEST extension");
  }
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (auto w = x->find(DefaultRootWindow(x->d), 2)) {
      x->window = *w;
      break;
    }
    if (Clock::now() > deadline) return std::unexpected("the window of Velto did not appear");
    std::this_thread::sleep_for(100ms);
  }
  std::unique_ptr<WindowDriver> driver(new WindowDriver(std::move(x)));
  if (auto drawn = driver->drawn(deadline); !drawn) return std::unexpected(drawn.error());
  return driver;
}

WindowDriver::WindowDriver(std::unique_ptr<X> x)
    : x_(std::move(x)), twin_(platform::WindowHandle{static_cast<std::uint64_t>(x_->window)}) {
  twin_.frame();
}

WindowDriver::~WindowDriver() = default;

bool WindowDriver::shows(std::string_view id) const { return twin_.last().find(id) != nullptr; }

std::expected<void, std::string> WindowDriver::drawn(Clock::time_point deadline) {
  // A window is shown before its program has drawn into it, and on a busy
  // machine its first frame can come many seconds later: until then it
  // shows whatever lay there. Input sent meanwhile waits in the program's
  // queue, but a check would compare against nothing. A quarter of the
  // places of the first frame suffice: the program may be further on than
  // the twin (a share running, a dialog open: half of them then), while an
  // undrawn window shows none.
  const std::vector<kit::Vec2> points = plain_points(twin_.last());
  for (;;) {
    const auto image = x_->image();
    const auto alike = std::ranges::count_if(points, [&](kit::Vec2 p) {
      const auto seen = X::at(image, p);
      return seen && close_to(*seen, expected_colour(twin_.last(), p));
    });
    if (!points.empty() && 4 * static_cast<std::size_t>(alike) >= points.size()) return {};
    if (Clock::now() > deadline) {
      if (!snapshot_.empty()) x_->snapshot(snapshot_);
      return std::unexpected(
          fmt::format("the window of Velto stays undrawn ({} of {} places as drawn)", alike, points.size()));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::expected<kit::Vec2, std::string> WindowDriver::shown(std::string_view id) {
  const auto* e = twin_.last().find(id);
  if (e == nullptr) return std::unexpected(fmt::format("{} went away under the pointer", id));
  const auto point = probe_point(twin_.last(), *e);
  if (!point) return std::unexpected(fmt::format("{} has no place to check on the window", id));
  if (auto seen = shown_at(*point, id); !seen) return std::unexpected(seen.error());
  return *point;
}

std::expected<void, std::optional<kit::Color>> WindowDriver::await(kit::Vec2 point, kit::Color look,
                                                                   Clock::time_point until) {
  const auto [ox, oy] = x_->origin();
  const int x = ox + static_cast<int>(point.x), y = oy + static_cast<int>(point.y);
  auto nudge_at = Clock::now() + kNudge;
  for (;;) {
    const auto seen = x_->pixel(x, y);
    if (seen && close_to(*seen, look)) return {};
    const auto now = Clock::now();
    if (now > until) return std::unexpected(seen);
    // A frame the program owes may never come on its own (it draws on
    // input and on its own events): a fresh motion asks for one.
    if (now > nudge_at) {
      x_->nudge();
      nudge_at = now + kNudge;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::expected<void, std::string> WindowDriver::shown_at(kit::Vec2 point, std::string_view what) {
  const kit::Color want = expected_colour(twin_.last(), point);
  const auto seen = await(point, want, Clock::now() + wait_);
  if (seen) return {};
  return std::unexpected(not_shown(what, point, seen.error(), want));
}

std::optional<kit::Vec2> WindowDriver::changed_place(const kit::FrameRecord& before,
                                                     const kit::Element& element) const {
  // Under the pointer first: elsewhere the program may have moved on by
  // itself (an engine event) from what the twin shows.
  auto point = changed_point(before, twin_.last(), element.rect);
  if (!point) point = changed_point(before, twin_.last(), {0, 0, app::kWindowWidth, app::kWindowHeight});
  return point;
}

std::string WindowDriver::not_shown(std::string_view what, kit::Vec2 point, std::optional<kit::Color> seen,
                                    kit::Color want) {
  if (!snapshot_.empty()) x_->snapshot(snapshot_);
  return fmt::format("the window does not show {} (at {},{} {} instead of {})", what, point.x, point.y,
                     seen ? seen->css() : "nothing", want.css());
}

void WindowDriver::lift_away(kit::Vec2 back_to) {
  const auto [ox, oy] = x_->origin();
  x_->move(ox + app::kWindowWidth + 40, oy + app::kWindowHeight + 40);
  x_->button(false);
  x_->move(ox + static_cast<int>(back_to.x), oy + static_cast<int>(back_to.y));
}

std::expected<void, std::string> WindowDriver::press(const Press& p, Clock::time_point deadline) {
  // A press the window shows no sign of for a long while (it still shows
  // the element as before) never reached it: it is made again once the
  // window shows the pointer back over the element.
  const bool telling = !close_to(p.pressed, p.unpressed, 12);
  for (;;) {
    x_->button(true);
    const auto seen = await(p.at, p.pressed, telling ? std::min(deadline, Clock::now() + kLost) : deadline);
    if (seen) return {};
    lift_away(p.centre);
    const bool lost = telling && seen.error() && close_to(*seen.error(), p.unpressed);
    if (!lost || Clock::now() > deadline) return std::unexpected(not_shown(p.what, p.at, seen.error(), p.pressed));
    if (const auto back = await(p.at, p.unpressed, deadline); !back) {
      return std::unexpected(not_shown(p.what, p.at, back.error(), p.unpressed));
    }
  }
}

std::expected<void, std::string> WindowDriver::act(const kit::Element& element, Step step) {
  // As a person clicks: the pointer over the element until the window shows
  // it hovered, the button down until it shows it pressed, then up until it
  // shows what the click did. The window reads the pointer's place when it
  // draws, not when the button went down, so no step may start before the
  // window has drawn the one before: where a step changes nothing the twin
  // can see, that cannot be told, so each check looks for a place the step
  // changed (a menu that a press opens, a page that a click brings).
  const kit::Vec2 centre = element.rect.center();
  const std::vector<std::string> before = twin_.last().stack;
  twin_.move_to(centre);
  const auto [ox, oy] = x_->origin();
  x_->move(ox + static_cast<int>(centre.x), oy + static_cast<int>(centre.y));
  auto hovered = shown(element.id);
  if (!hovered) return std::unexpected(hovered.error());
  // A layer the hover opened (the viewers popover) is there too.
  for (const auto& layer : twin_.last().stack) {
    if (std::ranges::find(before, layer) != before.end()) continue;
    if (auto opened = shown(layer); !opened) return std::unexpected(opened.error());
  }
  if (step == Step::Hover) return {};
  const kit::FrameRecord idle = twin_.last();
  twin_.press_at(centre);
  std::optional<Press> press_look;
  std::expected<void, std::string> pressed;
  if (const auto at = changed_place(idle, element)) {
    press_look = Press{centre, *at, expected_colour(twin_.last(), *at), expected_colour(idle, *at),
                       fmt::format("{} pressed", element.id)};
    pressed = press(*press_look, Clock::now() + wait_);
  } else {
    x_->button(true);
    if (auto seen = shown(element.id); !seen) pressed = std::unexpected(seen.error());
  }
  const kit::FrameRecord held = twin_.last();
  twin_.release();
  if (!pressed) {
    // Up away from the window: a press that arrives late clicks nothing.
    if (!press_look) lift_away(centre);
    return std::unexpected(pressed.error());
  }
  x_->button(false);
  if (step == Step::ClickClosing) return {};
  const std::string what = fmt::format("what a click on {} does", element.id);
  const auto done_at = changed_place(held, element);
  if (!done_at) {
    const auto* e = twin_.last().find(element.id);
    const auto point = e != nullptr ? probe_point(twin_.last(), *e) : probe_point(held, element);
    if (!point) return {};
    return shown_at(*point, what);
  }
  // A click the window shows no sign of for a long while, showing the
  // element as before the press, is made again.
  const kit::Color after = expected_colour(twin_.last(), *done_at);
  const kit::Color unclicked = expected_colour(idle, *done_at);
  const bool telling = press_look && !close_to(after, unclicked, 12);
  const auto deadline = Clock::now() + wait_;
  for (;;) {
    const auto seen = await(*done_at, after, telling ? std::min(deadline, Clock::now() + kLost) : deadline);
    if (seen) return {};
    const bool lost = telling && seen.error() && close_to(*seen.error(), unclicked);
    if (!lost || Clock::now() > deadline) return std::unexpected(not_shown(what, *done_at, seen.error(), after));
    if (const auto again = press(*press_look, deadline); !again) {
      // The window went on meanwhile: the first click was only late.
      if (await(*done_at, after, Clock::now())) return {};
      return std::unexpected(again.error());
    }
    x_->button(false);
  }
}

std::expected<void, std::string> WindowDriver::hover(std::string_view id) {
  const auto* e = twin_.last().find(id);
  if (e == nullptr) return std::unexpected(fmt::format("the window has no {}", id));
  return act(kit::Element(*e), Step::Hover);
}

std::expected<void, std::string> WindowDriver::click(std::string_view id) {
  const auto* e = twin_.last().find(id);
  if (e == nullptr) return std::unexpected(fmt::format("the window has no {}", id));
  return act(kit::Element(*e), Step::Click);
}

std::expected<void, std::string> WindowDriver::click_closing(std::string_view id) {
  const auto* e = twin_.last().find(id);
  if (e == nullptr) return std::unexpected(fmt::format("the window has no {}", id));
  return act(kit::Element(*e), Step::ClickClosing);
}

std::expected<void, std::string> WindowDriver::choose(std::string_view id, std::string_view text) {
  const std::string menu = std::string(id) + "/menu";
  if (!twin_.last().has_layer(menu)) {
    if (auto opened = click(id); !opened) return opened;
  }
  for (const auto& e : twin_.last().elements) {
    if (e.layer == menu && e.kind == kit::ElementKind::Control && e.text == text)
      return act(kit::Element(e), Step::Click);
  }
  return std::unexpected(fmt::format("{} offers no {}", id, text));
}

void WindowDriver::snapshot(const std::string& path) { x_->snapshot(path); }

void WindowDriver::move_away() {
  twin_.move_to(std::nullopt);
  const auto [ox, oy] = x_->origin();
  x_->move(ox + app::kWindowWidth + 40, oy + app::kWindowHeight + 40);
}

}  // namespace velto::tools
