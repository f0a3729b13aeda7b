#include "media/media_probe.hpp"

namespace velto::media {

std::string_view name(GpuVendor vendor) {
  switch (vendor) {
    case GpuVendor::Nvidia: return "NVIDIA";
    case GpuVendor::Amd: return "AMD";
    case GpuVendor::Intel: return "Intel";
    case GpuVendor::Apple: return "Apple";
    case GpuVendor::Unknown: return "unknown";
  }
  return "?";
}

}  // namespace velto::media
