#include "services/server/internal/domain/catalog_record.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::domain {
namespace {

Error Invalid(std::string_view context) { return Errorf("%w: %s", ErrInvalidCatalogData, context); }

// The host name of "host", "host:port" or "[v6]:port".
std::string_view HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  return host.substr(0, host.rfind(':'));
}

bool ValidStatus(std::string_view status) {
  return status == kCatalogStatusReady || status == kCatalogStatusMissing ||
         status == kCatalogStatusTrashed;
}

bool ValidObject(const AssetObject& object, std::string_view storage_kind) {
  return object.backend == storage_kind && !object.bucket.empty() &&
         ValidCatalogPath(object.key, false);
}

Error ValidateStorage(const CatalogRecord& r) {
  if (r.storage_kind == kStorageLocal) {
    if (!r.location.has_value() || r.object.has_value()) return Invalid("missing location");
    return r.location->Validate();
  }
  if (r.storage_kind == kStorageS3 || r.storage_kind == kStorageOSS) {
    if (r.location.has_value() || !r.object.has_value() ||
        !ValidObject(*r.object, r.storage_kind)) {
      return Invalid("object location");
    }
    return Error();
  }
  if (r.storage_kind == kStorageLinked) {
    // The library fetches linked URLs later, so they meet the same bar as source URLs.
    if (r.location.has_value() || r.object.has_value() || r.cover.has_value() ||
        strings::TrimSpace(r.url).empty() || !ValidCatalogWebURL(r.url)) {
      return Invalid("linked location");
    }
    return Error();
  }
  return Invalid("storage kind");
}

Error ValidateCover(const CatalogRecord& r) {
  if (!r.cover.has_value()) return Error();
  const AssetObject& cover = *r.cover;
  bool ok = ValidCatalogPath(cover.key, false) && cover.backend == r.storage_kind;
  // A local cover lies beside the file; a stored one must share the object's bucket.
  if (ok && r.storage_kind != kStorageLocal) {
    ok = r.object.has_value() && cover.bucket == r.object->bucket;
  }
  return ok ? Error() : Invalid("cover location");
}

}  // namespace

Error CatalogLocation::Validate() const {
  if ((root != kCatalogRootLibrary && root != kCatalogRootLegacyWork) ||
      !ValidCatalogPath(path, false)) {
    return Invalid("location");
  }
  return Error();
}

std::string CatalogLocation::Key() const { return root + "/" + path; }

bool ValidCatalogWebURL(std::string_view url) {
  if (url.size() > kMaxCatalogURLLength) return false;
  Result<URL> parsed = ParseURL(url);
  if (!parsed.ok()) return false;
  // ParseURL lower-cases the scheme, so "HTTPS:" passes as well.
  if (parsed->scheme != "http" && parsed->scheme != "https") return false;
  if (parsed->user.has_value()) return false;
  return !HostName(parsed->host).empty();
}

Error CatalogRecord::Validate() const {
  PLUVO_TRY(ValidateCatalogHeader(schema_version, revision, id, scope));
  if (!ValidStatus(status)) return Invalid("status");
  if (size_bytes < 0 || filename.empty()) return Invalid("file metadata");
  if (rating < 0 || rating > 5) return Invalid("rating must be between 0 and 5");
  if (!source_url.empty() && !ValidCatalogWebURL(source_url)) {
    return Invalid("source URL must be an HTTP or HTTPS URL");
  }
  if (!superseded_by.empty() &&
      (!ValidCatalogID(superseded_by) || status != kCatalogStatusTrashed || !trash_path.empty())) {
    return ErrInvalidCatalogData;
  }
  if (!trash_path.empty() &&
      (status != kCatalogStatusTrashed || !ValidCatalogPath(trash_path, false) ||
       !trash_path.starts_with(id + "/"))) {
    return Invalid("trash location");
  }
  PLUVO_TRY(ValidateStorage(*this));
  PLUVO_TRY(ValidateCover(*this));
  for (const CatalogAlias& alias : aliases) {
    if (alias.kind.empty() || !ValidCatalogID(alias.id)) return Invalid("alias");
  }
  return Error();
}

}  // namespace pluvo::domain
