// The prompt-pack marketplace of the signed-in account: the catalog, free claims, and the
// installation or update of a release as a background job that the web client polls. At most
// one job runs in the whole service; each runs under the sign-in that started it and stops when
// the user signs out or switches account. The service knows nothing of prompt packs: what is
// installed, how an artifact is read and how a release is committed come through the hooks of
// its options.
//
//   PLUVO_ASSIGN_OR_RETURN(auto svc, marketplace::Service::New(options));
//   PLUVO_ASSIGN_OR_RETURN(marketplace::Operation op, svc->Start(ctx, "acme", "rel-2"));
//   // ... poll svc->Operations(ctx) until op.id is final ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/commercialruntime/account/account.h"
#include "packages/commercialruntime/kolvaneapi/bound_call.h"
#include "packages/commercialruntime/kolvaneapi/kolvaneapi.h"

namespace pluvo::commercialruntime::marketplace {

// The commit found a local pack of that id that the release may not replace.
const Error& ErrLocalPackageExists();  // "local package already exists"

// The jobs kept per service, newest first.
inline constexpr size_t kMaxOperations = 32;

// A decoded release artifact.
struct Release {
  std::string package_id;
  std::string release_id;
  std::string version;
  std::string payload;  // the pack archive
  std::string previous_release_id;
  bool update = false;
};

// What a job asked for, handed to the decoder beside the artifact: the artifact of a release
// is addressed by its release id.
struct ReleaseRequest {
  std::string package_id;
  std::string release_id;
  bool update = false;
};

// What this machine has installed under a package id.
struct Installed {
  bool found = false;
  std::string release_id;  // empty for a pack made on this machine
};

struct Options {
  std::string base_url;
  std::shared_ptr<kolvaneapi::Account> account;
  // Transport and the limit of one exchange (connecting and each stretch without progress,
  // for downloads).
  kolvaneapi::ClientOptions http{.timeout = std::chrono::seconds(120)};
  int64_t maximum_bytes = 0;
  // Where downloads are spooled (created 0700 when missing); empty: the system's.
  std::string temp_dir;
  std::function<Result<Installed>(const Context&, std::string_view package_id)> existing;
  std::function<Result<Release>(const Context&, std::string_view artifact, const ReleaseRequest&)>
      decode;
  std::function<Result<Release>(const Context&, std::string_view artifact, const ReleaseRequest&)>
      decode_update;  // optional
  std::function<Error(const Context&, const Release&)> commit;
  std::function<Result<std::vector<std::string>>(const Context&, const Release&)>
      retained_entries;  // optional
  // Limit of a whole job.
  std::chrono::milliseconds job_timeout = std::chrono::minutes(10);
};

struct Operation {
  std::string id;
  std::string package_id;
  std::string release_id;
  std::string status;  // downloading, verifying, installing, succeeded, failed, cancelled
  std::string error;
  std::vector<std::string> retained_entries;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &Operation::id), json::Field("packageId", &Operation::package_id),
                      json::Field("releaseId", &Operation::release_id),
                      json::Field("status", &Operation::status),
                      json::Field("error", &Operation::error, json::kOmitEmpty),
                      json::Field("retainedEntries", &Operation::retained_entries, json::kOmitEmpty));
};

class Service {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Service>> New(Options options);
  ~Service();  // Close
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] Result<std::optional<std::vector<kolvaneapi::MarketplacePackage>>> Catalog(
      const Context& ctx);
  [[nodiscard]] Error Claim(const Context& ctx, std::string_view package_id);
  [[nodiscard]] Result<Operation> Start(const Context& ctx, std::string_view package_id,
                                        std::string_view release_id);
  [[nodiscard]] Result<Operation> StartUpdate(const Context& ctx, std::string_view package_id,
                                              std::string_view release_id);
  // The current sign-in's jobs, newest first.
  [[nodiscard]] Result<std::vector<Operation>> Operations(const Context& ctx);
  // Stops a job that is still downloading or verifying; answers the operation as it is now.
  [[nodiscard]] Result<Operation> Cancel(const Context& ctx, std::string_view operation_id);
  // Cancels every job and waits for them; no job starts afterwards.
  void Close();

 private:
  struct Job;
  explicit Service(Options options, kolvaneapi::Client client);
  Result<Operation> StartJob(const Context& ctx, std::string_view package_id,
                             std::string_view release_id, bool update);
  void Run(const std::shared_ptr<Job>& job);
  Error Install(const std::shared_ptr<Job>& job);
  void SetStatus(const std::shared_ptr<Job>& job, std::string_view status);

  Options options_;
  kolvaneapi::Client client_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Job>> jobs_;  // newest first
  std::vector<std::thread> runners_;
  bool closed_ = false;
};

}  // namespace pluvo::commercialruntime::marketplace
