/*
 * Implements the Annex B scan and the readers built on it. nal_summary, with_parameter_sets and
 * first_sps_rbsp all run scan_annexb and act on the kinds it reports, while
 * av1_has_sequence_header walks AV1 OBU headers on its own. Units are views into the caller's
 * buffer and live only as long as it does.
 */
#include "media/nal.hpp"

#include <fmt/format.h>

namespace velto::media {

NalKind nal_kind(std::uint8_t nal_type) {
  switch (nal_type) {
    case 0: return NalKind::Unspecified;
    case 1: return NalKind::Slice;
    case 5: return NalKind::Idr;
    case 6: return NalKind::Sei;
    case 7: return NalKind::Sps;
    case 8: return NalKind::Pps;
    case 9: return NalKind::Aud;
    default: return NalKind::Other;
  }
}

std::vector<NalUnit> scan_annexb(std::span<const std::uint8_t> b) {
  std::vector<NalUnit> units;
  const std::size_t n = b.size();
  std::size_t p = 0;
  for (;;) {
    // With fewer than four bytes left, no start code followed by a byte can begin here; for
    // example, n=5 and p=2 ends the scan.
    if (p + 3 >= n) return units;
    std::size_t s = 0;
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) {
      s = p + 3;
    } else if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1 && p + 4 < n) {
      s = p + 4;
    } else {
      ++p;
      continue;
    }
    // The unit runs to the next start code or to the end. The search stops
    // four bytes short of the end, so a start code there counts as payload.
    std::size_t end = n;
    if (s + 3 < n) {
      for (std::size_t q = s;; ++q) {
        // The q+4<n test makes the four-byte form count only with a byte after it. Reading b[q+3]
        // is safe because the loop breaks as soon as q+4 reaches n.
        if (b[q] == 0 && b[q + 1] == 0 && (b[q + 2] == 1 || (q + 4 < n && b[q + 2] == 0 && b[q + 3] == 1))) {
          end = q;
          break;
        }
        if (q + 4 >= n) break;
      }
    }
    if (end > s) {
      // The low five bits of the header byte are nal_unit_type; for example, 0x67 & 0x1F = 7, an
      // SPS.
      const auto type = static_cast<std::uint8_t>(b[s] & 0x1F);
      units.push_back(NalUnit{b.subspan(s, end - s), nal_kind(type), type});
      p = end;
    } else {
      p = s;  // a start code right after a start code
    }
  }
}

std::string nal_summary(std::span<const std::uint8_t> buffer) {
  std::uint32_t sps = 0, pps = 0, sei = 0, idr = 0, slc = 0, oth = 0;
  for (const auto& unit : scan_annexb(buffer)) {
    switch (unit.kind) {
      case NalKind::Sps: ++sps; break;
      case NalKind::Pps: ++pps; break;
      case NalKind::Sei: ++sei; break;
      case NalKind::Idr: ++idr; break;
      case NalKind::Slice: ++slc; break;
      case NalKind::Unspecified:
      case NalKind::Other: ++oth; break;
      case NalKind::Aud: break;
    }
  }
  return fmt::format("sps={} pps={} sei={} idr={} slc={} oth={}", sps, pps, sei, idr, slc, oth);
}

base::Bytes with_parameter_sets(base::Bytes payload, bool keyframe, std::optional<base::Bytes>& cache) {
  // A non-key frame passes untouched once a cache exists; until then every frame is scanned, so
  // the first SPS seen is captured.
  if (!keyframe && cache) return payload;
  const auto units = scan_annexb(payload.span());
  bool has_sps = false;
  for (const auto& unit : units) has_sps = has_sps || unit.kind == NalKind::Sps;
  if (has_sps) {
    std::vector<std::uint8_t> sets;
    for (const auto& unit : units) {
      if (unit.kind != NalKind::Sps && unit.kind != NalKind::Pps) continue;
      sets.insert(sets.end(), {0, 0, 0, 1});
      sets.insert(sets.end(), unit.data.begin(), unit.data.end());
    }
    // The cache becomes all the SPS and PPS units of this payload, in order, each given a
    // four-byte start code whatever start code it had.
    if (!sets.empty()) cache = base::Bytes(std::move(sets));
    return payload;
  }
  // A key frame without an SPS gets the cached sets in front of it in a new buffer; with no cache
  // yet, it goes out bare.
  if (keyframe && cache) {
    std::vector<std::uint8_t> joined;
    joined.reserve(cache->size() + payload.size());
    joined.insert(joined.end(), cache->span().begin(), cache->span().end());
    joined.insert(joined.end(), payload.span().begin(), payload.span().end());
    return base::Bytes(std::move(joined));
  }
  return payload;
}

std::optional<std::array<std::uint8_t, 3>> first_sps_rbsp(std::span<const std::uint8_t> buffer) {
  for (const auto& unit : scan_annexb(buffer)) {
    if (unit.kind != NalKind::Sps) continue;
    if (unit.data.size() <= 1) return std::nullopt;
    // Only the first three bytes of the payload are wanted.
    const auto rest = unit.data.subspan(1);
    const std::size_t m = rest.size();
    std::array<std::uint8_t, 3> out{};
    std::size_t have = 0;
    for (std::size_t i = 0; i < m && have < 3;) {
      // 00 00 03 is emulation prevention: the two zeros are kept and the 03 is dropped. For
      // example, 42 00 00 03 1E yields 42 00 00.
      if (i + 2 < m && rest[i] == 0 && rest[i + 1] == 0 && rest[i + 2] == 3) {
        out[have++] = 0;
        if (have < 3) out[have++] = 0;
        i += 3;
      } else {
        out[have++] = rest[i];
        i += 1;
      }
    }
    if (have < 3) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

bool av1_has_sequence_header(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n == 0) return false;
  std::size_t p = 0;
  for (;;) {
    const std::uint8_t h = b[p];
    std::size_t next = p + 1;
    if ((h & 0x04) != 0) {  // obu_extension_flag
      if (p + 1 >= n) return false;
      next = p + 2;
    }
    // Bits 6 to 3 of the header are obu_type, and type 1 is the sequence header.
    if ((h & 0x78) == 0x08) return true;  // OBU_SEQUENCE_HEADER
    if ((h & 0x02) == 0) return false;    // no obu_size: the next OBU cannot be found
    std::uint64_t size = 0;
    for (int i = 0;; ++i) {
      if (next >= n) return false;
      const std::uint8_t byte = b[next++];
      // obu_size is leb128, seven bits per byte with the low group first, at most five bytes; for
      // example, 0x85 0x01 gives 5 + 128 = 133.
      size |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) break;
      if (i == 4) return false;
    }
    if (size >= n - next) return false;  // the next OBU would start at or past the end
    p = next + static_cast<std::size_t>(size);
  }
}

}  // namespace velto::media
