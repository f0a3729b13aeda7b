#include "platform/entry_exists.hpp"

#include <sys/stat.h>

#include <string>

namespace velto::platform {

namespace {

bool has_drive_letter(std::string_view path) {
  if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return false;
  const char drive = path[0];
  return (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
}

}  // namespace

bool entry_exists(std::string_view path) {
  // Read as a local path, "C:\Windows\..." would name a file in the current folder.
  if (path.empty() || has_drive_letter(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace velto::platform
