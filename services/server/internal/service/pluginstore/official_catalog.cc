// The official plug-in catalog and its package downloads. Every transfer is an HTTPS GET
// without user information or redirects and with a bounded body, and a package reaches the
// installation pipeline only after its hash matches the catalog's.
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/http_client.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/host_platform.h"
#include "services/server/internal/service/pluginstore/package_archive.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::service::pluginstore {
namespace {

// Given to each transfer's own client. An installation fetches the catalog and then the package,
// so it can spend this time twice.
constexpr std::chrono::seconds kDownloadTimeout{120};
constexpr int64_t kMaxCatalogBytes = 2 << 20;
// Counted over the whole document, before entries for other platforms are dropped.
constexpr int64_t kMaxCatalogEntries = 300;
constexpr std::string_view kOfficialPrefix = "quorvel.";

// schema_version starts at 0, so a document that omits the field fails the check for version 1.
struct CatalogDocument {
  int64_t schema_version = 0;
  std::vector<CatalogEntry> plugins;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &CatalogDocument::schema_version),
                      json::Field("plugins", &CatalogDocument::plugins));
};

bool SafeDownloadURL(const std::string& raw) {
  if (raw.find('#') != std::string::npos) return false;
  Result<URL> url = ParseURL(raw);
  return url.ok() && url->scheme == "https" && !url->host.empty() && !url->user &&
         url->fragment.empty();
}

// The comparison is exact, so "Image" is unknown.
bool KnownCapability(std::string_view capability) {
  return capability == "agent" || capability == "text" || capability == "image" ||
         capability == "video" || capability == "audio";
}

// The checks of one entry offered to this host.
Error CheckCatalogEntry(const CatalogEntry& entry) {
  // The hash must decode to 32 bytes, that is 64 hexadecimal digits. The prefix test also guards
  // the substr below, which assumes that the id starts with kOfficialPrefix.
  Result<std::string> digest = crypto::HexDecode(entry.sha256);
  if (!digest.ok() || digest->size() != 32 || !SafeDownloadURL(entry.url) ||
      !strings::HasPrefix(entry.id, kOfficialPrefix)) {
    return ErrInvalidCatalogEntry();
  }
  if (!entry.ui) return Error("plugin presentation missing");
  // The entry stands for a manifest that is only partly known: the facts it does declare.
  generationengine::pluginrpc::Manifest manifest;
  manifest.schema_version = generationengine::pluginrpc::kManifestSchemaVersion;
  manifest.id = entry.id;
  // The integration name is the id without its prefix: "quorvel.demo" gives "demo". Plug-ins
  // connected as agent-tools have none.
  if (entry.ui->connection != "agent-tools") {
    manifest.host_integration = entry.id.substr(kOfficialPrefix.size());
  }
  // Cloned because the entry itself is moved into the resulting catalog afterwards and must keep
  // its contributions.
  if (entry.contributions) manifest.contributions = entry.contributions->Clone();
  PLUVO_TRY(entry.ui->ValidateCatalog(manifest.UIFacts()));
  for (const std::string& capability : entry.capabilities) {
    if (!KnownCapability(capability)) return Error("unknown plugin type");
  }
  return Error();
}

}  // namespace

// Download copies the pointer under the same mutex, so a transfer already running keeps the
// transport it began with.
void Service::UseDownloadTransportForTesting(std::shared_ptr<httpclient::Transport> transport) {
  std::unique_lock lock(mu_);
  download_transport_ = std::move(transport);
}

Result<std::string> Service::Download(const Context& ctx, const std::string& url,
                                      int64_t limit) const {
  // Checked here as well as in CheckCatalogEntry, because the configured catalog address passes
  // through no other check.
  if (!SafeDownloadURL(url)) return ErrHTTPSRequired();
  std::shared_ptr<httpclient::Transport> transport;
  {
    // The lock covers only the copy of the pointer; holding it during the transfer would block
    // every writer of the service for as long as the network takes.
    std::shared_lock lock(mu_);
    transport = download_transport_;
  }
  httpclient::Client client({.timeout = kDownloadTimeout, .transport = std::move(transport)});
  httpclient::Request request{.url = url};
  request.headers.Set("Cache-Control", "no-cache");
  request.max_response_bytes = 0;  // the handler bounds the body itself
  request.follow_redirects = false;

  std::string body;
  // Set once a 200 head has arrived. It splits failures by their moment: before it the source is
  // unavailable, after it the answer is ErrDownloadTooLarge.
  bool receiving = false;
  httpclient::StreamHandler handler{
      .on_head =
          [&](const httpclient::Response& head) {
            // A redirect is refused like any answer but the document itself.
            if (head.status != 200) return ErrSourceUnavailable();
            receiving = true;
            return Error();
          },
      .on_chunk =
          [&](std::string_view chunk) {
            // Tested before appending, so body never grows past the limit; a document of exactly
            // limit bytes is accepted.
            if (static_cast<int64_t>(body.size() + chunk.size()) > limit) {
              return ErrDownloadTooLarge();
            }
            body.append(chunk);
            return Error();
          }};
  Result<httpclient::Response> response = client.Stream(ctx, request, handler);
  if (!response.ok()) return receiving ? ErrDownloadTooLarge() : ErrSourceUnavailable();
  if (response->status != 200) return ErrSourceUnavailable();
  return body;
}

