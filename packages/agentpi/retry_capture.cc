/*
 * Records a run's retries in retries.json inside a capture directory, provided that capture.json
 * there names the run. Start opens a waiting entry, and Request or End settles it; these methods
 * change a shared snapshot under mu_ and signal a writer thread. WriteLoop wakes, and Write copies
 * the snapshot under the lock and replaces the file outside it, so callers don't wait for the
 * disk. Close asks for a last write, which marks entries still waiting as interrupted. Failures to
 * write are silent, because the run must not depend on the capture.
 */
#include "packages/agentpi/retry_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/temp_names.h"
#include "packages/base/thread_start.h"
#include "packages/base/time_text.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"

namespace pluvo::agentpi {
namespace {

constexpr std::string_view kTempPrefix = ".retries-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempRandomBytes = 8;

}  // namespace

bool IsRetryCaptureTempName(std::string_view name) {
  // Eight random bytes make 16 hex digits, so a name is ".retries-", 16 digits and ".tmp". Write
  // builds its names from the same constants, so the two stay in step.
  return IsHexTempName(name, kTempPrefix, 2 * kTempRandomBytes, kTempSuffix);
}

}  // namespace pluvo::agentpi

namespace pluvo::agentpi::internal {
namespace {

constexpr std::string_view kRetriesFile = "retries.json";

// The whole regular file below dir, when it is not a link and holds at most limit bytes.
std::optional<std::string> ReadCaptureAuth(int dir, const char* name, size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the file type is checked on
  // the open descriptor right after, so it can't change between check and use.
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;  // grew while read
  }
  return out;
}

bool AuthorisesRun(std::string_view text, std::string_view run_id) {
  // Bad JSON gives a discarded value, which is not an object and so refuses the run. The version
  // must be the integer 1, and runId must equal run_id exactly.
  nlohmann::json auth = nlohmann::json::parse(text, nullptr, false);
  if (!auth.is_object()) return false;
  auto version = auth.find("schemaVersion");
  auto scope = auth.find("scope");
  if (version == auth.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return false;
  }
  if (scope == auth.end() || !scope->is_object()) return false;
  auto run = scope->find("runId");
  return run != scope->end() && run->is_string() && run->get<std::string>() == run_id;
}

}  // namespace

bool ValidRequestID(std::string_view id) {
  constexpr std::string_view kPrefix = "request-";
  if (!strings::HasPrefix(id, kPrefix)) return false;
  std::string_view digits = id.substr(kPrefix.size());
  if (digits.empty() || digits.front() == '0') return false;
  uint64_t number = 0;
  // "request-12" passes; "request-012" and "request-0" fail on the leading zero, "request-12a"
  // because parsing stops before the end, and a number beyond 64 bits through ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return ec == std::errc() && end == digits.data() + digits.size() && number > 0;
}

