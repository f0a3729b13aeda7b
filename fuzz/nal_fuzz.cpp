// The bitstream readers on arbitrary bytes: none may read outside its
// buffer, and the units of a scan lie in order inside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "media/nal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto units = velto::media::scan_annexb(input);
  const std::uint8_t* last = data;
  for (const auto& unit : units) {
    if (unit.data.empty() || unit.data.data() < last || unit.data.data() + unit.data.size() > data + size) std::abort();
    last = unit.data.data() + unit.data.size();
  }
  velto::media::nal_summary(input);
  velto::media::first_sps_rbsp(input);
  velto::media::av1_has_sequence_header(input);
  // The first byte picks the key-frame flag; the rest passes twice through one cache.
  std::optional<velto::base::Bytes> cache;
  const bool keyframe = size > 0 && (data[0] & 1) != 0;
  const velto::base::Bytes payload = velto::base::Bytes::copy_of(input);
  velto::media::with_parameter_sets(payload, keyframe, cache);
  const auto out = velto::media::with_parameter_sets(payload, true, cache);
  if (out.size() < payload.size()) std::abort();
  return 0;
}
