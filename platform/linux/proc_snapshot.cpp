#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/linux/audio.hpp"

namespace velto::platform::linux_backend {

namespace {

namespace fs = std::filesystem;

WinError no_more_files() { return WinError::from_win32(win32::no_more_files, "There are no more files."); }

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Far more than a stat or comm line holds.
constexpr std::uintmax_t proc_file_limit = 64 * 1024;

// A file of a process's folder; none when the process ended meanwhile (the
// read then fails with ESRCH) or the entry is anything but a plain file.
std::optional<std::string> read_file(const fs::path& path) {
  auto text = read_regular_file(path, proc_file_limit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The parent's id from /proc/<pid>/stat: the fourth field, counted after the
// name in parentheses, which may itself hold blanks and parentheses.
std::optional<std::uint32_t> parent_of(const fs::path& dir) {
  const auto stat = read_file(dir / "stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // " S 1234 ..."
  const auto state = rest.find_first_not_of(' ');
  if (state == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(state + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  return parse_pid(rest.substr(0, rest.find(' ')));
}

// The executable's base name; the kernel's short name when the executable
// cannot be read (another user's process, a kernel thread).
std::string name_of(const fs::path& dir) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) {
    std::string path = exe.string();
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    const auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!base.empty()) return base;
  }
  std::string comm = read_file(dir / "comm").value_or("");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The name as the entry holds it: UTF-16, ill-formed bytes replaced, at
// most MAX_PATH - 1 units (a character is never split) and a zero after it.
std::array<char16_t, max_path> entry_name(std::string_view name) {
  std::u16string units;
  while (!name.empty()) {
    const auto decoded = base::decode_utf8(name);
    std::u16string one;
    append_utf16(one, decoded.code_point);
    if (units.size() + one.size() > max_path - 1) break;
    units += one;
    name.remove_prefix(decoded.length);
  }
  std::array<char16_t, max_path> out{};
  std::copy(units.begin(), units.end(), out.begin());
  return out;
}

class ProcSnapshot final : public ProcessSnapshot {
 public:
  explicit ProcSnapshot(std::vector<ProcessEntry32W> entries) : entries_(std::move(entries)) {}

  std::expected<void, WinError> first(ProcessEntry32W& entry) override {
    at_ = 0;
    return next(entry);
  }
  std::expected<void, WinError> next(ProcessEntry32W& entry) override {
    if (entry.size != processentry32w_size) {
      return std::unexpected(
          WinError::from_win32(win32::bad_length, "The program issued a command but the command length is incorrect."));
    }
    if (at_ >= entries_.size()) return std::unexpected(no_more_files());
    entry = entries_[at_++];
    return {};
  }

 private:
  std::vector<ProcessEntry32W> entries_;
  std::size_t at_ = 0;
};

class ProcSnapshots final : public ProcessSnapshots {
 public:
  explicit ProcSnapshots(fs::path root) : root_(std::move(root)) {}

  std::expected<std::unique_ptr<ProcessSnapshot>, WinError> create_toolhelp32_snapshot(std::uint32_t flags) override {
    if ((flags & th32cs_snapprocess) == 0) return std::unexpected(win32_error(win32::invalid_parameter));
    std::error_code ec;
    fs::directory_iterator it(root_, ec);
    if (ec) return std::unexpected(WinError::from_win32(win32::access_denied, "Access is denied."));
    std::vector<std::pair<std::uint32_t, fs::path>> pids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (auto pid = parse_pid(it->path().filename().string())) pids.emplace_back(*pid, it->path());
    }
    // The kernel lists /proc in pid order too; sorting makes it certain.
    std::sort(pids.begin(), pids.end());
    std::vector<ProcessEntry32W> entries;
    entries.reserve(pids.size());
    for (const auto& [pid, dir] : pids) {
      // A process that ended while the list was made is left out.
      const auto parent = parent_of(dir);
      if (!parent) continue;
      ProcessEntry32W entry;
      entry.process_id = pid;
      entry.parent_process_id = *parent;
      entry.exe_file = entry_name(name_of(dir));
      entries.push_back(entry);
    }
    return std::make_unique<ProcSnapshot>(std::move(entries));
  }

  std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

  // /proc/<pid>/stat alone: a few reads for a parent chain instead of two
  // files of every process on the machine.
  bool reads_one_process() const override { return true; }
  std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) override {
    return parent_of(root_ / std::to_string(pid));
  }

 private:
  fs::path root_;
};

}  // namespace

std::shared_ptr<ProcessSnapshots> make_proc_snapshots(std::filesystem::path proc_root) {
  return std::make_shared<ProcSnapshots>(std::move(proc_root));
}

}  // namespace velto::platform::linux_backend
