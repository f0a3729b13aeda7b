#pragma once
// live.txt: the room code and the consent flag kept between runs; the room
// password lives in the user's credential store, never in the file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/id.hpp"

namespace velto::platform {
class CredentialStore;
}

namespace velto::app {

struct LiveFile {
  std::optional<std::string> password;  // sanitised, absent rather than empty
  core::RoomCode room;
  bool consent = false;
};

// What the reading gives back.
struct LiveRoom {
  core::RoomCode room;
  std::optional<std::string> password;
  bool consent = false;
};

// The longest live.txt that is read; a longer one is refused as unusable.
inline constexpr std::uintmax_t kLiveFileLimit = 64 * 1024;
inline constexpr std::string_view kLiveFileTarget = "velto::ui";

// The target name of the stored room password.
inline constexpr std::string_view kRoomPasswordTarget = "Velto/room-password";

// $APPDATA/Velto/live.txt; absent when there is no app data folder.
std::optional<std::filesystem::path> live_file_path();

// Where the file and the password go; system() is the user's.
struct LiveFileStore {
  std::optional<std::filesystem::path> path;
  std::shared_ptr<platform::CredentialStore> credentials;

  static LiveFileStore system();
};

// Stores or removes the password and writes the file; silent on failure.
void write_live_file(const LiveFile& file);
void write_live_file(const LiveFileStore& store, const LiveFile& file);

// Always yields a room code: a missing or unusable file gets a fresh random
// code, written at once. A password found in the file (the earlier plain
// form) moves to the credential store.
LiveRoom read_live_file();
LiveRoom read_live_file(const LiveFileStore& store);

}  // namespace velto::app