Result<OfficialCatalog> Service::Catalog(const Context& ctx) const {
  if (catalog_url_.empty()) return Error("official plugin catalog is not configured");
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, Download(ctx, catalog_url_, kMaxCatalogBytes));
  CatalogDocument document;
  // UnmarshalComplete returns an Error, which is true on failure. Unknown fields are allowed, so a
  // catalog that gains fields still loads under the same schema version.
  if (json::UnmarshalComplete(bytes, &document, {.allow_unknown_fields = true}) ||
      document.schema_version != 1 ||
      static_cast<int64_t>(document.plugins.size()) > kMaxCatalogEntries) {
    return ErrInvalidCatalog();
  }
  OfficialCatalog catalog{.schema_version = document.schema_version};
  std::set<std::string> accepted;
  for (CatalogEntry& entry : document.plugins) {
    // Entries for built-ins and for other platforms are dropped without a word; only the
    // versions offered to this host must all be sound.
    if (builtins_.contains(entry.id) || !HostPlatformMatches(entry.platform, entry.arch)) continue;
    PLUVO_TRY(CheckCatalogEntry(entry));
    // Ids are compared after the platform filter: one id may appear once for each platform, but
    // twice for this host makes the whole catalog invalid. Each id therefore offers this host at
    // most one version.
    if (!accepted.insert(entry.id).second) return ErrInvalidCatalogEntry();
    catalog.plugins.push_back(std::move(entry));
  }
  return catalog;
}

// This and the two methods below differ only in the InstallKind they hand to DownloadOfficial,
// which Install receives in the end.
Result<Installation> Service::InstallOfficial(const Context& ctx, const std::string& id,
                                              const std::string& version) {
  return DownloadOfficial(ctx, id, version, InstallKind::kNew);
}

Result<Installation> Service::UpdateOfficial(const Context& ctx, const std::string& id,
                                             const std::string& version) {
  return DownloadOfficial(ctx, id, version, InstallKind::kUpdate);
}

Result<Installation> Service::InstallCurrentOfficial(const Context& ctx, const std::string& id,
                                                     const std::string& version) {
  return DownloadOfficial(ctx, id, version, InstallKind::kCurrent);
}

Result<Installation> Service::DownloadOfficial(const Context& ctx, const std::string& id,
                                               const std::string& version, InstallKind kind) {
  // These refusals need no network, so they come before the catalog is fetched.
  if (quorvel_only_) return ErrRecordUnavailable();
  if (storage_err_) return ErrStorageUnavailable();
  if (!id.empty() && blocked_.contains(id)) return ErrRecordUnavailable();
  if (builtins_.contains(id)) return ErrBuiltinIdentity();
  Result<OfficialCatalog> catalog = Catalog(ctx);
  // Both errors are wrapped, so Is still finds the outer one and OperationFailureReason can name
  // the step that failed.
  if (!catalog.ok()) return Errorf("%w: %w", ErrCatalogUnavailable(), catalog.error());
  const CatalogEntry* listed = nullptr;
  for (const CatalogEntry& entry : catalog->plugins) {
    // The version must match exactly. If the catalog has moved from 1.2 to 1.3 since the request,
    // asking for 1.2 ends in ErrVersionNotFound instead of installing 1.3.
    if (entry.id == id && entry.version == version) {
      listed = &entry;
      break;
    }
  }
  if (listed == nullptr) return ErrVersionNotFound();
  Result<std::string> archive = Download(ctx, listed->url, kMaxPackageBytes);
  if (!archive.ok()) return Errorf("%w: %w", ErrDownloadFailed(), archive.error());
  // The digests are compared as text, so the catalog's is lowered first; one written in upper case
  // still matches.
  if (crypto::Sha256Hex(*archive) != strings::ToLowerASCII(listed->sha256)) {
    return ErrVerificationFailed();
  }
  // listed points into the local catalog, which stays unchanged until Install returns.
  return Install(*archive, kSourceOfficial, listed, kind);
}

}  // namespace pluvo::service::pluginstore
