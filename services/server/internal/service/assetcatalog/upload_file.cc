#include "services/server/internal/service/assetcatalog/upload_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/service/assetcatalog/content_type.h"
#include "services/server/internal/service/assetstorage/context_reader.h"

namespace pluvo::service::assetcatalog {
namespace {

// Large enough that a 200 MiB upload takes few system calls.
constexpr size_t kBlockBytes = 1 << 20;
// A piece this large comes from a fast sender: its block gets its whole room at once.
constexpr size_t kFastPiece = 64 << 10;
// Without threads running, a block is written once it holds this much: a slow sender's
// bytes do not wait in memory for a whole block.
constexpr size_t kSlowBlockBytes = 64 << 10;
// Uploads of the process that have their two threads at once; the threads of one end after
// this long without a block.
constexpr int kHelperPlaces = 4;
constexpr auto kHelperIdle = std::chrono::milliseconds(50);

std::atomic<int> g_helper_places{0};

bool TakeHelperPlace() {
  int now = g_helper_places.load();
  do {
    if (now >= kHelperPlaces) return false;
  } while (!g_helper_places.compare_exchange_weak(now, now + 1));
  return true;
}

}  // namespace

Result<std::unique_ptr<UploadSpool>> UploadSpool::New(assetstorage::StagedFile file) {
  crypto::Sha256Stream digest;
  if (!digest.ok()) return Error("sha-256 unavailable", ErrorKind::kInternal);
  return std::unique_ptr<UploadSpool>(new UploadSpool(std::move(file), std::move(digest)));
}

UploadSpool::UploadSpool(assetstorage::StagedFile file, crypto::Sha256Stream digest)
    : file_(std::move(file)), digest_(std::move(digest)) {}

UploadSpool::~UploadSpool() { StopHelpers(); }

Error UploadSpool::Write(std::string_view bytes) {
  if (finished_) return Error("write to a finished upload", ErrorKind::kInternal);
  if (head_.size() < kSniffLength) head_.append(bytes.substr(0, kSniffLength - head_.size()));
  size_ += static_cast<int64_t>(bytes.size());
  if (went_idle_.exchange(false)) {
    // The threads ended for want of blocks: a block's room kept for a sender that slowed
    // down goes back.
    std::string& gathered = Gathering();
    if (gathered.capacity() > 2 * gathered.size() + kFastPiece) gathered.shrink_to_fit();
  }
  while (!bytes.empty()) {
    std::string& gathered = Gathering();
    // A slow sender's block grows as its bytes come, rather than holding a block's room.
    if (bytes.size() >= kFastPiece && gathered.capacity() < kBlockBytes) {
      gathered.reserve(kBlockBytes);
    }
    const size_t take = std::min(bytes.size(), kBlockBytes - gathered.size());
    gathered.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (gathered.size() == kBlockBytes) {
      PLUVO_TRY(HandOff());
    } else if (gathered.size() >= kSlowBlockBytes && bytes.empty() && !helping_.load()) {
      // No thread has blocks of this spool: nothing goes before this one.
      Do(kHash, gathered);
      Do(kStore, gathered);
      std::string().swap(gathered);
      std::lock_guard lock(mu_);
      PLUVO_TRY(failed_);
    }
  }
  return Error();
}

Error UploadSpool::Finish() {
  if (finished_) return Error();
  finished_ = true;
  if (std::string& last = Gathering(); !last.empty()) {
    bool running = false;
    {
      std::lock_guard lock(mu_);
      running = running_[kHash] || running_[kStore];
    }
    if (running) {
      PLUVO_TRY(HandOff());
    } else {
      // A last block is not worth starting two threads for.
      Do(kHash, last);
      Do(kStore, last);
    }
  }
  PLUVO_TRY(Drain());
  StopHelpers();
  for (std::string& slot : slots_) std::string().swap(slot);
  sha256_hex_ = digest_.HexDigest();
  return Error();
}

void UploadSpool::Do(Task task, std::string_view block) {
  if (task == kHash) {
    digest_.Update(block);
    return;
  }
  {
    // Once a write failed the spool is lost: the rest is not written.
    std::lock_guard lock(mu_);
    if (failed_) return;
  }
  Error err = file_.Write(block);
  if (!err) return;
  std::lock_guard lock(mu_);
  if (!failed_) failed_ = std::move(err);
}

Error UploadSpool::HandOff() {
  std::unique_lock lock(mu_);
  if (!RunHelpersLocked(lock)) {
    lock.unlock();
    // No threads: the block is hashed and written here.
    Do(kHash, Gathering());
    Do(kStore, Gathering());
    // Its room goes too: a slow sender's next block grows as it comes.
    std::string().swap(Gathering());
    lock.lock();
    return failed_;
  }
  ++handed_;
  work_.notify_all();
  // The slot to gather into next held a block kSlots back; both helpers must be past it.
  freed_.wait(lock, [this] { return handed_ - std::min(done_[kHash], done_[kStore]) < kSlots; });
  Gathering().clear();
  return failed_;
}

bool UploadSpool::RunHelpersLocked(std::unique_lock<std::mutex>& lock) {
  if (alone_) return false;
  if (running_[kHash] && running_[kStore]) return true;
  // A thread that ended idle left every block done: none runs for this spool's blocks.
  if (!placed_) {
    if (!TakeHelperPlace()) return false;
    placed_ = true;
  }
  for (Task task : {kHash, kStore}) {
    if (running_[task]) continue;
    // One that ended idle has left its loop: joining only waits for its return.
    if (helpers_[task].joinable()) helpers_[task].join();
    Result<std::jthread> started =
        StartThread([this, task](std::stop_token stop) { HelperLoop(task, stop); });
    if (!started.ok()) {
      // The spool goes on alone once the thread that runs is done with its blocks: they
      // come before the next one in the file and in the hash.
      alone_ = true;
      freed_.wait(lock, [this] { return done_[kHash] == handed_ && done_[kStore] == handed_; });
      if (!running_[kHash] && !running_[kStore] && placed_) {
        g_helper_places.fetch_sub(1);
        placed_ = false;
      }
      return false;
    }
    helpers_[task] = std::move(*started);
    running_[task] = true;
    helping_.store(true);
  }
  return true;
}

void UploadSpool::StopHelpers() {
  for (std::jthread& helper : helpers_) {
    if (!helper.joinable()) continue;
    helper.request_stop();
    helper.join();
  }
  std::lock_guard lock(mu_);
  running_[kHash] = running_[kStore] = false;
  helping_.store(false);
  if (placed_) g_helper_places.fetch_sub(1);
  placed_ = false;
}

Error UploadSpool::Drain() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [this] { return done_[kHash] == handed_ && done_[kStore] == handed_; });
  return failed_;
}

