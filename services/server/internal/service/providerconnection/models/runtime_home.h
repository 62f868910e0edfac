// Service: the model connections of the studio's agent runtime. So far it describes the pi
// home that runtime gives pi: the configured one, else the private home inside the
// workspace; either way isolated from the user's own pi home and without its shared skills.
//
//   models::Service models(pi_home);
//   RuntimeHomeDescriptor home = models.DescribePiRuntimeHome(ctx, workspace_dir);
#pragma once

#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "services/server/internal/service/agentskill/service.h"

namespace pluvo::service::providerconnection::models {

// The skill inventory reads the home through this description.
using RuntimeHomeDescriptor = agentskill::RuntimeHomeDescriptor;

// <workspace>/.quorvel-pluvo/runtime/agents/pi.
std::string DefaultPiHome(std::string_view workspace_dir);

// The directory of a pi home that holds the model snapshots runs are given, each written
// atomically.
inline constexpr std::string_view kModelSnapshotsDirName = "model-snapshots";

class Service {
 public:
  explicit Service(std::string pi_home = "") : pi_home_(std::move(pi_home)) {}

  // Never fails.
  RuntimeHomeDescriptor DescribePiRuntimeHome(const Context& ctx,
                                              std::string_view workspace_dir) const;

 private:
  std::string pi_home_;
};

}  // namespace pluvo::service::providerconnection::models
