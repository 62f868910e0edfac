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

  // What a pool does when one of its jobs begins and ends such a wait, and a QueueWait;
  // set for the thread that runs the pool's jobs, none to clear.
  struct Hooks {
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
    void (*queue_enter)() = nullptr;
    void (*queue_leave)() = nullptr;
  };
  static void SetThreadHooks(Hooks hooks);

 private:
  bool entered_ = false;
};

// QueueWait: marks a wait of the calling thread in line for a slot that other jobs hold
// while they work and give back as they finish (a connection of a bounded database pool).
// Another thread would only join the line, so a pool that adds threads for blocked jobs
// counts this one as working rather than blocked. Outside such a pool it does nothing.
//
//   { QueueWait in_line; cv.wait(lock); }
class QueueWait {
 public:
  QueueWait();
  ~QueueWait();
  QueueWait(const QueueWait&) = delete;
  QueueWait& operator=(const QueueWait&) = delete;

 private:
  bool entered_ = false;
};

}  // namespace pluvo
