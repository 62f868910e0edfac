// UploadSpool: an upload's bytes received into a file that the back end staged, hashed on
// the way in with their first bytes kept for sniffing, so that the stream is read once,
// the bytes are written once (the back end stores the staged file itself where it can)
// and memory stays bounded whatever the size. Small pieces, such as a socket gives, are
// gathered into large blocks; two threads of the spool, each at its own pace, hash and
// write the full blocks in order while the next ones arrive, so that neither holds the
// receiving or the other up: a few blocks are in flight, never more.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<UploadSpool> spool, library.NewUploadSpool());
//   PLUVO_TRY(ReceiveUpload(ctx, body, *spool, kMaxUploadBytes + 1));
//   if (spool->size() > kMaxUploadBytes) return ...;
//
// One thread writes to a spool at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "packages/base/context.h"
#include "packages/base/crypto.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/assetstorage/staged_file.h"
#include "services/server/internal/service/assetstorage/stream.h"

namespace pluvo::service::assetcatalog {

class UploadSpool {
 public:
  // Fails only when SHA-256 is unavailable.
  [[nodiscard]] static Result<std::unique_ptr<UploadSpool>> New(assetstorage::StagedFile file);
  UploadSpool(const UploadSpool&) = delete;
  UploadSpool& operator=(const UploadSpool&) = delete;
  // Waits for a block being written; what was not finished is dropped.
  ~UploadSpool();

  // Appends bytes; the first write error ends the spool and is answered from then on.
  [[nodiscard]] Error Write(std::string_view bytes);
  // Writes out what is gathered and ends the hash; nothing can be written afterwards.
  [[nodiscard]] Error Finish();

  assetstorage::StagedFile& file() { return file_; }
  int64_t size() const { return size_; }
  const std::string& sha256_hex() const { return sha256_hex_; }  // after Finish
  const std::string& head() const { return head_; }              // the first bytes

 private:
  UploadSpool(assetstorage::StagedFile file, crypto::Sha256Stream digest);
  // What the two helper threads do with each block: hash it, and write it to the file.
  enum Task { kHash, kStore, kTasks };
  // Blocks gathered or in flight: enough that a helper finishing one finds the next
  // ready instead of waiting for the receiver to hand it over.
  static constexpr int kSlots = 4;
  // A write error becomes the spool's first error.
  void Do(Task task, std::string_view block);
  // Hands the gathered block to the threads and waits until the next slot is free, or,
  // without threads, hashes and writes it here.
  Error HandOff();
  // Under mu_: makes sure both threads run; false when the spool goes without them.
  bool RunHelpersLocked(std::unique_lock<std::mutex>& lock);
  void StopHelpers();
  // Waits until both threads are done with every block handed over; their error, if any.
  Error Drain();
  void HelperLoop(Task task, std::stop_token stop);
  std::string& Gathering() { return slots_[handed_ % kSlots]; }

  assetstorage::StagedFile file_;
  crypto::Sha256Stream digest_;
  int64_t size_ = 0;
  std::string head_;
  std::string sha256_hex_;
  bool finished_ = false;
  // A thread of the spool could not be started: from then on each block is hashed and
  // written by the writer.
  bool alone_ = false;

  std::mutex mu_;
  std::condition_variable_any work_;   // a block was handed over
  std::condition_variable_any freed_;  // a helper finished a block
  // Block i lives in slots_[i % kSlots]. The slot of block handed_ gathers bytes; the
  // helpers read the slots of blocks done_[task] .. handed_-1 and nothing else.
  std::string slots_[kSlots];
  // Guarded by mu_ (handed_ is changed only by the writer): the blocks handed over, the
  // blocks each helper has finished, and the first error.
  uint64_t handed_ = 0;
  uint64_t done_[kTasks] = {0, 0};
  Error failed_;
  // Guarded by mu_: which threads run, and whether the spool holds one of the process's
  // places for them.
  bool running_[kTasks] = {false, false};
  bool placed_ = false;
  // Both threads ended idle since the writer last looked; a thread runs (set under mu_, read
  // by the writer without it: it only ever errs towards a larger block).
  std::atomic<bool> went_idle_{false};
  std::atomic<bool> helping_{false};
  std::jthread helpers_[kTasks];
};

// Copies at most max_bytes of body into the spool through a reader that stops once ctx
// ends, then finishes the spool. A caller that needs to see an excess reads one byte more
// than it accepts.
[[nodiscard]] Error ReceiveUpload(const Context& ctx, assetstorage::Reader& body,
                                  UploadSpool& spool, int64_t max_bytes);

}  // namespace pluvo::service::assetcatalog
