// The stored profiles and keys as the compatible-text plug-in reads them.
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::service::providerconnection::models {

Result<std::vector<ProfileMutation>> Connections::StoredProfiles(const Context& ctx) {
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(Stored stored, Load());
  return std::move(stored.profiles);
}

Result<std::string> Connections::StoredProfileKey(const Context& ctx, std::string_view profile_id) {
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(settings::StoredCredential key, ProfileKey(profile_id));
  return std::move(key.value);
}

}  // namespace pluvo::service::providerconnection::models