void UploadSpool::HelperLoop(Task task, std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool work =
        work_.wait_for(lock, stop, kHelperIdle, [this, task] { return done_[task] < handed_; });
    if (!work) break;  // stopped, or idle for a moment
    const std::string_view block = slots_[done_[task] % kSlots];
    lock.unlock();
    Do(task, block);
    lock.lock();
    ++done_[task];
    freed_.notify_all();
  }
  running_[task] = false;
  if (running_[kHash] || running_[kStore]) return;
  helping_.store(false);
  // The last of the two: the process's place goes back, and so does the room of the blocks
  // already done (not the one being gathered).
  if (placed_) g_helper_places.fetch_sub(1);
  placed_ = false;
  for (uint64_t i = handed_ + 1; i < handed_ + kSlots; ++i) std::string().swap(slots_[i % kSlots]);
  went_idle_.store(true);
}

Error ReceiveUpload(const Context& ctx, assetstorage::Reader& body, UploadSpool& spool,
                    int64_t max_bytes) {
  assetstorage::ContextReader in(ctx, body);
  std::vector<char> buffer(kBlockBytes);
  int64_t read = 0;
  while (read < max_bytes) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buffer.size()), max_bytes - read));
    PLUVO_ASSIGN_OR_RETURN(size_t n, in.Read(buffer.data(), want));
    if (n == 0) break;
    PLUVO_TRY(spool.Write(std::string_view(buffer.data(), n)));
    read += static_cast<int64_t>(n);
  }
  return spool.Finish();
}

}  // namespace pluvo::service::assetcatalog
