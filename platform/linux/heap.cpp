#include "platform/heap.hpp"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace velto::platform {

void map_large_blocks_apart(std::size_t bytes) {
  const int limit = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  // Either setting also ends the allocator's own raising of both.
  ::mallopt(M_MMAP_THRESHOLD, limit);
  ::mallopt(M_TRIM_THRESHOLD, limit);
}

// Every arena's free pages, not only those at the top of the main heap.
void release_free_heap() { ::malloc_trim(0); }

}  // namespace velto::platform
