#include "media/pace.hpp"

#include <system_error>
#include <thread>

namespace velto::media {

std::expected<void, std::string> FramePacer::spawn(FramePacer pacer) {
  try {
    std::thread([pacer = std::move(pacer)]() mutable { std::move(pacer).run(); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace velto::media
