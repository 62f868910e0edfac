/*
 * Validates links and prepared uses of assets and derives the ids that uses are stored under. A
 * link passes through the common header check, then the owner check, then a rule chosen by its
 * kind; the first failure is returned. The id function is independent of validation and does not
 * check its arguments.
 */
#include "services/server/internal/domain/catalog_link.h"

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"

namespace pluvo::domain {
namespace {

Error ValidateKind(const CatalogLink& link) {
  if (link.kind == kLinkDocumentBinding) {
    // A binding names its document twice, as document and as owner, and both must agree; it exists
    // only in project scopes.
    if (link.scope.kind != kCatalogScopeProject || link.document_id.empty() ||
        link.document_id != link.owner_id) {
      return ErrInvalidCatalogData;
    }
    return Error();
  }
  if (link.kind == kLinkGenerationInput || link.kind == kLinkGenerationOutput ||
      link.kind == kLinkProjectReference) {
    return Error();
  }
  if (link.kind == kLinkSelectedResource) {
    if (link.resource_type.empty()) {
      return Errorf("%w: selected resource owner", ErrInvalidCatalogData);
    }
    return Error();
  }
  if (link.kind == kLinkGenerationList) {
    if (link.scope_id.empty() || link.media_kind.empty()) {
      return Errorf("%w: generation list owner", ErrInvalidCatalogData);
    }
    return Error();
  }
  // Reached by an empty or unknown kind, so a new kind must be added above before its links
  // validate.
  return Errorf("%w: link kind", ErrInvalidCatalogData);
}

}  // namespace

Error CatalogLink::Validate() const {
  PLUVO_TRY(ValidateCatalogHeader(schema_version, revision, id, scope));
  // Slot -1 is refused for "generation-output" but accepted for "selected-resource".
  if (!ValidCatalogID(asset_id) || owner_id.empty() ||
      (slot_index < 0 && kind != kLinkSelectedResource)) {
    return Errorf("%w: link owner", ErrInvalidCatalogData);
  }
  return ValidateKind(*this);
}

Error CatalogPreparedUse::Validate() const {
  bool known_state = state == kPreparedUsePreparing || state == kPreparedUseReleased ||
                     state == kPreparedUseRetained;
  // Trimming serves the test only; the stored owner fields keep their blanks.
  if (!ValidCatalogID(id) || strings::TrimSpace(owner_kind).empty() ||
      strings::TrimSpace(owner_id).empty() || !known_state) {
    return ErrInvalidCatalogData;
  }
  return Error();
}

std::string CatalogUseID(std::string_view scope_kind, std::string_view scope_id,
                         std::string_view kind, std::string_view owner_id, int64_t slot_index) {
  // With other fields equal, slots 0 and 2 of "generation-output" give two ids, while for
  // "document-binding" both give the same one.
  if (kind != kLinkGenerationInput && kind != kLinkGenerationOutput) slot_index = 0;
  std::string input;
  input.append(scope_kind);
  input.push_back(':');
  input.append(scope_id);
  // The separator keeps field boundaries in the hash: without it, kind "ab" with owner "c" would
  // equal kind "a" with owner "bc".
  input.push_back('\0');
  input.append(kind);
  input.push_back('\0');
  input.append(owner_id);
  input.push_back('\0');
  input.append(std::to_string(slot_index));
  std::string digest = crypto::Sha256(input);
  // The result is 4 + 40 = 44 characters and satisfies ValidCatalogID, so it can be used as a
  // link's id.
  return "use-" + crypto::HexEncode(std::string_view(digest).substr(0, 20));
}

}  // namespace pluvo::domain
