// ProjectGate: the reader-writer gate of one project's chat files. Journal and chat work
// holds it shared; suspending the project for a move or a deletion holds it exclusively,
// waiting for the shared holders to finish and holding new ones back until it is
// released. A waiting exclusive holder goes before shared holders that arrive after it,
// so a stream of journal writes cannot keep a project move waiting forever.
//
//   gate.LockShared();   ... append ...   gate.UnlockShared();
//   gate.Lock();         ... move ...     gate.Unlock();   // from any thread
//
// Unlike std::shared_mutex it may be released from another thread than the one that
// took it: a suspension hands its release to whoever ends the operation. Not re-entrant.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace pluvo::service::chat {

class ProjectGate {
 public:
  void LockShared();
  void UnlockShared();
  void Lock();
  void Unlock();

  // Whether an exclusive holder is waiting; a moment's view, for tests.
  bool ExclusiveWaiting();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

// Holds a gate shared for the life of a scope.
class SharedGateHold {
 public:
  explicit SharedGateHold(std::shared_ptr<ProjectGate> gate) : gate_(std::move(gate)) {
    gate_->LockShared();
  }
  ~SharedGateHold() { gate_->UnlockShared(); }
  SharedGateHold(const SharedGateHold&) = delete;
  SharedGateHold& operator=(const SharedGateHold&) = delete;

 private:
  std::shared_ptr<ProjectGate> gate_;
};

}  // namespace pluvo::service::chat
