#include "media/winenc_capture.hpp"

namespace velto::media {

CapturerStart no_duplication(const CaptureTarget& target, std::uint32_t, std::uint32_t, std::uint32_t) {
  if (target.is_test_pattern()) return CapturerStart{nullptr, "testsrc"};
  return CapturerStart{nullptr, "err:desktop duplication is not available"};
}

}  // namespace velto::media
