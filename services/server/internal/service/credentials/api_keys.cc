// The API key operations of Service: which provider credentials the settings page lists,
// in which order, and setting or clearing one of them.
#include <algorithm>
#include <iterator>
#include <set>

#include "packages/base/strings.h"
#include "services/server/internal/service/credentials/service.h"

namespace pluvo::service::credentials {
namespace {

// The rank is the index in kProviderPriority. An id that is not listed makes std::find return the
// end, so it gets the array's length, which places it after the listed ones and level with other
// unlisted ids.
size_t PriorityRank(std::string_view id) {
  const auto* found = std::find(std::begin(kProviderPriority), std::end(kProviderPriority), id);
  return static_cast<size_t>(found - std::begin(kProviderPriority));
}

// The spec arrives const, so its strings are moved out of a clone. The configured, source and
// masked fields stay blank here because they depend on the stored value, which ListAPIKeys reads.
APIKeyProvider RowOf(const generationengine::CredentialSpec& original) {
  generationengine::CredentialSpec spec = original.Clone();
  return APIKeyProvider{.id = std::move(spec.id),
                        .label = std::move(spec.label),
                        .description = std::move(spec.description),
                        .configured = false,
                        .source = "",
                        .masked = "",
                        .credential_label = std::move(spec.credential_label),
                        .placeholder = std::move(spec.placeholder),
                        .help = std::move(spec.help),
                        .credential_kind = std::move(spec.credential_kind),
                        .local_cli = spec.local_cli,
                        .prefer_fresh_login = spec.prefer_fresh_login,
                        .access_hint = std::move(spec.access_hint),
                        .access_hint_translations = std::move(spec.access_hint_translations),
                        .capabilities = {std::string(kCapabilityGeneration)}};
}

// The priority providers first in the priority order, the rest as they came.
void OrderGenerationCredentialProviders(std::vector<APIKeyProvider>& rows) {
  // Unlisted ids all tie, so the sort must be stable; std::sort could shuffle them.
  std::stable_sort(rows.begin(), rows.end(), [](const APIKeyProvider& a, const APIKeyProvider& b) {
    return PriorityRank(a.id) < PriorityRank(b.id);
  });
}

}  // namespace

// Rebuilt from the catalog on each call, and empty without one.
std::vector<APIKeyProvider> Service::APIKeyProviders() const {
  std::shared_ptr<const Catalog> catalog = CatalogRef();
  if (!catalog) return {};
  std::vector<APIKeyProvider> rows;
  std::set<std::string, std::less<>> taken;
  for (const generationengine::ProviderCredentials& group : catalog->GenerationCredentialGroups()) {
    if (!catalog->CredentialProviderEnabled(group.provider_id)) continue;
    for (const generationengine::CredentialSpec& spec : group.credentials) {
      // The first row of an id wins. Disabled groups are skipped before this insert, so they
      // cannot claim an id that an enabled group offers later.
      if (!taken.insert(spec.id).second) continue;
      rows.push_back(RowOf(spec));
    }
  }
  OrderGenerationCredentialProviders(rows);
  return rows;
}

// Searches the same filtered list the settings page shows, so a credential found only in disabled
// groups counts as not found.
std::pair<APIKeyProvider, bool> Service::FindAPIKeyProvider(std::string_view provider_id) const {
  for (APIKeyProvider& row : APIKeyProviders()) {
    if (row.id == provider_id) return {std::move(row), true};
  }
  return {APIKeyProvider{}, false};
}

// Unlike the listing, this does not ask whether a group is enabled, so a switched-off provider
// still has its name. Empty labels are passed over, and the id itself is the last resort.
std::string Service::ProviderLabel(std::string_view provider_id) const {
  if (std::shared_ptr<const Catalog> catalog = CatalogRef()) {
    for (const generationengine::ProviderCredentials& group :
         catalog->GenerationCredentialGroups()) {
      for (const generationengine::CredentialSpec& spec : group.credentials) {
        if (spec.id == provider_id && !spec.label.empty()) return spec.label;
      }
    }
  }
  return std::string(provider_id);
}

// The id is not checked against the catalog here; it goes to Get as given.
Result<StoredCredential> Service::GetAPIKey(const Context& ctx, std::string_view provider_id) {
  PLUVO_TRY(ctx.Err());
  return Get(provider_id);
}

// One failed Get fails the whole list. With no rows the store is never read, so the call succeeds
// even without a store.
Result<APIKeyList> Service::ListAPIKeys(const Context& ctx) {
  PLUVO_TRY(ctx.Err());
  APIKeyList list;
  list.providers = APIKeyProviders();
  for (APIKeyProvider& row : list.providers) {
    PLUVO_ASSIGN_OR_RETURN(StoredCredential stored, Get(row.id));
    row.configured = !stored.value.empty();
    row.source = std::move(stored.source);
    // A sign-in slot holds a marker rather than a key, so there is nothing to mask.
    if (row.credential_kind != kCredentialKindOAuth) row.masked = MaskAPIKey(stored.value);
  }
  return list;
}

// An empty credential kind counts as an API key.
Result<APIKeyProvider> Service::WritableProvider(std::string_view provider_id) const {
  auto [row, found] = FindAPIKeyProvider(provider_id);
  if (!found) return ErrProviderNotFound;
  if (!row.credential_kind.empty() && row.credential_kind != kCredentialKindAPIKey) {
    return ErrSignInOnly;
  }
  return row;
}

// The provider is checked before the value, so an unknown id with a blank value answers
// ErrProviderNotFound. If the final listing fails, the write has already been made.
Result<APIKeyList> Service::SetAPIKey(const Context& ctx, std::string_view provider_id,
                                      std::string_view value) {
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(APIKeyProvider row, WritableProvider(provider_id));
  if (strings::TrimSpace(value).empty()) return ErrAPIKeyRequired;
  PLUVO_TRY(Set(row.id, value));
  return ListAPIKeys(ctx);
}

// Refuses the same providers as SetAPIKey, so a sign-in slot cannot be cleared through here.
Result<APIKeyList> Service::ClearAPIKey(const Context& ctx, std::string_view provider_id) {
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(APIKeyProvider row, WritableProvider(provider_id));
  PLUVO_TRY(Clear(row.id));
  return ListAPIKeys(ctx);
}

}  // namespace pluvo::service::credentials
