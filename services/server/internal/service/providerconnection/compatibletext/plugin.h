// The compatible-text generation plug-in: the user's enabled model connection profiles
// offered as ordinary text routes "<provider>.text.<32 hex>", one per profile and model,
// rebuilt from the stored profiles at every catalog refresh and run by the OpenAI-compatible
// text provider. Route ids depend only on the profile and model ids, so renames and limit
// edits keep them.
//
//   PLUVO_ASSIGN_OR_RETURN(gen::Plugin plugin,
//                          CompatibleTextPlugin(connections, contribution));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/http_client.h"
#include "packages/base/result.h"
#include "packages/generationengine/plugin.h"
#include "packages/modelplugins/pluginapi/contributions.h"
#include "services/server/internal/service/providerconnection/models/connections.h"

namespace pluvo::service::providerconnection::compatibletext {

namespace gen = generationengine;

inline constexpr char kCompatibleTextService[] = "compatible-text@1";
inline constexpr char kRouteAdapter[] = "compatible-text-v1";

// "模型连接已变更，请重新选择 / Model connection changed; select a model again".
const Error& ErrConnectionChanged();

// The route id of one profile and model: provider_id + ".text." + the first 16 bytes of
// SHA-256(profile id, NUL, model id) in lowercase hexadecimal.
std::string ProfileTextRouteID(std::string_view provider_id, std::string_view profile_id,
                               std::string_view model_id);

// The text contribution must name "compatible-text@1" with the catalog source
// "model-profiles@1" (else models::ErrInvalidSettings). transport is for tests (null: libcurl).
[[nodiscard]] Result<gen::Plugin> CompatibleTextPlugin(
    std::shared_ptr<models::Connections> connections,
    const modelplugins::pluginapi::GenerationContribution& contribution,
    std::shared_ptr<httpclient::Transport> transport = nullptr);

}  // namespace pluvo::service::providerconnection::compatibletext
