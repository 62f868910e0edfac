// RetryCapture: how pi's automatic retries of model requests went in one run whose
// diagnostics capture is on, kept in "retries.json" of the run's capture directory. The run
// thread reports each retry pi announces, the request that retried it and how the retry
// phase ended; a writer thread of its own rewrites the file after changes, so the run never
// waits for the disk. A capture is made only for a directory whose "capture.json" names this
// run, and it never fails the run: a write that does not work is skipped.
//
//   auto capture = internal::RetryCapture::New(config.debug_capture, "run-1");  // may be null
//   if (capture) capture->Start("request-1", 1, 2000);
//   if (capture) capture->Close();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/agentpi/config.h"
#include "packages/base/json_record.h"

namespace pluvo::agentpi {

// The temporary name under which the capture writes "retries.json" before renaming it into
// place: ".retries-", sixteen lowercase hexadecimal digits, ".tmp". A kill between the two
// leaves such a file, which the owner of the capture directory removes at its next start.
[[nodiscard]] bool IsRetryCaptureTempName(std::string_view name);

}  // namespace pluvo::agentpi

namespace pluvo::agentpi::internal {

inline constexpr size_t kMaxRetryEntries = 500;
inline constexpr size_t kMaxRetryFileBytes = 256u << 10;
inline constexpr size_t kMaxCaptureAuthBytes = 64u << 10;
inline constexpr int64_t kMaxPlannedRetryDelayMS = 86'400'000;
inline constexpr std::chrono::milliseconds kRetryCaptureCloseWait{250};

struct RetryEntry {
  std::string request_id;
  std::string retry_of_request_id;
  int64_t attempt = 0;
  std::string started_at;
  std::optional<int64_t> planned_delay_ms;
  std::optional<int64_t> wait_ms;
  std::string state;  // "waiting", "started", "cancelled", "unobserved" or "interrupted"

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("requestId", &RetryEntry::request_id, json::kOmitEmpty),
      json::Field("retryOfRequestId", &RetryEntry::retry_of_request_id),
      json::Field("attempt", &RetryEntry::attempt),
      json::Field("startedAt", &RetryEntry::started_at),
      json::Field("plannedDelayMs", &RetryEntry::planned_delay_ms, json::kOmitEmpty),
      json::Field("waitMs", &RetryEntry::wait_ms, json::kOmitEmpty),
      json::Field("state", &RetryEntry::state));
};

struct RetrySnapshot {
  int64_t schema_version = 1;
  std::string run_id;
  std::vector<RetryEntry> entries;
  bool partial = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("schemaVersion", &RetrySnapshot::schema_version),
      json::Field("runId", &RetrySnapshot::run_id), json::Field("entries", &RetrySnapshot::entries),
      json::Field("partial", &RetrySnapshot::partial));
};

// "request-" and a decimal number above 0 without sign or leading zeros.
bool ValidRequestID(std::string_view id);

class RetryCapture {
 public:
  // The capture of the run, or null when the configuration does not authorise one.
  static std::unique_ptr<RetryCapture> New(const std::optional<DebugCaptureConfig>& config,
                                           std::string_view run_id);
  ~RetryCapture();
  RetryCapture(const RetryCapture&) = delete;
  RetryCapture& operator=(const RetryCapture&) = delete;

  // pi announced retry attempt of the failed request, after the planned delay when given.
  void Start(std::string_view request_id, int64_t attempt, std::optional<int64_t> delay_ms);
  // pi made a model request; the one after a waiting retry is the retry.
  void Request(std::string_view request_id);
  // pi's retry phase ended; cancelled when the retry was aborted.
  void End(bool cancelled);
  // Writes the file a last time, waiting for that at most kRetryCaptureCloseWait.
  void Close();

 private:
  RetryCapture(std::string directory, std::string run_id);
  void Signal();  // under mu_
  void WriteLoop();
  void Write(bool final);

  const std::string directory_;
  std::mutex mu_;
  std::condition_variable cv_;
  RetrySnapshot snapshot_;
  std::optional<size_t> waiting_;
  std::chrono::steady_clock::time_point waiting_since_;
  bool changed_ = false;
  bool stop_ = false;
  bool done_ = false;
  std::once_flag close_once_;
  std::thread writer_;
};

}  // namespace pluvo::agentpi::internal
