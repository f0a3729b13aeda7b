#pragma once
// Snapshots of the running processes in the shape of Tool Help
// (CreateToolhelp32Snapshot, Process32FirstW, Process32NextW): each entry
// carries the executable's file name as UTF-16, the process id and the
// parent's id, in the order the system lists the processes.
//
// Contract (as on Windows):
// - A snapshot is taken whole when it is created; walking it sees no later
//   change. It is used by one thread at a time.
// - Walking past the last entry fails with ERROR_NO_MORE_FILES.
// - An entry whose size field is not that of PROCESSENTRY32W is refused
//   with ERROR_BAD_LENGTH.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "platform/win_error.hpp"

namespace velto::platform {

inline constexpr std::uint32_t th32cs_snapprocess = 0x2;
inline constexpr std::uint32_t processentry32w_size = 568;
inline constexpr std::size_t max_path = 260;

namespace win32 {
inline constexpr std::uint32_t no_more_files = 18;
inline constexpr std::uint32_t bad_length = 24;
inline constexpr std::uint32_t access_denied = 5;
}  // namespace win32

// PROCESSENTRY32W, the fields this program reads.
struct ProcessEntry32W {
  std::uint32_t size = processentry32w_size;
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
  // The executable's file name, ended by a zero unit when shorter than the array.
  std::array<char16_t, max_path> exe_file{};
};

class ProcessSnapshot {
 public:
  virtual ~ProcessSnapshot() = default;
  // Process32FirstW and Process32NextW: fill `entry` with the first or the next process.
  virtual std::expected<void, WinError> first(ProcessEntry32W& entry) = 0;
  virtual std::expected<void, WinError> next(ProcessEntry32W& entry) = 0;
};

class ProcessSnapshots {
 public:
  virtual ~ProcessSnapshots() = default;
  // CreateToolhelp32Snapshot with `flags` (TH32CS_SNAPPROCESS) for all processes.
  virtual std::expected<std::unique_ptr<ProcessSnapshot>, WinError> create_toolhelp32_snapshot(std::uint32_t flags) = 0;
  // GetCurrentProcessId.
  virtual std::uint32_t current_process_id() = 0;
  // Whether parent_process_id reads one process alone. Tool Help has no such
  // read: its callers take a snapshot, which lists every process.
  virtual bool reads_one_process() const { return false; }
  // The parent's id of `pid`, read for that process alone; absent when it is
  // gone (or when reads_one_process is false).
  virtual std::optional<std::uint32_t> parent_process_id(std::uint32_t /*pid*/) { return std::nullopt; }
};

}  // namespace velto::platform
