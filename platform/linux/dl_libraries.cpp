#include "platform/linux/dl_libraries.hpp"

#include "platform/child_process.hpp"
#include "platform/process.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <mutex>

namespace velto::platform::linux_backend {

namespace {

class DlLibraries final : public Libraries {
 public:
  std::optional<std::filesystem::path> executable_path() override {
    auto path = platform::system_process()->exe_path();
    if (!path || path->empty()) return std::nullopt;
    return *path;
  }

  FileKind file_kind(const std::filesystem::path& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileKind::Missing;
    if (S_ISREG(info.st_mode)) return FileKind::Regular;
    if (S_ISDIR(info.st_mode)) return FileKind::Directory;
    return FileKind::Other;
  }

  // Shared objects carry their binary interface's major version in the
  // soname; the loader's own search finds it by that name.
  std::vector<std::string> library_file_names(std::string_view stem, unsigned major) override {
    return {fmt::format("lib{}.so.{}", stem, major)};
  }

  // A bare name goes to the dynamic loader's search (LD_LIBRARY_PATH, the
  // loader's cache, the system folders), which never looks in the current
  // folder unless the user's own environment says so.
  std::expected<LibraryHandle, WinError> load_library(const std::string& file) override {
    // dlerror() is per thread, but two loads on one thread must not mix
    // their messages either.
    std::lock_guard lock(mutex_);
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = ::dlerror();
      return std::unexpected(WinError::from_win32(error_mod_not_found, why != nullptr ? why : "dlopen failed"));
    }
    return LibraryHandle{reinterpret_cast<std::uintptr_t>(module)};
  }

  void* get_proc_address(LibraryHandle library, const char* name) override {
    if (library.value == 0) return nullptr;
    return ::dlsym(reinterpret_cast<void*>(static_cast<std::uintptr_t>(library.value)), name);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Libraries> make_dl_libraries() { return std::make_shared<DlLibraries>(); }

}  // namespace velto::platform::linux_backend
