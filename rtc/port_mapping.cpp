/*
 * Gives the short text of a port-mapping result: the granted mapping's own label, or the miss
 * reason's text.
 */
#include "rtc/port_mapping.hpp"

namespace velto::rtc {

std::string_view map_miss_text(MapMiss miss) {
  switch (miss) {
    case MapMiss::Off: return "off";
    case MapMiss::NoLan: return "nolan";
    case MapMiss::Miss: break;
  }
  // Miss, and any value outside the enum, ends here.
  return "miss";
}

std::string_view map_result_label(const PortMapResult& result) {
  return result ? result->label : map_miss_text(result.error());
}

}  // namespace velto::rtc
