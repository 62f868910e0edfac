// The JSON client of the online business service for prompt packs: the public catalog, free
// claims, release downloads, the publisher's packages, the upload-inspect-draft-release
// sequence of publishing, publication identities and the team endpoints. It keeps no state
// besides its configuration and never stores a token: the token function is asked on every
// authenticated exchange.
//
//   PLUVO_ASSIGN_OR_RETURN(kolvaneapi::Client client, kolvaneapi::Client::New(base, {}, token));
//   PLUVO_ASSIGN_OR_RETURN(auto catalog, client.Catalog(ctx));
//
// Every identifier that goes into a path passes ValidMarketplaceID first; answers are read
// under 2 MiB, downloads stream to the caller's sink under the caller's limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/http_client.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"

namespace pluvo::commercialruntime::kolvaneapi {

// The three failures callers test with Is.
const Error& ErrAuthenticationRequired();  // "Kolvane authentication is required"
const Error& ErrRejected();                // "Kolvane rejected the prompt-pack operation"
const Error& ErrUnavailable();             // "Kolvane is unavailable"

// The content type of a pack archive on the wire.
inline constexpr std::string_view kPackContentType = "application/vnd.quorvel.prompt-pack";
// Answers of the JSON endpoints are read up to this many bytes.
inline constexpr int64_t kMaxAnswerBytes = int64_t{2} << 20;

// 1 to 64 ASCII characters: a letter or digit, then letters, digits, '.', '_' or '-'.
bool ValidMarketplaceID(std::string_view id);

struct MarketplacePackage {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<int64_t> price;
  std::optional<std::string> currency;
  std::string original_author_name;
  std::optional<std::string> current_release_id;
  std::string status;
  std::string publisher_user_id;
  std::optional<std::string> maintainer_user_id;
  bool can_publish = false;
  std::string version;
  std::string team_id;

  using M = MarketplacePackage;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &M::id), json::Field("name", &M::name),
      json::Field("description", &M::description), json::Field("price", &M::price),
      json::Field("currency", &M::currency),
      json::Field("originalAuthorName", &M::original_author_name),
      json::Field("currentReleaseId", &M::current_release_id),
      json::Field("status", &M::status, json::kOmitEmpty),
      json::Field("publisherUserId", &M::publisher_user_id, json::kOmitEmpty),
      json::Field("maintainerUserId", &M::maintainer_user_id, json::kOmitEmpty),
      json::Field("canPublish", &M::can_publish, json::kOmitEmpty),
      json::Field("version", &M::version, json::kOmitEmpty),
      json::Field("teamId", &M::team_id, json::kOmitEmpty));
};

struct PublisherRelease {
  std::string id;
  std::string version;
  std::string status;
  std::optional<std::string> rejection_reason;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &PublisherRelease::id), json::Field("version", &PublisherRelease::version),
      json::Field("status", &PublisherRelease::status),
      json::Field("rejectionReason", &PublisherRelease::rejection_reason));
};

struct PublisherPackage {
  std::string mode;
  std::string status;
  int64_t price = 0;
  std::optional<std::string> next_version;
  std::optional<PublisherRelease> latest_release;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("mode", &PublisherPackage::mode), json::Field("status", &PublisherPackage::status),
      json::Field("price", &PublisherPackage::price),
      json::Field("nextVersion", &PublisherPackage::next_version),
      json::Field("latestRelease", &PublisherPackage::latest_release));
};

struct PublisherRecord {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> team_id;
  std::string mode;
  std::string status;
  int64_t price = 0;
  std::string currency;
  std::optional<std::string> current_release_id;
  std::optional<std::string> next_version;
  std::optional<PublisherRelease> latest_release;
  bool can_download = false;

  using R = PublisherRecord;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &R::id), json::Field("name", &R::name),
      json::Field("description", &R::description), json::Field("teamId", &R::team_id),
      json::Field("mode", &R::mode), json::Field("status", &R::status),
      json::Field("price", &R::price), json::Field("currency", &R::currency),
      json::Field("currentReleaseId", &R::current_release_id),
      json::Field("nextVersion", &R::next_version),
      json::Field("latestRelease", &R::latest_release),
      json::Field("canDownload", &R::can_download));
};

struct PublicationTargetRecord {
  std::string scope;  // "market" or "team"
  std::string team_id;
  std::string publication_id;

  bool operator==(const PublicationTargetRecord&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("scope", &PublicationTargetRecord::scope),
      json::Field("teamId", &PublicationTargetRecord::team_id, json::kOmitEmpty),
      json::Field("publicationId", &PublicationTargetRecord::publication_id, json::kOmitEmpty));
};

struct PublicationIdentity {
  std::string publication_id;
  std::string version;
  PublicationTargetRecord target;
  std::optional<int64_t> team_revision;
  std::vector<std::string> source_package_ids;

