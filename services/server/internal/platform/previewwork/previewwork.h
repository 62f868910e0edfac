// Slots bound how many previews run at once: interactive requests take a foreground slot,
// work under Background(ctx) (metadata extraction, prewarming) a background slot, and
// neither pool lends to the other, so background work never delays what a user waits for.
//
//   previewwork::Slots slots(2, 1);
//   PLUVO_ASSIGN_OR_RETURN(previewwork::Release release, slots.Acquire(ctx));
//   RenderThumbnail(...);
//   release();
//
//   slots.Acquire(previewwork::Background(ctx));   // takes the background pool
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::platform::previewwork {

// Gives a slot back. Call it once after the work; further calls do nothing.
using Release = std::function<void()>;

namespace internal {
class Pool;
}

class Slots {
 public:
  // Pools of the given sizes; sizes below 1 count as 1, so Acquire can always succeed.
  Slots(int foreground, int background);

  // Waits for a free slot of the context's pool, or until ctx ends (then its error).
  // Copies of a Slots share its pools.
  [[nodiscard]] Result<Release> Acquire(const Context& ctx) const;

 private:
  std::shared_ptr<internal::Pool> foreground_;
  std::shared_ptr<internal::Pool> background_;
};

// Pools of the given sizes (see Slots).
[[nodiscard]] inline Slots NewSlots(int foreground, int background) {
  return Slots(foreground, background);
}

// Foreground slots for a machine with the given usable cores and physical memory: one per
// core, as far as the memory gives 1 GiB per slot (a large photograph decodes into a few
// hundred MiB), and never fewer than 2. Unknown figures (0 or less) count as 2 slots' worth.
[[nodiscard]] int ForegroundSlotsFor(int cores, int64_t memory_bytes);

// ForegroundSlotsFor this process: the cores it may run on and the machine's memory.
[[nodiscard]] int MachineForegroundSlots();

// A context derived from ctx that marks its work as background preview work.
[[nodiscard]] Context Background(const Context& ctx);

}  // namespace pluvo::platform::previewwork