// Returns null when capturing is not configured, not authorised for this run or can't be started;
// callers must expect that.
std::unique_ptr<RetryCapture> RetryCapture::New(const std::optional<DebugCaptureConfig>& config,
                                                std::string_view run_id) {
  if (!config || config->directory.empty() || config->directory.front() != '/') return nullptr;
  struct stat st;
  if (::lstat(config->directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  UniqueFd dir(::open(config->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return nullptr;
  std::optional<std::string> auth =
      ReadCaptureAuth(dir.get(), "capture.json", kMaxCaptureAuthBytes);
  if (!auth || !AuthorisesRun(*auth, run_id)) return nullptr;
  std::unique_ptr<RetryCapture> capture(new RetryCapture(config->directory, std::string(run_id)));
  // The thread uses a raw pointer to the capture, so the object must outlive it; the destructor's
  // join sees to that.
  Result<std::thread> writer =
      StartThread<std::thread>([raw = capture.get()] { raw->WriteLoop(); });
  // A capture is a debugging aid: without its writer the run goes on uncaptured.
  if (!writer.ok()) return nullptr;
  capture->writer_ = std::move(*writer);
  return capture;
}

RetryCapture::RetryCapture(std::string directory, std::string run_id)
    : directory_(std::move(directory)) {
  snapshot_.run_id = std::move(run_id);
}

RetryCapture::~RetryCapture() {
  Close();
  // Close gives up waiting after a set time, but the thread still uses this object, so destruction
  // has to wait for its real end.
  if (writer_.joinable()) writer_.join();
}

// Call with mu_ held. Since changed_ is a flag and not a count, several changes before the writer
// wakes lead to one write of the latest snapshot.
void RetryCapture::Signal() {
  changed_ = true;
  cv_.notify_all();
}

void RetryCapture::Start(std::string_view request_id, int64_t attempt,
                         std::optional<int64_t> delay_ms) {
  if (!ValidRequestID(request_id) || attempt < 1 || attempt > 3) return;
  std::lock_guard<std::mutex> lock(mu_);
  // When the list is full, the retry is dropped and the snapshot marked partial. Clearing waiting_
  // keeps the next request from being credited to an older entry.
  if (snapshot_.entries.size() >= kMaxRetryEntries) {
    snapshot_.partial = true;
    waiting_.reset();
    Signal();
    return;
  }
  RetryEntry entry{.retry_of_request_id = std::string(request_id),
                   .attempt = attempt,
                   .started_at = FormatRFC3339Nano(Time::Now()),
                   .state = "waiting"};
  // A delay out of range is left out, but the retry itself is still recorded.
  if (delay_ms && *delay_ms >= 0 && *delay_ms <= kMaxPlannedRetryDelayMS) {
    entry.planned_delay_ms = *delay_ms;
  }
  snapshot_.entries.push_back(std::move(entry));
  // An index rather than a pointer, because a later push_back may move the entries.
  waiting_ = snapshot_.entries.size() - 1;
  waiting_since_ = std::chrono::steady_clock::now();
  Signal();
}

void RetryCapture::Request(std::string_view request_id) {
  if (!ValidRequestID(request_id)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!waiting_) return;
  RetryEntry& entry = snapshot_.entries[*waiting_];
  if (entry.retry_of_request_id == request_id) return;  // the failed request itself
  // Measured on the steady clock, so a change of the system time doesn't distort the wait.
  entry.wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - waiting_since_)
                      .count();
  entry.request_id = std::string(request_id);
  entry.state = "started";
  waiting_.reset();
  Signal();
}

void RetryCapture::End(bool cancelled) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!waiting_) return;
  RetryEntry& entry = snapshot_.entries[*waiting_];
  if (cancelled) {
    entry.wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - waiting_since_)
                        .count();
    entry.state = "cancelled";
  } else {
    // The wait ended without cancellation and without a new request being seen, so no wait time is
    // recorded and the snapshot counts as partial.
    entry.state = "unobserved";
    snapshot_.partial = true;
  }
  waiting_.reset();
  Signal();
}

void RetryCapture::Close() {
  std::call_once(close_once_, [this] {
    std::unique_lock<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
    // Waiting releases mu_, which the writer needs for its last write. The time limit keeps a slow
    // disk from holding up the caller indefinitely, and call_once makes repeated calls harmless.
    cv_.wait_for(lock, kRetryCaptureCloseWait, [this] { return done_; });
  });
}

void RetryCapture::WriteLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return changed_ || stop_; });
    // Read under the same lock as the wake-up, so a stop that arrives during Write is handled by
    // another, final pass.
    const bool final = stop_;
    // Cleared before the write: a change made meanwhile sets it again and causes another pass
    // instead of being lost.
    changed_ = false;
    // Write locks mu_ itself, and the mutex isn't recursive, so it has to be released here.
    lock.unlock();
    Write(final);
    lock.lock();
    if (final) {
      done_ = true;
      cv_.notify_all();
      return;
    }
  }
}

void RetryCapture::Write(bool final) {
  RetrySnapshot copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (final) {
      for (RetryEntry& entry : snapshot_.entries) {
        if (entry.state != "waiting") continue;
        entry.state = "interrupted";
        snapshot_.partial = true;
      }
      waiting_.reset();
    }
    copy = snapshot_;
  }
  Result<std::string> bytes = json::MarshalChecked(copy);
  // A snapshot that is too large leaves the previous retries.json in place.
  if (!bytes.ok() || bytes->size() > kMaxRetryFileBytes) return;
  UniqueFd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return;
  Result<std::string> suffix = crypto::RandomHex(kTempRandomBytes);
  if (!suffix.ok()) return;
  const std::string temp = std::string(kTempPrefix) + *suffix + std::string(kTempSuffix);
  // O_EXCL refuses a name that already exists, so a leftover file is never overwritten.
  UniqueFd fd(::openat(dir.get(), temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  bool ok = WriteAll(fd.get(), *bytes) == 0 && ::fsync(fd.get()) == 0;
  // Close stands first so that it runs even after a failed write; its own error also prevents the
  // rename.
  ok = fd.Close() == 0 && ok;
  // Replaces retries.json in one step, after the data was synced, so a reader doesn't meet a
  // half-written file.
  ok = ok && ::renameat(dir.get(), temp.c_str(), dir.get(), std::string(kRetriesFile).c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return;
  }
  ::fsync(dir.get());
}

}  // namespace pluvo::agentpi::internal