  using P = PublicationIdentity;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("publicationId", &P::publication_id), json::Field("version", &P::version),
      json::Field("target", &P::target), json::Field("teamRevision", &P::team_revision),
      json::Field("sourcePackageIds", &P::source_package_ids));
};

struct InspectedPackage {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> derived_from_package_ids;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &InspectedPackage::id), json::Field("name", &InspectedPackage::name),
      json::Field("description", &InspectedPackage::description),
      json::Field("derivedFromPackageIds", &InspectedPackage::derived_from_package_ids,
                  json::kOmitEmpty));
};

struct InspectedSubmission {
  InspectedPackage package;
  std::optional<PublisherPackage> existing_package;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("package", &InspectedSubmission::package),
                      json::Field("existingPackage", &InspectedSubmission::existing_package));
};

// Hands over the access token of the account on whose behalf the client calls.
using TokenFunc = std::function<Result<std::string>(const Context&)>;
// Receives a download's bytes as they arrive.
using Sink = std::function<Error(std::string_view chunk)>;

struct ClientOptions {
  // Null: the libcurl transport.
  std::shared_ptr<httpclient::Transport> transport;
  // Limit of one JSON exchange. A download or an upload is held to it only for connecting
  // and for each stretch without progress, so a large archive on a slow line still arrives.
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
};

// Not changed after New; one client may serve concurrent calls.
class Client {
 public:
  [[nodiscard]] static Result<Client> New(std::string_view base_url, ClientOptions options = {},
                                          TokenFunc token = nullptr);

  // The same configuration with another token function.
  Client WithToken(TokenFunc token) const;
  const std::string& base_url() const { return base_url_; }

  // A null list in the answer gives none.
  [[nodiscard]] Result<std::optional<std::vector<MarketplacePackage>>> Catalog(
      const Context& ctx) const;
  [[nodiscard]] Error ClaimFree(const Context& ctx, std::string_view package_id) const;
  [[nodiscard]] Error DownloadArtifact(const Context& ctx, std::string_view release_id,
                                       const Sink& sink, int64_t maximum_bytes) const;
  [[nodiscard]] Result<std::vector<PublisherRecord>> PublisherPackages(const Context& ctx) const;
  // Asks for an upload slot and puts the bytes there; before_upload runs just before the
  // bytes leave and its failure stops the upload. Gives the archive's storage key.
  [[nodiscard]] Result<std::string> UploadSubmission(
      const Context& ctx, std::string_view file_name, std::string_view bytes,
      const std::function<Error()>& before_upload = nullptr) const;
  [[nodiscard]] Result<InspectedSubmission> InspectSubmission(const Context& ctx,
                                                              std::string_view object_key) const;
  [[nodiscard]] Error DraftSubmissionForTarget(const Context& ctx, std::string_view package_id,
                                               std::string_view name, std::string_view description,
                                               const std::vector<std::string>& derived_ids,
                                               std::string_view mode, int64_t price,
                                               std::string_view team_id) const;
  [[nodiscard]] Result<PublisherRelease> SubmitRelease(const Context& ctx,
                                                       std::string_view package_id,
                                                       std::string_view object_key,
                                                       std::string_view version,
                                                       std::string_view file_name) const;
  [[nodiscard]] Result<PublicationIdentity> PublicationTarget(
      const Context& ctx, std::string_view local_package_id, std::string_view scope,
      std::string_view team_id, std::string_view publication_id) const;
  // body: one JSON value, or empty for none. The answer's data as it came.
  [[nodiscard]] Result<json::Raw> TeamRequest(const Context& ctx, std::string_view method,
                                              std::string_view team_id, std::string_view suffix,
                                              const json::Raw& body) const;
  [[nodiscard]] Result<std::optional<std::vector<MarketplacePackage>>> TeamCatalog(
      const Context& ctx, std::string_view team_id) const;
  [[nodiscard]] Result<json::Raw> TeamMaintenance(const Context& ctx, std::string_view team_id,
                                                  std::string_view package_id,
                                                  const json::Raw& body) const;

 private:
  Client() = default;
  // One JSON exchange; data receives the answer's data member when given.
  Error Exchange(const Context& ctx, std::string_view method, std::string_view path,
                 const std::optional<std::string>& body, bool with_token, json::Raw* data) const;
  Result<std::string> BearerToken(const Context& ctx) const;

  std::string base_url_;
  std::string base_scheme_;
  std::string base_host_;
  std::shared_ptr<const httpclient::Client> http_;
  std::chrono::milliseconds timeout_{0};
  TokenFunc token_;
};

// Overwrites the bytes of a buffer that held an archive, so they do not linger in freed memory.
void WipeBytes(std::string& bytes);

}  // namespace pluvo::commercialruntime::kolvaneapi
