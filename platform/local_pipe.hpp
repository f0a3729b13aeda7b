#pragma once
// A local pipe to another program of the user, by name ("discord-ipc-0"):
// a named pipe on Windows, a Unix socket in $XDG_RUNTIME_DIR (else the
// temporary folder) on Linux. Reads and writes block.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

namespace velto::platform {

class Pipe {
 public:
  virtual ~Pipe() = default;
  // At least one byte, or 0 once the other end has closed.
  virtual std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> out) = 0;
  // Some of `bytes` (at least one on success).
  virtual std::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> bytes) = 0;
};

class LocalPipes {
 public:
  virtual ~LocalPipes() = default;
  // Opens an existing pipe for reading and writing.
  virtual std::expected<std::unique_ptr<Pipe>, std::error_code> open(std::string_view name) = 0;
};

std::shared_ptr<LocalPipes> system_local_pipes();

}  // namespace velto::platform
