// Manifests for the package tests: a local API-key image provider that passes every rule,
// from which each test changes one thing.
#pragma once

#include <string>

#include "packages/generationengine/pluginrpc/manifest.h"

namespace pluvo::generationengine::pluginrpc::testing {

// Both languages are filled in because a name without Chinese fails the identity check.
// Text("Key") gives "Key" under en and "中文Key" under zh-CN.
inline LocalizedText Text(const std::string& en) { return {{"en", en}, {"zh-CN", "中文" + en}}; }

// The id is the one part that varies. Family, version, provider and model stay fixed, so routes
// made with different ids share one family and version. auth_keys stays empty here, and a caller
// that wants a credential on the route adds it afterwards.
inline ModelRoute ImageRoute(const std::string& id) {
  return ModelRoute{.id = id,
                    .family_id = "acme.images.flux",
                    .version_id = "acme.images.flux-1",
                    .label = "Flux",
                    .kind = "image",
                    .provider = "acme.images",
                    .model = "flux-1",
                    .status = "available"};
}

inline Manifest LocalImageProvider() {
  Manifest m;
  // The order of the services matters to the tests: the missing-requirement case drops the last
  // one and expects plugin-rpc@1 in the message.
  m.requires_ = HostRequirements{.rpc = 1,
                                 .services = {"capabilities@1", "catalog-presentation@1",
                                              "generation@1", "owned-contract@1", "plugin-rpc@1"}};
  m.schema_version = 4;
  m.id = "acme.images";
  m.version = "1.0.0";
  m.name = Text("Acme images");
  m.description = Text("Images from Acme");
  m.platform = "darwin";
  m.arch = "arm64";
  m.entrypoint = "bin/run";
  m.capabilities = {"image"};
  Descriptor d;
  d.request_validation = "rpc";
  // Setup rules pair with fields by name and their counts must match: one rule and one field here,
  // both apiKey.
  d.setup_rules = {{"apiKey", SetupRule{.kind = "bearer-key"}}};
  d.id = "acme.images";
  d.catalog.families = {{.id = "acme.images.flux", .label = "Flux", .kind = "image"}};
  d.catalog.versions = {{.id = "acme.images.flux-1",
                         .family_id = "acme.images.flux",
                         .label = "Flux 1",
                         .kind = "image",
                         .canonical_model = "flux-1"}};
  d.catalog.routes = {ImageRoute("acme.images.flux-1")};
  // The key has to be among the credentials declared below, or the owned-contract check refuses
  // the route.
  d.catalog.routes[0].auth_keys = {"acme.images.key"};
  d.catalog.providers = {{.id = "acme.images", .label = "Acme", .provider_type = "official"}};
  d.credentials = {{.id = "acme.images.key", .label = "Key", .description = "API key"}};
  d.fields = {
      {.name = "apiKey", .label = "API key", .kind = "secret", .credential_id = "acme.images.key"}};
  // With async_state_version left at its default, this flag is what gives the route an executor;
  // the "no factory" case clears it.
  d.synchronous = true;
  // The descriptor is copied, so a change to d after this line would not reach the manifest.
  m.generation = d;
  m.contributions = modelplugins::pluginapi::Contributions{
      .image = modelplugins::pluginapi::GenerationContribution{.service = "plugin-rpc@1",
                                                               .provider_id = "acme.images",
                                                               .catalog_source = "generation@1"}};
  UI ui;
  ui.schema_version = 1;
  ui.group = {.id = "image", .title = Text("Image")};
  ui.connection = "provider";
  ui.provider_id = "acme.images";
  ui.credential_ids = {"acme.images.key"};
  ui.auth.kind = "api-key";
  ui.actions = std::vector<std::string>{"configure"};
  ui.panels = std::vector<std::string>{};
  ui.fields = std::vector<UIField>{{.name = "apiKey", .kind = "secret", .label = Text("Key")}};
  m.ui = ui;
  return m;
}

}  // namespace pluvo::generationengine::pluginrpc::testing
