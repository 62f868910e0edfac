// UploadSlots: the process-wide bound on uploads running at once. Every account copy of
// the library shares one; a caller past the bound waits until a slot is free or its
// context ends.
//
//   PLUVO_ASSIGN_OR_RETURN(UploadSlots::Held slot, slots->Acquire(ctx));
//   ...                                   // the slot is given back when `slot` goes
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::service::assetcatalog {

class UploadSlots {
 public:
  // A taken slot, given back on destruction.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Held& operator=(Held&& other) noexcept;
    ~Held() { Release(); }
    void Release();

   private:
    friend class UploadSlots;
    explicit Held(UploadSlots* slots) : slots_(slots) {}
    UploadSlots* slots_ = nullptr;
  };

  explicit UploadSlots(int capacity) : free_(capacity) {}

  // Waits for a free slot; the context's error when it ends first.
  [[nodiscard]] Result<Held> Acquire(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace pluvo::service::assetcatalog
