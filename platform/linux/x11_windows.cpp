// Top-level windows of an X display. With a window manager they are the
// clients it lists (_NET_CLIENT_LIST, EWMH), without one the children of
// the root window, topmost first. A window's handle is its XID. Minimised
// windows are those in the iconic state; tool windows are override-redirect
// windows, windows of a type other than normal or dialog, and windows kept
// off the task bar. The process is the one of _NET_WM_PID, else the one the
// X-Resource extension names for the window's client.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <vector>

#include "platform/linux/x11.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/utf16.hpp"

namespace velto::platform::linux_backend {

namespace {

// A property of one window, freed with it.
class Property {
 public:
  // Reads at most 1 << 16 items from offset 0. On a failed read or a type mismatch the object
  // holds nothing: present() is false and both accessors return empty.
  Property(::Display* d, ::Window w, Atom name, Atom type) {
    Atom actual = 0;
    int format_ = 0;
    unsigned long after = 0;
    // A property of another type comes back without its items.
    if (XGetWindowProperty(d, w, name, 0, 1 << 16, False, type, &actual, &format_, &count_, &after, &data_) !=
            Success ||
        actual != type) {
      if (data_ != nullptr) XFree(data_);
      data_ = nullptr;
      count_ = 0;
    }
    format = format_;
  }
  ~Property() {
    if (data_ != nullptr) XFree(data_);
  }
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  // 32-bit items come as longs.
  std::vector<unsigned long> longs() const {
    if (data_ == nullptr || format != 32) return {};
    const auto* p = reinterpret_cast<const unsigned long*>(data_);
    // count_ counts items, not bytes, so each item becomes one long.
    return {p, p + count_};
  }
  std::string_view bytes() const {
    if (data_ == nullptr || format != 8) return {};
    // For 8-bit items count_ is the byte count.
    return {reinterpret_cast<const char*>(data_), count_};
  }
  bool present() const { return data_ != nullptr; }

 private:
  unsigned char* data_ = nullptr;
  unsigned long count_ = 0;
  int format = 0;
};

// Indexes both atom_names and the cached atom array, so the order of the two lists must match and
// AtomCount must stay last.
enum AtomName : std::size_t {
  NetClientList,
  NetWmName,
  Utf8String,
  NetWmPid,
  WmState,
  NetWmState,
  NetWmStateHidden,
  NetWmStateSkipTaskbar,
  NetWmWindowType,
  NetWmWindowTypeNormal,
  NetWmWindowTypeDialog,
  AtomCount,
};

constexpr std::array<const char*, AtomCount> atom_names{
    "_NET_CLIENT_LIST",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
    "WM_STATE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
};

constexpr unsigned long iconic_state = 3;  // IconicState of WM_STATE

class X11TopWindows final : public TopWindows {
 public:
  explicit X11TopWindows(std::shared_ptr<X11Display> x) : x_(std::move(x)) {}

  // Returns false only when the tree query, an X error or a connection I/O error fails the
  // gathering step. A callback that stops early still gives true.
  bool enum_windows(const std::function<bool(WindowHandle)>& proc) override {
    std::vector<WindowHandle> windows;
    {
      std::lock_guard lock(x_->mutex());
      ::Display* d = x_->get();
      X11ErrorTrap trap(d);
      const Property clients(d, x_->root(), atom(NetClientList), XA_WINDOW);
      if (clients.present()) {
        for (const auto w : clients.longs()) windows.push_back(WindowHandle{w});
      } else {
        ::Window root = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        // This early return releases the trap and the lock through their destructors.
        if (XQueryTree(d, x_->root(), &root, &parent, &children, &count) == 0) return false;
        // The server lists them bottom first.
        for (unsigned i = count; i > 0; --i) windows.push_back(WindowHandle{children[i - 1]});
        if (children != nullptr) XFree(children);
      }
      // Any X error during the reads discards the whole list instead of handing out a partial one.
      if (trap.caught() || x_->io_error()) return false;
    }
    // The callback runs without the connection's lock: it calls back in.
    for (const auto w : windows) {
      if (!proc(w)) break;
    }
    return true;
  }

  // Minimised windows count as visible even though they are not viewable. A window whose
  // attributes cannot be read counts as hidden.
  bool is_window_visible(WindowHandle window) override {
    std::lock_guard lock(x_->mutex());
    auto attributes = x11_window_attributes(*x_, xid(window));
    if (!attributes) return false;
    return attributes->map_state == IsViewable || iconic(window);
  }

  bool is_iconic(WindowHandle window) override {
    std::lock_guard lock(x_->mutex());
    return iconic(window);
  }

  std::uint32_t get_window_long(WindowHandle window, std::int32_t index) override {
    // Only the extended style is answered; every other index gives 0.
    if (index != gwl_exstyle) return 0;
    std::lock_guard lock(x_->mutex());
    auto attributes = x11_window_attributes(*x_, xid(window));
    if (!attributes) return 0;
    ::Display* d = x_->get();
    X11ErrorTrap trap(d);
    bool tool = attributes->override_redirect != 0;
    const Property types(d, xid(window), atom(NetWmWindowType), XA_ATOM);
    if (const auto list = types.longs(); !list.empty()) {
      // Only the first listed type decides. A first type of utility marks the window as a tool; a
      // window without the property keeps only the override-redirect answer.
      tool = tool || (list.front() != atom(NetWmWindowTypeNormal) && list.front() != atom(NetWmWindowTypeDialog));
    }
    const Property states(d, xid(window), atom(NetWmState), XA_ATOM);
    for (const auto s : states.longs()) tool = tool || s == atom(NetWmStateSkipTaskbar);
    // The error is dropped on purpose: a window that vanished leaves its properties empty, and the
    // answer stays whatever was found.
    trap.caught();
    return tool ? ws_ex_toolwindow : 0;
  }

