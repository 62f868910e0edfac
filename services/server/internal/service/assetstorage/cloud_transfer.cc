/*
 * Checks objects and endpoints against the store's settings and moves bytes both ways. An upload
 * reads one body twice: MeasurePayload counts, hashes and rewinds it, then the callback set by
 * AttachBody reads on from where the body stands, so measuring comes first. A download runs on a
 * thread of its own that fills the queue in DownloadState, guarded by one mutex and one condition
 * variable. StartDownload waits there for the response head, ThreadDownload drains the queue, and
 * closing it cancels the transfer and joins the thread.
 */
#include "services/server/internal/service/assetstorage/cloud_transfer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "packages/base/crypto.h"
#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/service/assetstorage/asset_storage.h"
#include "services/server/internal/service/assetstorage/context_reader.h"
#include "services/server/internal/service/assetstorage/storage_error.h"

namespace pluvo::service::assetstorage::cloud {

Error CheckObject(const domain::AssetObject& object, std::string_view backend,
                  const config::assetstorage::Config& config) {
  // The slash is part of the match: with prefix "media", the key "media/a.png" passes and
  // "media2/a.png" does not.
  if (object.backend != backend || object.bucket != config.bucket ||
      !domain::ValidCatalogPath(object.key, /*allow_hidden=*/false) ||
      !strings::HasPrefix(object.key, config.prefix + "/")) {
    return ErrAssetOutsideStore;
  }
  return Error();
}

domain::AssetObject Reference(std::string_view backend, const config::assetstorage::Config& config,
                              std::string_view key) {
  return {std::string(backend), config.bucket, config.prefix + "/" + std::string(key)};
}

Result<Endpoint> ParseEndpoint(std::string_view endpoint) {
  PLUVO_ASSIGN_OR_RETURN(URL url, ParseURL(endpoint));
  if ((url.scheme != "http" && url.scheme != "https") || url.host.empty()) {
    return Error("invalid asset storage endpoint", ErrorKind::kInvalidInput);
  }
  Endpoint out{.scheme = url.scheme, .host = url.host};
  // The port is cut from a copy, so out.host keeps it: "localhost:9000" is tested as "localhost"
  // and counts as literal, while "store:9000" is tested as "store" and does not.
  std::string name = url.host;
  // A bracketed IPv6 host contains colons of its own, so it is recognised before anything is cut
  // at the last colon.
  if (!name.empty() && name.front() == '[') {
    out.literal_host = true;
  } else {
    name = name.substr(0, name.rfind(':') == std::string::npos ? name.size() : name.rfind(':'));
    out.literal_host =
        name == "localhost" || name.find_first_not_of("0123456789.") == std::string::npos;
  }
  return out;
}

Result<Payload> MeasurePayload(const Context& ctx, ReadSeeker& body, int64_t declared_size) {
  PLUVO_TRY(body.Seek(0));
  crypto::Sha256Stream sha;
  if (!sha.ok()) return Error("cannot start a SHA-256 digest", ErrorKind::kInternal);
  ContextReader in(ctx, body);
  Payload payload;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    PLUVO_ASSIGN_OR_RETURN(size_t n, in.Read(buffer.data(), buffer.size()));
    if (n == 0) break;
    sha.Update(std::string_view(buffer.data(), n));
    payload.size += static_cast<int64_t>(n);
    // Past the declared size there is no point in reading on.
    if (payload.size > declared_size) return ErrAssetSizeMismatch;
  }
  if (payload.size != declared_size) return ErrAssetSizeMismatch;
  payload.sha256_hex = sha.HexDigest();
  // AttachBody does not seek, so the body has to stand at its first byte again.
  PLUVO_TRY(body.Seek(0));
  return payload;
}

void AttachBody(const Context& ctx, ReadSeeker& body, int64_t size, httpclient::Request* request) {
  // Shared, so that copies of the callback advance one count. With size 100000 and a capacity of
  // 65536, full reads take 65536 and 34464 bytes, and the next call returns 0 as the end.
  auto sent = std::make_shared<int64_t>(0);
  request->body_size = size;
  // The body is held by reference and must outlive every use of the request; the context is
  // copied.
  request->body_source = [ctx, &body, size, sent](char* buffer, size_t capacity) -> Result<size_t> {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(capacity), size - *sent));
    if (want == 0) return size_t{0};
    ContextReader in(ctx, body);
    PLUVO_ASSIGN_OR_RETURN(size_t n, in.Read(buffer, want));
    // The body was measured before; one that shrank since is no longer what was signed.
    if (n == 0) return ErrAssetSizeMismatch;
    *sent += static_cast<int64_t>(n);
    return n;
  };
}

