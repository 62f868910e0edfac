#include "services/server/internal/service/assetcatalog/upload_file.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "packages/base/crypto.h"
#include "services/server/internal/service/assetcatalog/content_type.h"
#include "services/server/internal/service/assetstorage/context_reader.h"

namespace pluvo::service::assetcatalog {
namespace {

// Large enough that a 200 MiB upload takes few system calls.
constexpr size_t kBlockBytes = 1 << 20;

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
  while (!bytes.empty()) {
    std::string& gathered = Gathering();
    if (gathered.capacity() < kBlockBytes) gathered.reserve(kBlockBytes);
    const size_t take = std::min(bytes.size(), kBlockBytes - gathered.size());
    gathered.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (gathered.size() == kBlockBytes) PLUVO_TRY(HandOff());
  }
  return Error();
}

Error UploadSpool::Finish() {
  if (finished_) return Error();
  finished_ = true;
  if (std::string& last = Gathering(); !last.empty()) {
    if (helpers_[kHash].joinable()) {
      PLUVO_TRY(HandOff());
    } else {
      // A body of less than one block is not worth two threads.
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
  // Started outside the lock, which a helper takes first thing.
  if (!alone_ && !helpers_[kHash].joinable()) alone_ = !StartHelpers();
  if (alone_) {
    // No threads to be had: the block is hashed and written here.
    Do(kHash, Gathering());
    Do(kStore, Gathering());
    Gathering().clear();
    std::lock_guard lock(mu_);
    return failed_;
  }
  std::unique_lock lock(mu_);
  ++handed_;
  work_.notify_all();
  // The slot to gather into next held a block kSlots back; both helpers must be past it.
  freed_.wait(lock, [this] { return handed_ - std::min(done_[kHash], done_[kStore]) < kSlots; });
  Gathering().clear();
  return failed_;
}

bool UploadSpool::StartHelpers() {
  try {
    for (Task task : {kHash, kStore}) {
      helpers_[task] = std::jthread([this, task](std::stop_token stop) { HelperLoop(task, stop); });
    }
    return true;
  } catch (const std::system_error&) {
    StopHelpers();
    return false;
  }
}

void UploadSpool::StopHelpers() {
  for (std::jthread& helper : helpers_) {
    if (!helper.joinable()) continue;
    helper.request_stop();
    helper.join();
  }
}

Error UploadSpool::Drain() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [this] { return done_[kHash] == handed_ && done_[kStore] == handed_; });
  return failed_;
}

void UploadSpool::HelperLoop(Task task, std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (work_.wait(lock, stop, [this, task] { return done_[task] < handed_; })) {
    const std::string_view block = slots_[done_[task] % kSlots];
    lock.unlock();
    Do(task, block);
    lock.lock();
    ++done_[task];
    freed_.notify_all();
  }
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
