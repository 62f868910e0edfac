// What the host does for a plug-in's host calls during a call: artifact transfer into the
// artifact sink and the project transaction. Steps of the call loop.
#pragma once

#include <cstdint>
#include <string>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/generationengine/pluginrpc/client.h"

namespace pluvo::generationengine::pluginrpc::internal {

// The lock a call holds for a project between its get and put.
struct ProjectTransaction {
  ProjectLocks::Release release;
  std::string account;
  std::string project;

  void ReleaseHeld() {
    if (release) std::exchange(release, nullptr)();
  }
};

Error StoreArtifact(const Client& client, Client::Process& process, const ArtifactRequest& request,
                    int64_t expected_id);

Error StoreProject(const Client& client, Client::Process& process, const ProjectRequest& request,
                   ProjectTransaction& transaction);

// Standard Base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);
// The same into out, reusing its buffer; false (and out empty) for anything else.
bool DecodeBase64To(std::string_view text, std::string* out);

}  // namespace pluvo::generationengine::pluginrpc::internal