namespace {

// Checked before a chunk is queued, not after, so the queue may pass it by one chunk: with 1048575
// bytes waiting, a chunk of 16384 still goes in and makes 1064959.
constexpr size_t kMaxWaitingBytes = size_t{1} << 20;

Error ClosedError() { return Error("asset stream is closed", ErrorKind::kInvalidInput); }

// What the transfer thread and the reader share.
struct DownloadState {
  std::mutex mu;
  std::condition_variable changed;
  bool head_arrived = false;
  int status = 0;
  std::deque<std::string> chunks;
  size_t front_offset = 0;
  // Unread bytes in all chunks; the first front_offset bytes of the front chunk are already
  // subtracted.
  size_t waiting = 0;
  bool finished = false;
  bool closed = false;
  Error error;
};

class ThreadDownload final : public DownloadStream {
 public:
  ThreadDownload(std::shared_ptr<DownloadState> state, CancelFunc cancel, std::thread thread,
                 std::string operation)
      : state_(std::move(state)),
        cancel_(std::move(cancel)),
        thread_(std::move(thread)),
        operation_(std::move(operation)) {}
  ~ThreadDownload() override { (void)Close(); }

  int status() const override {
    std::lock_guard lock(state_->mu);
    return state_->status;
  }

  Result<size_t> Read(char* buffer, size_t size) override {
    std::unique_lock lock(state_->mu);
    if (state_->closed) return ClosedError();
    state_->changed.wait(lock, [&] { return !state_->chunks.empty() || state_->finished; });
    // Queued bytes are handed out before the end or an error is reported, so a transfer that
    // breaks off still delivers what arrived.
    if (state_->chunks.empty()) {
      if (state_->error) return StorageError(operation_, state_->error);
      return size_t{0};
    }
    std::string& front = state_->chunks.front();
    size_t n = std::min(size, front.size() - state_->front_offset);
    std::memcpy(buffer, front.data() + state_->front_offset, n);
    state_->front_offset += n;
    state_->waiting -= n;
    if (state_->front_offset == front.size()) {
      state_->chunks.pop_front();
      state_->front_offset = 0;
    }
    // The transfer thread may be waiting for room in the queue.
    state_->changed.notify_all();
    return n;
  }

  Error Close() override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return Error();
      // Wakes a transfer waiting for room, which then fails its chunk; the cancel below reaches
      // one that is busy in the client instead.
      state_->closed = true;
      state_->changed.notify_all();
    }
    cancel_();
    // Joined without the lock, since the transfer thread needs it to set finished before it ends.
    if (thread_.joinable()) thread_.join();
    return Error();
  }

 private:
  std::shared_ptr<DownloadState> state_;
  CancelFunc cancel_;
  std::thread thread_;
  std::string operation_;
};

}  // namespace

Result<std::unique_ptr<DownloadStream>> StartDownload(
    std::shared_ptr<const httpclient::Client> client, const Context& ctx,
    httpclient::Request request, std::string operation) {
  auto state = std::make_shared<DownloadState>();
  auto [transfer_ctx, cancel] = WithCancel(ctx);
  request.max_response_bytes = 0;  // the reader bounds what it keeps
  // The thread owns or shares all it uses, because it runs on after this function returns.
  Result<std::thread> started = StartThread<std::thread>(
      [state, transfer_ctx = transfer_ctx, request = std::move(request), client] {
        httpclient::StreamHandler handler{
            .on_head =
                [&](const httpclient::Response& head) {
                  std::lock_guard lock(state->mu);
                  state->status = head.status;
                  state->head_arrived = true;
                  state->changed.notify_all();
                  return Error();
                },
            .on_chunk =
                [&](std::string_view chunk) {
                  std::unique_lock lock(state->mu);
                  state->changed.wait(
                      lock, [&] { return state->closed || state->waiting < kMaxWaitingBytes; });
                  if (state->closed) return ClosedError();
                  state->chunks.emplace_back(chunk);
                  state->waiting += chunk.size();
                  state->changed.notify_all();
                  return Error();
                },
        };
        Result<httpclient::Response> result = client->Stream(transfer_ctx, request, handler);
        std::lock_guard lock(state->mu);
        if (!result.ok()) state->error = result.error();
        state->finished = true;
        state->changed.notify_all();
      });
  if (!started.ok()) {
    cancel();
    return StorageError(operation, started.error());
  }
  std::thread thread = std::move(*started);
  {
    std::unique_lock lock(state->mu);
    // A transfer that fails before any head sets only finished; without that test this wait would
    // never end.
    state->changed.wait(lock, [&] { return state->head_arrived || state->finished; });
  }
  // Built before the outcome is known, so that every return from here on joins the thread through
  // Close; destroying a joinable std::thread would terminate the process.
  auto stream = std::make_unique<ThreadDownload>(state, cancel, std::move(thread), operation);
  std::unique_lock lock(state->mu);
  if (!state->head_arrived) {
    Error err = state->error;
    // Close takes the same mutex, which is not recursive.
    lock.unlock();
    (void)stream->Close();
    return StorageError(operation, err ? err : Error("no response", ErrorKind::kUnavailable));
  }
  lock.unlock();
  return std::unique_ptr<DownloadStream>(std::move(stream));
}

Result<httpclient::Response> Exchange(const httpclient::Client& client, const Context& ctx,
                                      const httpclient::Request& request,
                                      std::string_view operation) {
  // The status is not judged here: only a failed exchange becomes an error, and callers look at
  // the status themselves.
  Result<httpclient::Response> response = client.Do(ctx, request);
  if (!response.ok()) return StorageError(operation, response.error());
  return response;
}

Error StatusError(int status) {
  return Error("object store answered " + std::to_string(status), ErrorKind::kUnavailable);
}

}  // namespace pluvo::service::assetstorage::cloud
