#include "services/server/internal/service/assetcatalog/upload_file.h"

#include <openssl/evp.h>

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
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  if (digest == nullptr || EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(digest);
    return Error("sha-256 unavailable", ErrorKind::kInternal);
  }
  return std::unique_ptr<UploadSpool>(new UploadSpool(std::move(file), digest));
}

UploadSpool::UploadSpool(assetstorage::StagedFile file, EVP_MD_CTX* digest)
    : file_(std::move(file)), digest_(digest) {}

UploadSpool::~UploadSpool() {
  StopHelpers();
  EVP_MD_CTX_free(digest_);
}

Error UploadSpool::Write(std::string_view bytes) {
  if (finished_) return Error("write to a finished upload", ErrorKind::kInternal);
  if (head_.size() < kSniffLength) head_.append(bytes.substr(0, kSniffLength - head_.size()));
  size_ += static_cast<int64_t>(bytes.size());
  while (!bytes.empty()) {
    const size_t take = std::min(bytes.size(), kBlockBytes - gathered_.size());
    gathered_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (gathered_.size() == kBlockBytes) PLUVO_TRY(HandOff());
  }
  return Error();
}

Error UploadSpool::Finish() {
  if (finished_) return Error();
  finished_ = true;
  PLUVO_TRY(Drain());
  StopHelpers();
  if (!gathered_.empty()) {
    Do(kHash, gathered_);
    Do(kStore, gathered_);
    PLUVO_TRY(failed_);
  }
  gathered_ = std::string();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sum_len = 0;
  EVP_DigestFinal_ex(digest_, sum, &sum_len);
  sha256_hex_ = crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), sum_len));
  return Error();
}

void UploadSpool::Do(Task task, std::string_view block) {
  if (task == kHash) {
    EVP_DigestUpdate(digest_, block.data(), block.size());
    return;
  }
  Error err = file_.Write(block);
  if (!err) return;
  std::lock_guard lock(mu_);
  if (!failed_) failed_ = std::move(err);
}

Error UploadSpool::HandOff() {
  // Started outside the lock, which a helper takes first thing.
  const bool helped = helpers_[kHash].joinable() || StartHelpers();
  std::unique_lock lock(mu_);
  handed_.wait(lock, [this] { return !busy_[kHash] && !busy_[kStore]; });
  if (failed_) return failed_;
  if (!helped) {
    // No threads to be had: the block is hashed and written here.
    lock.unlock();
    Do(kHash, gathered_);
    Do(kStore, gathered_);
    gathered_.clear();
    lock.lock();
    return failed_;
  }
  std::swap(block_, gathered_);
  gathered_.clear();
  busy_[kHash] = busy_[kStore] = true;
  handed_.notify_all();
  return Error();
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
  handed_.wait(lock, [this] { return !busy_[kHash] && !busy_[kStore]; });
  return failed_;
}

void UploadSpool::HelperLoop(Task task, std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (handed_.wait(lock, stop, [this, task] { return busy_[task]; })) {
    const std::string_view block = block_;
    lock.unlock();
    Do(task, block);
    lock.lock();
    busy_[task] = false;
    handed_.notify_all();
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
