#pragma once
// Anonymous pipes (CreatePipe) and the owned ends the program holds of them:
// a byte stream from one thread or process to another. Closing one end is
// what the other side sees: the reader gets the end of the stream, the
// writer a broken pipe.
//
// Contract:
// - An end is used by one thread at a time; the two ends of one pipe may be
//   used from different threads (or processes) at once.
// - Every read and write blocks until it can make progress. Interrupted
//   calls are retried inside.
// - Writing to a pipe whose reader is gone fails with
//   std::errc::broken_pipe; it never ends the process with a signal.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace velto::platform {

class PipeEnd {
 public:
  PipeEnd() = default;
  // Takes ownership of an open descriptor.
  explicit PipeEnd(int fd) noexcept : fd_(fd) {}
  PipeEnd(PipeEnd&& other) noexcept : fd_(other.release()) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  bool is_open() const { return fd_ >= 0; }
  explicit operator bool() const { return is_open(); }

  // Waits for data and reads what there is, at most buffer.size() bytes;
  // 0 at the end of the stream (the writer closed its end).
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer);
  // Reads until `buffer` is full or the stream ends; the number of bytes read.
  std::expected<std::size_t, std::error_code> read_full(std::span<std::uint8_t> buffer);
  // Writes every byte, waiting while the pipe is full.
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);

  void close();
  int native_handle() const { return fd_; }
  // Gives up ownership: the descriptor, or -1.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  PipeEnd read;
  PipeEnd write;
};

// A new pipe with the system's default buffer; neither end is inherited by
// child programs.
std::expected<Pipe, std::error_code> create_pipe();

// Makes a write into a pipe nobody reads an error value instead of a signal
// that ends the process. Process-wide and idempotent; create_pipe and the
// child-program start call it.
void ignore_broken_pipe_signal();

}  // namespace velto::platform
