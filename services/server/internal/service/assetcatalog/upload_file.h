// UploadSpool: an upload's bytes received into a file that the back end staged, hashed on
// the way in with their first bytes kept for sniffing, so that the stream is read once,
// the bytes are written once (the back end stores the staged file itself where it can)
// and memory stays bounded whatever the size. Small pieces, such as a socket gives, are
// gathered into large blocks; two threads of the spool hash and write each full block
// while the next one arrives, so that neither holds the receiving up.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<UploadSpool> spool, library.NewUploadSpool());
//   PLUVO_TRY(ReceiveUpload(ctx, body, *spool, kMaxUploadBytes + 1));
//   if (spool->size() > kMaxUploadBytes) return ...;
//
// One thread writes to a spool at a time.
#pragma once

#include <openssl/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "packages/base/context.h"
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
  UploadSpool(assetstorage::StagedFile file, EVP_MD_CTX* digest);
  // What the two helper threads do with each block: hash it, and write it to the file.
  enum Task { kHash, kStore, kTasks };
  // A write error becomes the spool's first error.
  void Do(Task task, std::string_view block);
  // Hands the gathered block to the threads, once both are done with the one before.
  Error HandOff();
  // False when the threads could not be started.
  bool StartHelpers();
  void StopHelpers();
  // Waits until no thread holds a block; their error, if any.
  Error Drain();
  void HelperLoop(Task task, std::stop_token stop);

  assetstorage::StagedFile file_;
  EVP_MD_CTX* digest_;
  std::string gathered_;
  int64_t size_ = 0;
  std::string head_;
  std::string sha256_hex_;
  bool finished_ = false;

  std::mutex mu_;
  std::condition_variable_any handed_;
  // Guarded by mu_: the block the threads work on, which of them still do, and the
  // first error. The threads only read the block while they are marked busy.
  std::string block_;
  bool busy_[kTasks] = {false, false};
  Error failed_;
  std::jthread helpers_[kTasks];
};

// Copies at most max_bytes of body into the spool through a reader that stops once ctx
// ends, then finishes the spool. A caller that needs to see an excess reads one byte more
// than it accepts.
[[nodiscard]] Error ReceiveUpload(const Context& ctx, assetstorage::Reader& body,
                                  UploadSpool& spool, int64_t max_bytes);

}  // namespace pluvo::service::assetcatalog
