#include "media/pace.hpp"

#include <system_error>
#include <thread>

namespace velto::media {

std::expected<void, base::Error> FramePacer::spawn(FramePacer pacer) {
  try {
    std::thread([pacer = std::move(pacer)]() mutable { std::move(pacer).run(); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(base::Error(std::string(e.what())));
  }
  return {};
}

}  // namespace velto::media
