#pragma once
// Summaries of a benchmark's samples.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velto::bench {

// The nearest-rank percentile `p` (0 to 1) of `v`; NaN when there is none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace velto::bench
