#pragma once
// The vector loops behind the colour converters (inside media/ only). Each
// kernel converts the leading columns it can and returns how many it did;
// the caller finishes the rest one pixel at a time.

#include <cstddef>
#include <cstdint>

namespace velto::media::detail {

// Where the chroma of one row of 2 × 2 blocks goes.
struct ChromaRow {
  std::uint8_t* u;   // NV12: the interleaved row; I420: the U row
  std::uint8_t* v;   // I420: the V row
  bool interleaved;  // NV12
};

// Luma of rows r0 and r1 and the chroma of their blocks, for the first
// columns (a multiple of the kernel's width) of w.
using RowPairKernel = std::size_t (*)(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                                      std::uint8_t* y1, const ChromaRow& out, std::size_t w);
// Luma of one row.
using LumaRowKernel = std::size_t (*)(const std::uint8_t* row, std::uint8_t* y, std::size_t w);

// 16 columns at a time with SSE2, the x86-64 baseline; 0 elsewhere.
std::size_t row_pair_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                          const ChromaRow& out, std::size_t w);
std::size_t luma_row_sse2(const std::uint8_t* row, std::uint8_t* y, std::size_t w);
// 32 columns at a time with AVX2; call only where the processor has it.
std::size_t row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                          const ChromaRow& out, std::size_t w);
std::size_t luma_row_avx2(const std::uint8_t* row, std::uint8_t* y, std::size_t w);
bool cpu_has_avx2();

}  // namespace velto::media::detail