  WindowThreadProcess get_window_thread_process_id(WindowHandle window) override {
    std::lock_guard lock(x_->mutex());
    if (!x11_window_attributes(*x_, xid(window))) return {};
    ::Display* d = x_->get();
    X11ErrorTrap trap(d);
    std::uint32_t pid = 0;
    const Property property(d, xid(window), atom(NetWmPid), XA_CARDINAL);
    if (const auto values = property.longs(); !values.empty()) pid = static_cast<std::uint32_t>(values.front());
    int event_base = 0, error_base = 0;
    // X-Resource is asked only when _NET_WM_PID is missing or zero.
    if (pid == 0 && XResQueryExtension(d, &event_base, &error_base)) {
      XResClientIdSpec spec{xid(window), XRES_CLIENT_ID_PID_MASK};
      long count = 0;
      XResClientIdValue* values = nullptr;
      if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
        for (long i = 0; i < count; ++i) {
          const pid_t p = XResGetClientPid(&values[i]);
          // When several ids come back, the last positive one wins.
          if (p > 0) pid = static_cast<std::uint32_t>(p);
        }
        XResClientIdsDestroy(count, values);
      }
    }
    trap.caught();
    // No thread ids here: the process stands in for the thread.
    return WindowThreadProcess{pid, pid};
  }

  std::u16string get_window_text(WindowHandle window, std::size_t buffer_units) override {
    // A zero-unit buffer has no room even for the terminator. Truncating to buffer_units - 1 keeps
    // room for it: with 4 units, "Hello" becomes "Hel".
    if (buffer_units == 0) return {};
    std::lock_guard lock(x_->mutex());
    ::Display* d = x_->get();
    X11ErrorTrap trap(d);
    std::string title;
    const Property name(d, xid(window), atom(NetWmName), atom(Utf8String));
    if (name.present()) {
      title = name.bytes();
    } else {
      XTextProperty text{};
      if (XGetWMName(d, xid(window), &text) != 0 && text.value != nullptr) {
        char** list = nullptr;
        int count = 0;
        // A positive result counts characters that could not be converted, so partial conversions
        // are still used.
        if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && list != nullptr) {
          if (count > 0) title = list[0];
          XFreeStringList(list);
        }
        XFree(text.value);
      }
    }
    trap.caught();
    auto out = to_utf16(title);
    if (out.size() > buffer_units - 1) out.resize(buffer_units - 1);
    return out;
  }

  std::expected<Rect, WinError> get_window_rect(WindowHandle window) override {
    std::lock_guard lock(x_->mutex());
    return x11_window_rect(*x_, xid(window));
  }

  // Gives none when either the window's rectangle or the monitor list cannot be read. Otherwise
  // monitor_from_rect picks a monitor by the window's rectangle, using the fallback when needed.
  std::optional<MonitorHandle> monitor_from_window(WindowHandle window, MonitorDefault fallback) override {
    std::lock_guard lock(x_->mutex());
    const auto rect = x11_window_rect(*x_, xid(window));
    if (!rect) return std::nullopt;
    const auto monitors = x11_monitor_list(*x_);
    if (!monitors) return std::nullopt;
    std::vector<MonitorArea> areas;
    for (const auto& m : *monitors) areas.push_back(MonitorArea{m.handle, m.rect, m.primary});
    return monitor_from_rect(*rect, areas, fallback);
  }

  std::uint32_t get_current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

 private:
  static ::Window xid(WindowHandle w) { return static_cast<::Window>(w.value); }

  // Interns every name in one round trip on first use and keeps the result for the object's life.
  // With only-if-exists False, missing atoms are created. Callers hold the connection's lock.
  Atom atom(AtomName name) {
    if (!atoms_) {
      std::array<Atom, AtomCount> atoms{};
      XInternAtoms(x_->get(), const_cast<char**>(atom_names.data()), AtomCount, False, atoms.data());
      atoms_ = atoms;
    }
    return (*atoms_)[name];
  }

  // True when WM_STATE says iconic or _NET_WM_STATE contains hidden. Needs the connection's lock,
  // which both callers take.
  bool iconic(WindowHandle window) {
    ::Display* d = x_->get();
    X11ErrorTrap trap(d);
    bool out = false;
    const Property state(d, xid(window), atom(WmState), atom(WmState));
    if (const auto values = state.longs(); !values.empty()) out = values.front() == iconic_state;
    const Property net(d, xid(window), atom(NetWmState), XA_ATOM);
    for (const auto s : net.longs()) out = out || s == atom(NetWmStateHidden);
    trap.caught();
    return out;
  }

  std::shared_ptr<X11Display> x_;
  std::optional<std::array<Atom, AtomCount>> atoms_;
};

}  // namespace

// Each object keeps the display alive through the shared pointer and interns its own atom cache.
std::shared_ptr<TopWindows> make_x11_top_windows(std::shared_ptr<X11Display> display) {
  return std::make_shared<X11TopWindows>(std::move(display));
}

}  // namespace velto::platform::linux_backend
