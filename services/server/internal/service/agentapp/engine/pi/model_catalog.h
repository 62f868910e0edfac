// The pi model catalog: which models, reasoning levels and permission modes a pi run offers.
// It asks the pi program itself for its models, keeps those whose model connection is usable
// and enabled, labels and presents them by their connections, and adds the fixed permission
// choices. Asking pi means starting it, so the catalog also gives a fingerprint of
// everything the answer depends on, for callers that keep an earlier answer.
//
//   std::shared_ptr<ModelCatalog> catalog = NewPiModelCatalog(backend_config);
//   PLUVO_ASSIGN_OR_RETURN(PreparedCatalog prepared, catalog->PrepareCatalog(ctx, request));
//   PLUVO_ASSIGN_OR_RETURN(auto digest, prepared.fingerprint());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/agentpi/model_list.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/agentapp/engine/backend.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"
#include "services/server/internal/service/agentapp/engine/pi/bundle.h"
#include "services/server/internal/service/agentapp/engine/pi/descriptor.h"
#include "services/server/internal/service/agentapp/engine/pi/process_config.h"

namespace pluvo::service::agentapp::engine::pi {

inline constexpr std::string_view kPiProtocolBaseline = "pi-rpc-v1";
inline constexpr size_t kMaxAgentConfigStateBytes = 4u << 20;

[[nodiscard]] std::shared_ptr<ModelCatalog> NewPiModelCatalog(BackendConfig config);

// SHA-256 over the catalog's inputs: the request, the process configuration, the
// executable's identity, the pi home's "models.json", "mcp.json" and "auth.json" and the
// extension's content. A missing "auth.json" counts as the empty one pi writes in its place.
[[nodiscard]] Result<std::array<uint8_t, 32>> RuntimeConfigFingerprint(
    std::string_view workspace_dir, const std::function<uint64_t()>& account_revision,
    std::string_view project_id, std::string_view working_dir, const PiEngineProcessConfig& config);

// Lists pi's models in the working directory and offers those of usable connections, less
// the disabled ones, under their configured labels.
[[nodiscard]] Result<AgentRuntimeConfigResponse> InspectPiAgentRuntimeConfig(
    const Context& ctx, std::string_view working_dir, const PiEngineProcessConfig& config);

// The choices before the disabled connections are dropped: one model option per entry of an
// enabled connection that accepts the model, and the permission modes.
[[nodiscard]] AgentRuntimeConfigResponse PiAgentRuntimeConfigResponse(
    const std::vector<agentpi::ModelCatalogEntry>& entries, const AgentConnections& connections);

// The file's bytes, none when it does not exist; at most kMaxAgentConfigStateBytes.
[[nodiscard]] Result<std::optional<std::string>> ReadAgentRuntimeConfigState(
    const std::string& path);

}  // namespace pluvo::service::agentapp::engine::pi
