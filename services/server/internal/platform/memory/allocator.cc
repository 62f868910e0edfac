#include "services/server/internal/platform/memory/allocator.h"

#include <malloc.h>

namespace pluvo::platform::memory {

void ConfigureAllocator() {
  // Setting a threshold also ends glibc's raising of both.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
  mallopt(M_ARENA_MAX, kMaxArenas);
}

}  // namespace pluvo::platform::memory
