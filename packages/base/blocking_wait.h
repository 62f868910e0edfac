// BlockingWait: marks a wait of the calling thread for something held by others (a slot of
// a bounded resource), not for the processor. A pool that bounds its busy threads lets
// another job take this job's place for as long as the wait lasts, so that jobs queued for
// a place do not wait behind jobs that only wait. Outside such a pool it does nothing.
//
//   { BlockingWait waiting; cv.wait(lock, [&] { return free > 0; }); }   // lock held only here
//
// The wait's end may itself wait for a place in the pool: the scope must not hold a lock
// that the jobs it lets in need.
#pragma once

namespace pluvo {

class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

  // What a pool does when one of its jobs begins and ends such a wait; set for the thread
  // that runs the pool's jobs, none to clear.
  struct Hooks {
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
  };
  static void SetThreadHooks(Hooks hooks);

 private:
  bool entered_ = false;
};

}  // namespace pluvo
