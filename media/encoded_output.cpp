/*
 * Rewrites one encoder output into the unit the encoder thread sends. For H.264, a first pass over
 * the scanned NAL units finds whether a picture is present, whether it is a key frame and which
 * SPS and PPS it carries. A second pass then rebuilds the payload. The caller's parameter_sets
 * cache is the only state kept between calls: an output with an SPS refreshes it, and a later key
 * frame that lacks one borrows it. AV1 output only ever gains a prepended sequence header.
 */
#include "media/encoded_output.hpp"

#include "media/nal.hpp"

namespace velto::media {

namespace {

constexpr std::uint8_t start_code[] = {0, 0, 0, 1};
constexpr std::uint8_t baseline_profile = 66;
constexpr std::uint8_t constraint_set1 = 0x40;
constexpr std::uint8_t filler_data = 12;

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// NAL types 2 to 4 are the H.264 data-partition slices, reported as Other, and count as picture
// data too.
bool holds_picture(const NalUnit& unit) {
  return unit.kind == NalKind::Slice || unit.kind == NalKind::Idr ||
         (unit.kind == NalKind::Other && unit.nal_type >= 2 && unit.nal_type <= 4);
}

// Filler data is matched by its raw nal_type rather than by a kind.
bool dropped(const NalUnit& unit) {
  return unit.kind == NalKind::Sei || unit.kind == NalKind::Aud || unit.nal_type == filler_data;
}

}  // namespace

void append_constrained_sps(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> sps) {
  // Byte 0 is the NAL header, byte 1 profile_idc and byte 2 the constraint flags, so 67 42 00 1F
  // becomes 67 42 40 1F; units shorter than four bytes are copied unchanged.
  if (sps.size() >= 4 && sps[1] == baseline_profile && (sps[2] & constraint_set1) == 0) {
    out.push_back(sps[0]);
    out.push_back(baseline_profile);
    out.push_back(static_cast<std::uint8_t>(sps[2] | constraint_set1));
    append(out, sps.subspan(3));
    return;
  }
  append(out, sps);
}

std::optional<EncodedUnit> rewrite_h264_output(std::span<const std::uint8_t> data, bool clean_point,
                                               std::optional<base::Bytes>& parameter_sets) {
  const auto units = scan_annexb(data);
  // Data that scans to no NAL unit yields nothing and leaves the cache untouched.
  if (units.empty()) return std::nullopt;

  bool picture = false;
  // key starts from the encoder's clean_point and is raised by any IDR slice, so either source
  // marks a key frame.
  bool key = clean_point;
  bool sps_seen = false;
  std::vector<std::uint8_t> sets;
  for (const auto& unit : units) {
    if (holds_picture(unit)) picture = true;
    if (unit.kind == NalKind::Idr) key = true;
    if (unit.kind == NalKind::Sps) {
      append(sets, start_code);
      append_constrained_sps(sets, unit.data);
      sps_seen = true;
    } else if (unit.kind == NalKind::Pps) {
      append(sets, start_code);
      append(sets, unit.data);
    }
  }

  std::span<const std::uint8_t> prefix;
  // Sets holding only a PPS do not replace the cache; that PPS then travels only inside this
  // payload.
  if (!sets.empty() && sps_seen) {
    // The output carries its own parameter sets: no prefix.
    parameter_sets = base::Bytes(std::move(sets));
    // A header-only output still refreshes the cache before yielding nothing, so the next key
    // frame gets these sets.
    if (!picture) return std::nullopt;
  } else {
    if (!picture) return std::nullopt;
    // Only key frames get the prefix, and only once an earlier output has filled the cache; a key
    // frame before any SPS goes out bare.
    if (key && parameter_sets) prefix = parameter_sets->span();
  }

  std::vector<std::uint8_t> payload;
  payload.reserve(prefix.size() + data.size() + 32);
  append(payload, prefix);
  for (const auto& unit : units) {
    if (dropped(unit)) continue;
    append(payload, start_code);
    // The SPS is constrained here as well, so the copy in the payload matches the cached one.
    if (unit.kind == NalKind::Sps) {
      append_constrained_sps(payload, unit.data);
    } else {
      append(payload, unit.data);
    }
  }
  return EncodedUnit{base::Bytes(std::move(payload)), key};
}

EncodedUnit av1_output(std::span<const std::uint8_t> data, bool clean_point,
                       std::span<const std::uint8_t> sequence_header) {
  // The header is prepended only for a clean point, only when a header is known and only when the
  // data has none of its own; otherwise the data is copied and flagged with clean_point.
  if (clean_point && !sequence_header.empty() && !av1_has_sequence_header(data)) {
    std::vector<std::uint8_t> payload;
    payload.reserve(sequence_header.size() + data.size());
    append(payload, sequence_header);
    append(payload, data);
    return EncodedUnit{base::Bytes(std::move(payload)), true};
  }
  return EncodedUnit{base::Bytes::copy_of(data), clean_point};
}

}  // namespace velto::media
