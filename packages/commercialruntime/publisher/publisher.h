// Publishing of local prompt packs, to the public marketplace or to a team, in two steps: a
// preparation exports the pack under the identity the service assigns, uploads it and keeps
// the service's inspection in memory for 15 minutes; a submission with the chosen terms records
// a draft and submits the uploaded archive as a release. Beside that: the publisher's own
// packages, release downloads, the team endpoints and maintenance copies of team packages.
// Every remote operation is bound to the sign-in current when it started.
//
//   PLUVO_ASSIGN_OR_RETURN(auto svc, publisher::Service::New(options));
//   PLUVO_ASSIGN_OR_RETURN(publisher::Preparation p,
//                          svc->PrepareTarget(ctx, "local.1f..", "market", "", "", exporter));
//   PLUVO_ASSIGN_OR_RETURN(auto release, svc->Submit(ctx, {p.id, "PUBLIC_SALE", 0}));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/commercialruntime/account/account.h"
#include "packages/commercialruntime/kolvaneapi/bound_call.h"
#include "packages/commercialruntime/kolvaneapi/kolvaneapi.h"

namespace pluvo::commercialruntime::publisher {

inline constexpr size_t kMaxPreparations = 32;
inline constexpr std::chrono::seconds kPreparationLifetime{900};
inline constexpr int64_t kMaxPrice = 2147483647;

struct Options {
  std::string base_url;
  std::shared_ptr<kolvaneapi::Account> account;
  kolvaneapi::ClientOptions http{.timeout = std::chrono::seconds(120)};
  int64_t maximum_bytes = 0;
  // Null: the wall clock.
  std::function<Time()> now;
};

struct Preparation {
  kolvaneapi::PublicationTargetRecord target;
  std::string id;
  std::string version;
  kolvaneapi::InspectedPackage package;
  std::optional<kolvaneapi::PublisherPackage> existing_package;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("target", &Preparation::target), json::Field("id", &Preparation::id),
      json::Field("version", &Preparation::version), json::Field("package", &Preparation::package),
      json::Field("existingPackage", &Preparation::existing_package));
};

struct SubmitInput {
  std::string preparation_id;
  std::string mode;
  int64_t price = 0;

  bool operator==(const SubmitInput&) const = default;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("preparationId", &SubmitInput::preparation_id),
                      json::Field("mode", &SubmitInput::mode), json::Field("price", &SubmitInput::price));
};

// An export of the local pack under (publication id, version, source package ids).
struct ExportedArchive {
  std::string file_name;
  std::string data;
};
using ExportFunc = std::function<Result<ExportedArchive>(
    std::string_view publication_id, std::string_view version,
    const std::vector<std::string>& source_package_ids)>;

class Service {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Service>> New(Options options);

  [[nodiscard]] Result<Preparation> PrepareTarget(const Context& ctx,
                                                  std::string_view local_package_id,
                                                  std::string_view scope, std::string_view team_id,
                                                  std::string_view publication_id,
                                                  const ExportFunc& export_pack);
  // A preparation of an archive the caller already has, without a target.
  [[nodiscard]] Result<Preparation> Prepare(const Context& ctx, std::string_view local_package_id,
                                            std::string_view file_name, std::string_view bytes);
  [[nodiscard]] Result<kolvaneapi::PublisherRelease> Submit(const Context& ctx,
                                                            const SubmitInput& input);

  [[nodiscard]] Result<std::vector<kolvaneapi::PublisherRecord>> Packages(const Context& ctx);
  [[nodiscard]] Error Download(const Context& ctx, std::string_view release_id,
                               const kolvaneapi::Sink& sink);
  [[nodiscard]] Result<json::Raw> TeamRequest(const Context& ctx, std::string_view method,
                                              std::string_view team_id, std::string_view suffix,
                                              const json::Raw& body);
  [[nodiscard]] Result<std::optional<std::vector<kolvaneapi::MarketplacePackage>>> TeamCatalog(
      const Context& ctx, std::string_view team_id);
  [[nodiscard]] Result<json::Raw> TeamMaintenance(const Context& ctx, std::string_view team_id,
                                                  std::string_view package_id,
                                                  const json::Raw& body);
  // Finds the maintainable team package's current release and runs copy with it while the
  // sign-in is confirmed current (under the account's lock: copy must stay local); gives
  // copy's text.
  [[nodiscard]] Result<std::string> MakeMaintenanceCopy(
      const Context& ctx, std::string_view team_id, std::string_view package_id,
      const std::function<Result<std::string>(std::string_view release_id)>& copy);

  int64_t maximum_bytes() const { return options_.maximum_bytes; }

 private:
  struct Snapshot {
    Preparation preparation;
    account::Credential credential;
    std::string object_key;
    std::string file_name;
    Time expires;
    bool busy = false;
    std::optional<kolvaneapi::PublisherRelease> result;
    std::optional<SubmitInput> terms;
  };
  Service(Options options, kolvaneapi::Client client);
  Result<Preparation> PrepareBytes(const Context& ctx, std::string_view package_id,
                                   std::string_view file_name, std::string_view bytes,
                                   const account::Credential& cred);
  Error Call(const Context& ctx, const account::Credential& cred,
             const std::function<Error(const kolvaneapi::Client&)>& fn);
  // CurrentCredential, then Call.
  Error CallCurrent(const Context& ctx, const std::function<Error(const kolvaneapi::Client&)>& fn);
  Time Now() const;

  Options options_;
  kolvaneapi::Client client_;
  std::mutex mu_;
  std::map<std::string, Snapshot, std::less<>> snapshots_;
};

}  // namespace pluvo::commercialruntime::publisher
