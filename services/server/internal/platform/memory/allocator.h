// The allocator's thresholds, fixed once for the whole process.
//
//   int main(int argc, char** argv) {
//     pluvo::platform::memory::ConfigureAllocator();   // before any thread starts
//     ...
#pragma once

#include <cstddef>

namespace pluvo::platform::memory {

// Blocks of this size and more get a mapping of their own, which freeing unmaps.
inline constexpr size_t kMmapThreshold = 128 * 1024;
// A heap whose free top reaches this size gives it back at once.
inline constexpr size_t kTrimThreshold = 128 * 1024;

// Sets both thresholds. Left to itself glibc raises them after each large free, up to
// 32 and 64 MiB, and every thread's heap then keeps the image buffers it ever freed.
void ConfigureAllocator();

}  // namespace pluvo::platform::memory
