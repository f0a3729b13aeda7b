#include "app/live_file.hpp"

#include <span>
#include <string_view>
#include <vector>

#include "app/app_dirs.hpp"
#include "base/text.hpp"
#include "core/links.hpp"
#include "platform/credential_store.hpp"
#include "platform/files.hpp"

namespace velto::app {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The text split at LF, a CR before the LF dropped; a last piece without LF
// is a line too.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "ab\r\n\n1\n" gives "ab", "" and "1". A final newline adds no empty line, and a lone CR at the
  // very end is kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

// The fresh room is saved with no password, so the write also removes any password held in the
// credential store.
LiveRoom fallback(const LiveFileStore& store) {
  LiveRoom fresh{core::RoomCode::random(), std::nullopt, false};
  write_live_file(store, LiveFile{std::nullopt, fresh.room, false});
  return fresh;
}

}  // namespace

std::optional<std::filesystem::path> live_file_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "live.txt";
}

LiveFileStore LiveFileStore::system() { return {live_file_path(), platform::system_credential_store()}; }

void write_live_file(const LiveFileStore& store, const LiveFile& file) {
  if (store.credentials) {
    if (file.password) {
      (void)store.credentials->write(kRoomPasswordTarget, *file.password);
    } else {
      (void)store.credentials->remove(kRoomPasswordTarget);
    }
  }
  if (!store.path) return;
  auto& files = *platform::system_files();
  (void)files.create_dirs(store.path->parent_path());
  std::string content(file.room.as_str());
  content += '\n';
  if (file.consent) content += "\n1\n";
  (void)files.write_file(*store.path, bytes_of(content));
}

void write_live_file(const LiveFile& file) { write_live_file(LiveFileStore::system(), file); }

LiveRoom read_live_file(const LiveFileStore& store) {
  if (!store.path) return fallback(store);
  auto text = read_own_file(*platform::system_files(), *store.path, kLiveFileLimit, kLiveFileTarget);
  if (!text || !base::is_valid_utf8(*text)) return fallback(store);
  const auto lines = split_lines(*text);
  if (lines.empty()) return fallback(store);
  auto room = core::RoomCode::parse(base::trim_white_space(lines[0]));
  if (!room) return fallback(store);

  LiveRoom out{*room, std::nullopt, false};
  bool plain_password = false;
  if (lines.size() > 1) {
    if (auto password = core::sanitize_display_name(lines[1])) {
      out.password = std::move(password);
      plain_password = true;
    }
  }
  if (!plain_password && store.credentials) {
    // A stored password is used only when the read succeeds and actually holds a value.
    if (auto stored = store.credentials->read(kRoomPasswordTarget); stored && *stored) {
      out.password = core::sanitize_display_name(base::to_valid_utf8(**stored));
    }
  }
  if (lines.size() > 2) out.consent = base::trim_white_space(lines[2]) == "1";
  // A file of the earlier plain form: the password moves to the credential
  // store and out of the file, but only once the store holds it, so that a
  // missing store never loses it.
  if (plain_password && store.credentials && store.credentials->write(kRoomPasswordTarget, *out.password)) {
    write_live_file(store, LiveFile{out.password, out.room, out.consent});
  }
  return out;
}

LiveRoom read_live_file() { return read_live_file(LiveFileStore::system()); }

}  // namespace velto::app
