#pragma once
// The real files with planned failures, for what Linux cannot show by itself
// (a program file locked by another process, a rename across volumes): "fail
// operation X on path P the next N times". Every call is also counted.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.hpp"

namespace velto::platform::fake {

class FaultyFiles final : public Files {
 public:
  static constexpr std::size_t forever = std::numeric_limits<std::size_t>::max();

  explicit FaultyFiles(std::shared_ptr<Files> real = system_files()) : real_(std::move(real)) {}

  // The next `times` calls of `operation` (the method's name, as "remove_file")
  // whose path (either path of a rename or copy) is `path` fail with `error`.
  void fail(std::string operation, std::filesystem::path path, std::error_code error, std::size_t times = 1);
  // How often `operation` was called on `path`.
  std::size_t calls(std::string_view operation, const std::filesystem::path& path) const;

  FileResult<FileKind> kind(const std::filesystem::path& path, bool follow) override;
  FileResult<std::uintmax_t> file_size(const std::filesystem::path& path) override;
  FileResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& folder) override;
  FileResult<> remove_file(const std::filesystem::path& path) override;
  FileResult<> remove_all(const std::filesystem::path& path) override;
  FileResult<> create_dirs(const std::filesystem::path& path) override;
  FileResult<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileResult<> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileResult<std::string> read_file(const std::filesystem::path& path, std::uintmax_t limit) override;
  FileResult<> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) override;
  FileResult<std::unique_ptr<WritableFile>> open_write(const std::filesystem::path& path) override;
  FileResult<> create_symlink(const std::filesystem::path& target, const std::filesystem::path& link) override;
  FileResult<> make_executable(const std::filesystem::path& path) override;

 private:
  struct Plan {
    std::string operation;
    std::filesystem::path path;
    std::error_code error;
    std::size_t left;
  };
  struct Call {
    std::string operation;
    std::filesystem::path path;
  };
  // Records the call; the planned failure, if one is due.
  std::error_code enter(std::string_view operation, const std::filesystem::path& path,
                        const std::filesystem::path& other = {});

  std::shared_ptr<Files> real_;
  mutable std::mutex mutex_;
  std::vector<Plan> plans_;
  std::vector<Call> calls_;
};

}  // namespace velto::platform::fake
