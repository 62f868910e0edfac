// UploadSlots: the process-wide bound on the bytes of uploads being stored at once. Every
// account copy of the library shares one. An upload takes room for its size (all of it
// when larger) only while its bytes go into storage, after it has received them; past the
// bound it waits in turn until room is free or its context ends, giving its place among the
// server's workers to others meanwhile.
//
//   PLUVO_ASSIGN_OR_RETURN(UploadSlots::Held slot, slots->Acquire(ctx, spool.size()));
//   ...                                   // the room is given back when `slot` goes
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::service::assetcatalog {

class UploadSlots {
 public:
  // Taken room, given back on destruction.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : slots_(other.slots_), bytes_(other.bytes_) {
      other.slots_ = nullptr;
    }
    Held& operator=(Held&& other) noexcept;
    ~Held() { Release(); }
    void Release();

   private:
    friend class UploadSlots;
    Held(UploadSlots* slots, int64_t bytes) : slots_(slots), bytes_(bytes) {}
    UploadSlots* slots_ = nullptr;
    int64_t bytes_ = 0;
  };

  explicit UploadSlots(int64_t capacity_bytes) : free_(capacity_bytes), capacity_(capacity_bytes) {}

  // Waits until bytes fit (an empty upload counts one byte) and every earlier waiter has
  // been served; the context's error when it ends first.
  [[nodiscard]] Result<Held> Acquire(const Context& ctx, int64_t bytes);

  int64_t capacity() const { return capacity_; }
  // Uploads waiting for room now.
  size_t Waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
  const int64_t capacity_;
  // Tickets of the waiters, first come first; a large upload is not passed over for ever
  // by small ones that fit.
  std::deque<uint64_t> waiting_;
  uint64_t next_ticket_ = 0;
};

}  // namespace pluvo::service::assetcatalog
