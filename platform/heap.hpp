#pragma once
// The process heap as the media side uses it. A software AV1 encoder
// frees hundreds of megabytes when it ends, spread over the heap arenas of
// the library's threads; the allocator keeps such memory for reuse, and
// the encoders started later take fresh memory beside it, so that without
// these calls every encoder change adds to the process's working set.

#include <cstddef>

namespace velto::platform {

// From now on, blocks of `bytes` or more are mapped from the system on
// their own and returned when freed, and free memory at the top of the
// heap beyond `bytes` is returned at once. (The Windows heap does both by
// itself; the allocator here would raise both limits as large blocks come
// and go, and keep an encoder's freed buffers.)
void map_large_blocks_apart(std::size_t bytes);

// The size from which a block is large: the allocator's own starting value,
// which it would otherwise raise as large blocks come and go.
inline constexpr std::size_t kLargeBlock = std::size_t{128} << 10;

// Hands the heap's free pages back to the system (HeapCompact of the
// process heap). Takes up to a few hundred milliseconds with a large heap:
// only on threads that may wait, after something large was freed.
void release_free_heap();

}  // namespace velto::platform
