// The publisher service: preparations, submissions and the credential-bound pass-throughs.
#include "packages/commercialruntime/publisher/publisher.h"

#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/strings.h"

namespace pluvo::commercialruntime::publisher {
namespace {

using strings::HasSuffix;
using strings::ToLowerASCII;

// Accepts 1 byte up to and including maximum, and compares the extension in lower case, so
// "Pack.QVPACK" passes and "pack.zip" does not. Both the public Prepare and the shared
// PrepareBytes run it, the first so that bad input is refused before a credential is asked for.
bool ValidSnapshotInput(std::string_view package_id, std::string_view file_name,
                        std::string_view bytes, int64_t maximum) {
  return kolvaneapi::ValidMarketplaceID(package_id) && !bytes.empty() &&
         static_cast<int64_t>(bytes.size()) <= maximum &&
         HasSuffix(ToLowerASCII(file_name), ".qvpack");
}

}  // namespace

// Refuses a null account or a limit of zero or less up front, because later methods dereference
// options_.account without checking it. A base URL or HTTP option the client rejects surfaces here
// as the client's own error.
Result<std::unique_ptr<Service>> Service::New(Options options) {
  if (!options.account || options.maximum_bytes <= 0) {
    return Error("publisher configuration incomplete");
  }
  PLUVO_ASSIGN_OR_RETURN(kolvaneapi::Client client,
                         kolvaneapi::Client::New(options.base_url, options.http));
  // The constructor is private, so std::make_unique could not reach it. The options are moved only
  // after the client has been built from them.
  return std::unique_ptr<Service>(new Service(std::move(options), std::move(client)));
}

Service::Service(Options options, kolvaneapi::Client client)
    : options_(std::move(options)), client_(std::move(client)) {}

Time Service::Now() const { return options_.now ? options_.now() : Time::Now(); }

// Runs fn against the shared client under the given credential. Multi-step operations pass the
// same cred to each Call, which ties the whole sequence to one sign-in instead of to whoever is
// signed in at each step.
Error Service::Call(const Context& ctx, const account::Credential& cred,
                    const std::function<Error(const kolvaneapi::Client&)>& fn) {
  return kolvaneapi::CallBound(ctx, *options_.account, cred, client_, fn);
}

Error Service::CallCurrent(const Context& ctx,
                           const std::function<Error(const kolvaneapi::Client&)>& fn) {
  PLUVO_ASSIGN_OR_RETURN(account::Credential cred, options_.account->CurrentCredential(ctx));
  return Call(ctx, cred, fn);
}

// Resolves the publication identity first, because the exporter needs the assigned id, version and
// source ids to build the archive. The credential taken at the top serves the lookup, the upload
// and the stored snapshot.
Result<Preparation> Service::PrepareTarget(const Context& ctx, std::string_view local_package_id,
                                           std::string_view scope, std::string_view team_id,
                                           std::string_view publication_id,
                                           const ExportFunc& export_pack) {
  PLUVO_ASSIGN_OR_RETURN(account::Credential cred, options_.account->CurrentCredential(ctx));
  kolvaneapi::PublicationIdentity identity;
  PLUVO_TRY(Call(ctx, cred, [&](const kolvaneapi::Client& c) -> Error {
    PLUVO_ASSIGN_OR_RETURN(
        identity, c.PublicationTarget(ctx, local_package_id, scope, team_id, publication_id));
    return Error();
  }));
  // Declared before the guard below: locals are destroyed in reverse order, so the wipe runs while
  // the string still exists.
  std::string bytes;
  // Zeroed when the preparation ends, whatever its outcome.
  OnExit wipe([&bytes] { kolvaneapi::WipeBytes(bytes); });
  PLUVO_ASSIGN_OR_RETURN(
      ExportedArchive archive,
      export_pack(identity.publication_id, identity.version, identity.source_package_ids));
  bytes = std::move(archive.data);
  kolvaneapi::WipeBytes(archive.data);
  // The export is caller code and may take a while, so the sign-in is confirmed again before the
  // archive leaves the machine.
  PLUVO_TRY(kolvaneapi::ConfirmSignIn(ctx, *options_.account, cred));
  PLUVO_ASSIGN_OR_RETURN(
      Preparation prep, PrepareBytes(ctx, identity.publication_id, archive.file_name, bytes, cred));
  // PrepareBytes has already stored the snapshot and released mu_, so the lock is taken afresh to
  // finish the entry. Its id has not been returned to a caller yet.
  std::lock_guard lock(mu_);
  // The archive was exported under identity.version, while Submit would send the version from the
  // inspection. If the first is 1.0.0 and the second 1.1.0, the snapshot is dropped so that it
  // neither gets submitted nor takes up one of the stored places.
  if (prep.version != identity.version) {
    snapshots_.erase(prep.id);
    return Error("publication changed during preparation; refresh");
  }
  // Looked up again because another preparation may have swept the entry as expired since it was
  // stored.
  auto it = snapshots_.find(prep.id);
  if (it == snapshots_.end()) return Error("publication preparation disappeared");
  // Submit reads this target to hold the mode to the destination and to pass the team id on.
  // Snapshots made through Prepare keep an empty target, and their scope restricts no mode.
  it->second.preparation.target =
      kolvaneapi::PublicationTargetRecord{.scope = std::string(scope),
                                          .team_id = std::string(team_id),
                                          .publication_id = std::string(publication_id)};
  return it->second.preparation;
}

Result<Preparation> Service::Prepare(const Context& ctx, std::string_view local_package_id,
                                     std::string_view file_name, std::string_view bytes) {
  if (!ValidSnapshotInput(local_package_id, file_name, bytes, options_.maximum_bytes)) {
    return Error("invalid publishing snapshot");
  }
  PLUVO_ASSIGN_OR_RETURN(account::Credential cred, options_.account->CurrentCredential(ctx));
  return PrepareBytes(ctx, local_package_id, file_name, bytes, cred);
}

// Uploads, has the service inspect the upload, then stores a snapshot that Submit can find by id.
// Nothing is stored unless the remote steps succeed, so a failure before that point uses up no
// place in snapshots_.
Result<Preparation> Service::PrepareBytes(const Context& ctx, std::string_view package_id,
                                          std::string_view file_name, std::string_view bytes,
                                          const account::Credential& cred) {
  if (!ValidSnapshotInput(package_id, file_name, bytes, options_.maximum_bytes)) {
    return Error("invalid publishing snapshot");
  }
  kolvaneapi::Account& acct = *options_.account;
  std::string object_key;
  PLUVO_TRY(Call(ctx, cred, [&](const kolvaneapi::Client& c) -> Error {
    // The upload is handed its own sign-in check, bound to the same credential as the surrounding
    // call.
    PLUVO_ASSIGN_OR_RETURN(object_key, c.UploadSubmission(ctx, file_name, bytes, [&] {
      return kolvaneapi::ConfirmSignIn(ctx, acct, cred);
    }));
    return Error();
  }));
  kolvaneapi::InspectedSubmission inspection;
  PLUVO_TRY(Call(ctx, cred, [&](const kolvaneapi::Client& c) -> Error {
    PLUVO_ASSIGN_OR_RETURN(inspection, c.InspectSubmission(ctx, object_key));
    return Error();
  }));
  // The package id read from the uploaded archive must be the one asked for; otherwise a release
  // would be filed under a different package than the caller prepared.
  if (inspection.package.id != package_id) return Error("uploaded package identity changed");
  // A package without an existing record starts at 1.0.0. For an existing one the service's next
  // version is taken as it is, and a missing or empty value ends the preparation.
  std::string version = "1.0.0";
  if (inspection.existing_package.has_value()) {
    const std::optional<std::string>& next = inspection.existing_package->next_version;
    if (!next.has_value() || next->empty()) return Error("package version cannot be incremented");
    version = *next;
  }
  PLUVO_ASSIGN_OR_RETURN(std::string id, crypto::RandomHex(16));
  Snapshot snap{.preparation = Preparation{.id = id,
                                           .version = version,
                                           .package = inspection.package,
                                           .existing_package = inspection.existing_package},
                .credential = cred,
                .object_key = object_key,
                .file_name = std::string(file_name),
                .expires = Now().Add(kPreparationLifetime)};
  // Copied now because snap is moved into the map below.
  Preparation out = snap.preparation;
  // Storing inside WithCredential ties the new entry to the credential still being accepted. This
  // fixes the lock order as account first, then mu_; code holding mu_ must therefore not call into
  // the account, or the two could deadlock.
  Error stored = acct.WithCredential(cred, [&]() -> Error {
    std::lock_guard lock(mu_);
    const Time now = Now();
    // Expired entries are removed only here, when a new one is about to be stored; there is no
    // timer. Busy entries stay even when expired, since a running Submit still has to record its
    // result in them.
    for (auto it = snapshots_.begin(); it != snapshots_.end();) {
      if (!it->second.busy && now.After(it->second.expires)) {
        it = snapshots_.erase(it);
      } else {
        ++it;
      }
    }
    // Checked after the sweep, so only live or busy entries count: with 32 of them the next
    // preparation is refused.
    if (snapshots_.size() >= kMaxPreparations) {
      return Error("too many publishing snapshots; close unused dialogs and try later");
    }
    snapshots_.emplace(id, std::move(snap));
    return ctx.Err();
  });
  if (stored) return stored;
  return out;
}

// Works in three phases: claim the snapshot under mu_, talk to the service without the lock, then
// record the outcome under mu_ again. The busy flag keeps a second Submit out during the middle
// phase, so slow requests do not block other preparations.
Result<kolvaneapi::PublisherRelease> Service::Submit(const Context& ctx, const SubmitInput& input) {
  // The cast to unsigned turns a negative price into a huge one, so a single comparison covers
  // both ends: -1 becomes 18446744073709551615 and fails, 2147483647 passes. Team distribution
  // must be free of charge.
  const bool known_mode = input.mode == "PUBLIC_SALE" || input.mode == "TEAM_DISTRIBUTION";
  if (!known_mode || static_cast<uint64_t>(input.price) > static_cast<uint64_t>(kMaxPrice) ||
      (input.mode == "TEAM_DISTRIBUTION" && input.price != 0)) {
    return Error("invalid publishing terms");
  }
  Snapshot snap;
  {
    std::lock_guard lock(mu_);
    auto it = snapshots_.find(input.preparation_id);
    // Unknown, expired and busy preparations share one message. Expiry is strict: 900 seconds
    // after storing the snapshot is still usable, later it is not.
    if (it == snapshots_.end() || Now().After(it->second.expires) || it->second.busy) {
      return Error("publishing preparation expired or already in progress");
    }
    Snapshot& s = it->second;
    const std::string& scope = s.preparation.target.scope;
    if ((scope == "team" && input.mode != "TEAM_DISTRIBUTION") ||
        (scope == "market" && input.mode != "PUBLIC_SALE")) {
      return Error("publishing destination changed; prepare a new snapshot");
    }
    if (s.preparation.existing_package.has_value() &&
        s.preparation.existing_package->mode != input.mode) {
      return Error("package distribution mode cannot change");
    }
    // The first attempt that passes the checks fixes the terms, even if its requests fail later. A
    // retry at price 200 after an attempt at 100 is refused, because a draft with the old terms
    // may already be recorded.
    if (s.terms.has_value() && (s.terms->mode != input.mode || s.terms->price != input.price)) {
      return Error("publishing terms changed; prepare a new snapshot");
    }
    s.terms = input;
    s.busy = true;
    // A copy, since the requests below run without mu_ and must not refer into the map.
    snap = s;
  }
  std::optional<kolvaneapi::PublisherRelease> accepted;
  // The lambda gathers each early return into err, so that control always reaches the block that
  // clears busy.
  Error err = [&]() -> Error {
    PLUVO_TRY(kolvaneapi::ConfirmSignIn(ctx, *options_.account, snap.credential));
    // A repeated Submit after a success returns the stored release without another draft or
    // release request, though the sign-in must still be the one that made the preparation.
    if (snap.result.has_value()) {
      accepted = snap.result;
      return Error();
    }
    const kolvaneapi::InspectedPackage& pkg = snap.preparation.package;
    // The draft carries the terms and comes before the release. If the release request then fails,
    // no result is kept and a retry sends the draft again. The team id is empty for preparations
    // without a team.
    PLUVO_TRY(Call(ctx, snap.credential, [&](const kolvaneapi::Client& c) {
      return c.DraftSubmissionForTarget(ctx, pkg.id, pkg.name, pkg.description,
                                        pkg.derived_from_package_ids, input.mode, input.price,
                                        snap.preparation.target.team_id);
    }));
    kolvaneapi::PublisherRelease release;
    PLUVO_TRY(Call(ctx, snap.credential, [&](const kolvaneapi::Client& c) -> Error {
      PLUVO_ASSIGN_OR_RETURN(release, c.SubmitRelease(ctx, pkg.id, snap.object_key,
                                                      snap.preparation.version, snap.file_name));
      return Error();
    }));
    // An answer without a usable id, with another version or without a status counts as a failure.
    // Wrapping ErrUnavailable lets callers match it with Is.
    if (!kolvaneapi::ValidMarketplaceID(release.id) ||
        release.version != snap.preparation.version || release.status.empty()) {
      return Errorf("%w: invalid submitted release", kolvaneapi::ErrUnavailable());
    }
    accepted = release;
    return Error();
  }();
  std::lock_guard lock(mu_);
  auto it = snapshots_.find(input.preparation_id);
  if (it != snapshots_.end()) {
    it->second.busy = false;
    // Only a success is kept; after a failure the entry is merely released for another try with
    // the same terms.
    if (!err && !it->second.result.has_value()) it->second.result = accepted;
  }
  if (err) return err;
  return *accepted;
}

Result<std::vector<kolvaneapi::PublisherRecord>> Service::Packages(const Context& ctx) {
  std::vector<kolvaneapi::PublisherRecord> out;
  PLUVO_TRY(CallCurrent(ctx, [&](const kolvaneapi::Client& c) -> Error {
    PLUVO_ASSIGN_OR_RETURN(out, c.PublisherPackages(ctx));
    return Error();
  }));
  return out;
}

Error Service::Download(const Context& ctx, std::string_view release_id,
                        const kolvaneapi::Sink& sink) {
  // The limit for downloads is the same maximum_bytes that bounds uploaded archives.
  return CallCurrent(ctx, [&](const kolvaneapi::Client& c) {
    return c.DownloadArtifact(ctx, release_id, sink, options_.maximum_bytes);
  });
}

Result<json::Raw> Service::TeamRequest(const Context& ctx, std::string_view method,
                                       std::string_view team_id, std::string_view suffix,
                                       const json::Raw& body) {
  json::Raw out;
  PLUVO_TRY(CallCurrent(ctx, [&](const kolvaneapi::Client& c) -> Error {
    PLUVO_ASSIGN_OR_RETURN(out, c.TeamRequest(ctx, method, team_id, suffix, body));
    return Error();
  }));
  return out;
}

Result<std::optional<std::vector<kolvaneapi::MarketplacePackage>>> Service::TeamCatalog(
    const Context& ctx, std::string_view team_id) {
  // An absent list is passed through as nullopt, which callers can tell apart from an empty one.
  std::optional<std::vector<kolvaneapi::MarketplacePackage>> out;
  PLUVO_TRY(CallCurrent(ctx, [&](const kolvaneapi::Client& c) -> Error {
    PLUVO_ASSIGN_OR_RETURN(out, c.TeamCatalog(ctx, team_id));
    return Error();
  }));
  return out;
}

Result<json::Raw> Service::TeamMaintenance(const Context& ctx, std::string_view team_id,
                                           std::string_view package_id, const json::Raw& body) {
  json::Raw out;
  PLUVO_TRY(CallCurrent(ctx, [&](const kolvaneapi::Client& c) -> Error {
    PLUVO_ASSIGN_OR_RETURN(out, c.TeamMaintenance(ctx, team_id, package_id, body));
    return Error();
  }));
  return out;
}

// Uses one credential for the lookup and the copy, so a change of sign-in between them cannot pair
// one user's release with another's copy.
Result<std::string> Service::MakeMaintenanceCopy(
    const Context& ctx, std::string_view team_id, std::string_view package_id,
    const std::function<Result<std::string>(std::string_view release_id)>& copy) {
  PLUVO_ASSIGN_OR_RETURN(account::Credential cred, options_.account->CurrentCredential(ctx));
  std::string release_id;
  PLUVO_TRY(Call(ctx, cred, [&](const kolvaneapi::Client& c) -> Error {
    // Only the failure matters here: the returned identity is dropped, and a refusal by the
    // service ends the call before the catalog is read.
    PLUVO_TRY(c.PublicationTarget(ctx, package_id, "team", team_id, package_id).error());
    PLUVO_ASSIGN_OR_RETURN(auto catalog, c.TeamCatalog(ctx, team_id));
    release_id.clear();
    // An absent catalog is treated as an empty one and ends in the error below. The first entry
    // that meets all conditions wins; entries with the same id that cannot be published are passed
    // over.
    for (const kolvaneapi::MarketplacePackage& item :
         catalog.value_or(std::vector<kolvaneapi::MarketplacePackage>{})) {
      if (item.id == package_id && item.can_publish && item.status == "ACTIVE" &&
          item.current_release_id.has_value() && !item.current_release_id->empty()) {
        release_id = *item.current_release_id;
        return Error();
      }
    }
    return Error("team package is not available for maintenance");
  }));
  std::string text;
  PLUVO_TRY(options_.account->WithCredential(cred, [&]() -> Error {
    // A cancelled context is noticed before copy starts.
    PLUVO_TRY(ctx.Err());
    PLUVO_ASSIGN_OR_RETURN(text, copy(release_id));
    return Error();
  }));
  return text;
}

}  // namespace pluvo::commercialruntime::publisher
