/*
 * Wraps another Files so that each operation first records its call and checks the planned
 * failures under one lock. A failure that is due is returned in place of the real operation;
 * otherwise the call goes through to the wrapped Files once the lock is released. Plans and calls
 * store lexically normal paths, so "a/./b" and "a/b" match.
 */
#include "platform/fake/faulty_files.hpp"

#include <algorithm>

namespace velto::platform::fake {

namespace fs = std::filesystem;

void FaultyFiles::fail(std::string operation, fs::path path, std::error_code error, std::size_t times) {
  std::lock_guard lock(mutex_);
  plans_.push_back({std::move(operation), path.lexically_normal(), error, times});
}

// Calls that failed by plan are counted too, since enter records every call before checking plans.
std::size_t FaultyFiles::calls(std::string_view operation, const fs::path& path) const {
  std::lock_guard lock(mutex_);
  const auto p = path.lexically_normal();
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const Call& c) { return c.operation == operation && c.path == p; }));
}

std::error_code FaultyFiles::enter(std::string_view operation, const fs::path& path, const fs::path& other) {
  std::lock_guard lock(mutex_);
  const auto p = path.lexically_normal();
  const auto o = other.lexically_normal();
  calls_.push_back({std::string(operation), p});
  // The first plan in the order added that still has calls left wins. Spent plans stay in the list
  // but are skipped. With times = 2, the first two matching calls fail and the third goes through.
  for (auto& plan : plans_) {
    if (plan.left == 0 || plan.operation != operation) continue;
    // A two-path call matches on either of its paths; a one-path call passes an empty `other`,
    // which matches nothing.
    if (plan.path != p && (other.empty() || plan.path != o)) continue;
    // A plan of `forever` is never counted down, so it fails every matching call.
    if (plan.left != forever) --plan.left;
    return plan.error;
  }
  return {};
}

// Returns the planned error from the calling method, so the real operation never runs.
#define VELTO_FAULT(op, ...) \
  if (const auto ec = enter(op, __VA_ARGS__)) return std::unexpected(ec)

FileResult<FileKind> FaultyFiles::kind(const fs::path& path, bool follow) {
  VELTO_FAULT("kind", path);
  return real_->kind(path, follow);
}
FileResult<std::uintmax_t> FaultyFiles::file_size(const fs::path& path) {
  VELTO_FAULT("file_size", path);
  return real_->file_size(path);
}
FileResult<std::vector<DirEntry>> FaultyFiles::list_dir(const fs::path& folder) {
  VELTO_FAULT("list_dir", folder);
  return real_->list_dir(folder);
}
FileResult<> FaultyFiles::remove_file(const fs::path& path) {
  VELTO_FAULT("remove_file", path);
  return real_->remove_file(path);
}
FileResult<> FaultyFiles::remove_all(const fs::path& path) {
  VELTO_FAULT("remove_all", path);
  return real_->remove_all(path);
}
FileResult<> FaultyFiles::create_dirs(const fs::path& path) {
  VELTO_FAULT("create_dirs", path);
  return real_->create_dirs(path);
}
FileResult<> FaultyFiles::rename(const fs::path& from, const fs::path& to) {
  VELTO_FAULT("rename", from, to);
  return real_->rename(from, to);
}
FileResult<> FaultyFiles::copy_file(const fs::path& from, const fs::path& to) {
  VELTO_FAULT("copy_file", from, to);
  return real_->copy_file(from, to);
}
FileResult<std::string> FaultyFiles::read_file(const fs::path& path, std::uintmax_t limit) {
  VELTO_FAULT("read_file", path);
  return real_->read_file(path, limit);
}
FileResult<> FaultyFiles::write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  VELTO_FAULT("write_file", path);
  return real_->write_file(path, bytes);
}
FileResult<std::unique_ptr<WritableFile>> FaultyFiles::open_write(const fs::path& path) {
  VELTO_FAULT("open_write", path);
  return real_->open_write(path);
}
FileResult<> FaultyFiles::create_symlink(const fs::path& target, const fs::path& link) {
  // Only the link's path is matched, never the target.
  VELTO_FAULT("create_symlink", link);
  return real_->create_symlink(target, link);
}
FileResult<> FaultyFiles::make_executable(const fs::path& path) {
  VELTO_FAULT("make_executable", path);
  return real_->make_executable(path);
}

#undef VELTO_FAULT

}  // namespace velto::platform::fake
