#pragma once
// Loading a library at run time by file name and looking up its exports
// (LoadLibraryW and GetProcAddress), and what the search needs to know of
// the file system and of the program's own file.
//
// Contract (as on Windows, with the search made safe):
// - A loaded module is never unloaded: its export addresses stay valid for
//   the life of the process.
// - A file text that holds a slash (or a backslash) is a path and is loaded
//   from there. A bare file name is sought only in the system's own library
//   folders (on Linux the dynamic loader's path; on Windows the system
//   folder), never in the current folder or the program's folder.
// - Calls may come from any thread.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.hpp"

namespace velto::platform {

// HMODULE.
struct LibraryHandle {
  std::uint64_t value = 0;
  friend auto operator<=>(const LibraryHandle&, const LibraryHandle&) = default;
};

// What a path names once symbolic links are followed.
enum class FileKind : std::uint8_t { Missing, Regular, Directory, Other };

// ERROR_MOD_NOT_FOUND, which a library that cannot be loaded answers.
inline constexpr std::uint32_t error_mod_not_found = 126;

class Libraries {
 public:
  virtual ~Libraries() = default;

  // The full path of the running program's own file; none when the system cannot tell.
  virtual std::optional<std::filesystem::path> executable_path() = 0;
  // What `path` names, following symbolic links; Missing when it cannot be read.
  virtual FileKind file_kind(const std::filesystem::path& path) = 0;
  // The file names under which a library called `stem` with the binary
  // interface of major version `major` is installed on this system, in the
  // order to try ("libSvtAv1Enc.so.1" here for "SvtAv1Enc", 1).
  virtual std::vector<std::string> library_file_names(std::string_view stem, unsigned major) = 0;
  // LoadLibraryW of `file` (a path, or a bare name as above).
  virtual std::expected<LibraryHandle, WinError> load_library(const std::string& file) = 0;
  // GetProcAddress: the export's address, null when the library has none of that name.
  virtual void* get_proc_address(LibraryHandle library, const char* name) = 0;
};

}  // namespace velto::platform
