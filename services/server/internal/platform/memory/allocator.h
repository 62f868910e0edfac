// The allocator's thresholds, fixed once for the whole process.
//
//   int main(int argc, char** argv) {
//     pluvo::platform::memory::ConfigureAllocator();   // before any thread starts
//     ...
#pragma once

#include <cstddef>

namespace pluvo::platform::memory {

// Blocks of this size and more get a mapping of their own, which freeing unmaps. The
// buffers of a document write (a few hundred KiB each, a dozen per request) stay below it:
// each mapping of their own was faulted in page by page on every request.
inline constexpr size_t kMmapThreshold = 1024 * 1024;
// A heap whose free top reaches this size gives it back at once. Below it the top stays
// for the next request: a document write frees a dozen buffers of a few hundred KiB at the
// top, and a heap that gave them back faulted them in again page by page on the next write.
// The trim at rest (FreedMemoryReturn) does not shrink the top of a thread's heap, so this
// is also what each of them may keep when idle: 8 MiB kept about 26 MiB more in an idle
// server, 2 MiB spares most of the faults and kept about 2 MiB more.
inline constexpr size_t kTrimThreshold = 2 * 1024 * 1024;

// Heaps threads share at most. glibc otherwise makes up to eight per core as threads
// contend, and each keeps a few hundred KiB resident after a trim: image decoding on many
// threads left 120 heaps holding about 35 MiB in an idle server.
inline constexpr int kMaxArenas = 8;

// Sets both thresholds and the number of heaps. Left to itself glibc raises the thresholds
// after each large free, up to 32 and 64 MiB, and every thread's heap then keeps the image
// buffers it ever freed.
void ConfigureAllocator();

}  // namespace pluvo::platform::memory
