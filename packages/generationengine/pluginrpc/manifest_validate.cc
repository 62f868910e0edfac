// Manifest::Validate: the single gate for a manifest, first failure wins.
#include <re2/re2.h>

#include <algorithm>

#include "packages/base/strings.h"
#include "packages/generationengine/pluginrpc/declarations.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "packages/generationengine/pluginrpc/owned_contract.h"
#include "packages/modelplugins/pluginapi/capabilities.h"

namespace pluvo::generationengine::pluginrpc {
namespace {

namespace api = modelplugins::pluginapi;

// The size limits in this group are inclusive: 100 bytes pass and 101 fail.
constexpr size_t kMaxIDBytes = 100;
constexpr size_t kMaxVersionBytes = 80;
constexpr size_t kMaxFields = 64;
constexpr size_t kMaxCredentials = 32;
constexpr size_t kMaxRoutes = 2048;
// State versions run from 1 to 100. Zero means that there is no async factory.
constexpr int64_t kMaxStateVersion = 100;

// Built on first use and deliberately not freed, so no destructor runs at exit. The first segment
// starts with a letter and at least one dotted segment must follow: "acme.images" and
// "quorvel.9acme" match, "acme" does not.
const RE2& IDPattern() {
  static const RE2* const kPattern = new RE2(R"(^[a-z][a-z0-9-]*(\.[a-z0-9-]+)+$)");
  return *kPattern;
}

// Three numeric parts with an optional suffix after a hyphen: "1.2.3-beta.1" matches, "1.2" does
// not.
const RE2& VersionPattern() {
  static const RE2* const kPattern = new RE2(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-[a-zA-Z0-9.-]+)?$)");
  return *kPattern;
}

// The added dot keeps neighbours apart: for "acme.images", the value "acme.images.flux" is inside,
// while "acme.images2.flux" and "acme.images" itself are outside.
bool InNamespace(std::string_view value, const std::string& id) {
  return strings::HasPrefix(value, id + ".");
}

// Settles form, host requirements and namespace before the later checks compare other ids with
// this one.
Error CheckIdentity(const Manifest& m, bool official) {
  if (m.schema_version != kManifestSchemaVersion || m.id.size() > kMaxIDBytes ||
      !RE2::FullMatch(m.id, IDPattern()) || m.version.size() > kMaxVersionBytes ||
      !RE2::FullMatch(m.version, VersionPattern()) || !api::Complete(m.name)) {
    return Error("invalid plugin manifest");
  }
  PLUVO_TRY(m.ValidateHostRequirements());
  if (!official && (strings::HasPrefix(m.id, kOfficialNamespace) || !m.host_integration.empty())) {
    return Error("local plugins cannot claim official identities or host integrations");
  }
  // The general pattern is wider than what counts as an owner: "quorvel.9acme" and
  // "quorvel.acme.more" match it but have no owner, so they stop here.
  if (official && m.OfficialOwner().empty()) return Error("invalid official plugin namespace");
  if (m.capabilities.empty()) return Error("plugin capabilities missing");
  for (const std::string& capability : m.capabilities) {
    if (!api::IsCapability(capability)) return Error("unknown plugin capability");
  }
  // A local package with a host integration was already refused above, so this comparison concerns
  // official ones. For "quorvel.acme" the integration must be "acme".
  if (!m.host_integration.empty() && m.host_integration != m.OfficialOwner()) {
    return Error("official integration must match its package namespace");
  }
  return Error();
}

// Needs m.generation to be set; Validate returns through CheckWithoutExecutor when it is not.
Error CheckExecutorShape(const Manifest& m, bool official) {
  const Descriptor& d = *m.generation;
  if (!internal::ValidPackagePath(m.entrypoint)) return Error("invalid plugin entrypoint");
  for (const std::string& executable : m.executables) {
    // For a local package a single listed executable is enough to fail, however well formed its
    // path. Official packages may list them if they are CLI integrations.
    if (!internal::ValidPackagePath(executable) || !official || !m.IsCLIIntegration()) {
      return Error("invalid bundled executable");
    }
  }
  PLUVO_TRY(internal::ValidateOwnedContract(m, official));
  // An integration whose agent the host provides must come without a generation descriptor, which
  // is the path CheckWithoutExecutor handles.
  std::optional<api::AgentContribution> hosted = api::Hosted(m.host_integration).agent;
  if (hosted) return Error("host-managed integrations cannot replace their executor");
  if (m.IsCLIIntegration()) {
    // A CLI integration has remote setup, state version 1, a fixed catalog and exactly one
    // executable.
    if (!d.remote_setup || d.async_state_version != 1 || d.dynamic || m.executables.size() != 1) {
      return Error("unsupported CLI execution contract");
    }
    if (!d.queue_policy || d.queue_policy->scope != "plugin") {
      return Error("CLI plugin must preserve its queue scope");
    }
    // The scope alone does not suffice: each route needs its own entry in route_queue_policies,
    // looked up by route id.
    for (const ModelRoute& route : d.catalog.routes) {
      if (!d.route_queue_policies.contains(route.id)) {
        return Error("CLI plugin must preserve route queue identities");
      }
    }
    // An early receipt is accepted only together with observation; cancellation, synchronous and
    // streaming execution are refused outright for a CLI integration.
    if (d.cancellation || d.synchronous || d.streaming || (d.early_receipt && !d.observation)) {
      return Error("unsupported CLI binary or receipt contract");
    }
  } else if (d.remote_setup) {
    return Error("remote authentication is reserved for official CLI plugins");
  }
  if (m.ConnectionView() && (!d.dynamic || d.async_state_version != 1)) {
    return Error("unsupported connection execution contract");
  }
  // A dynamic descriptor may start with an empty catalog; a fixed one must list at least one
  // route.
  if (!d.dynamic && d.catalog.routes.empty()) return Error("plugin routes missing");
  if (d.fields.size() > kMaxFields || d.credentials.size() > kMaxCredentials ||
      d.catalog.routes.size() > kMaxRoutes || d.route_queue_policies.size() > kMaxRoutes) {
    return Error("plugin declarations exceed limits");
  }
  return Error();
}

Error CheckExecutorRoutes(const Manifest& m, bool official) {
  const Descriptor& d = *m.generation;
  if (!official && d.id != m.id) return Error("local generation identity must match the package");
  for (const ModelRoute& route : d.catalog.routes) {
    if (route.execution_budget) PLUVO_TRY(route.execution_budget->Validate());
    PLUVO_TRY(api::ValidatePricing(route.pricing));
    // Pricing is checked for its own form first, so this message means that the pricing is well
    // formed but nothing can estimate with it.
    if (route.pricing && !d.estimation) return Error("pricing requires an estimate executor");
  }
  // Together with CheckIdentity this ties three names: for "quorvel.acme", the host integration
  // and the generation id are both "acme".
  if (official && d.id != m.host_integration) return Error("official generation identity mismatch");
  // One of the three ways to execute is enough. A negative version gets past this test because it
  // is not zero, and the range check below refuses it.
  if (!d.synchronous && !d.streaming && d.async_state_version == 0) {
    return Error("missing generation factory");
  }
  if (d.async_state_version < 0 || d.async_state_version > kMaxStateVersion) {
    return Error("invalid state version");
  }
  if ((d.observation || d.cancellation) && d.async_state_version == 0) {
    return Error("async operations require an async factory");
  }
  return Error();
}

// Runs last for local packages, when d.id is already known to equal m.id. Owned things must lie
// below the package id, except providers, which must carry the id itself.
Error CheckLocalOwnership(const Manifest& m) {
  const Descriptor& d = *m.generation;
  for (const CredentialSpec& credential : d.credentials) {
    // An empty credential kind is accepted along with "apiKey"; others, such as "oauth", are
    // refused.
    if (!InNamespace(credential.id, m.id) || credential.local_cli ||
        (!credential.credential_kind.empty() && credential.credential_kind != "apiKey")) {
      return Error("credential outside plugin namespace");
    }
  }
  auto declared = [&](std::string_view id) {
    return std::any_of(d.credentials.begin(), d.credentials.end(),
                       [&](const CredentialSpec& c) { return c.id == id; });
  };
  for (const SetupField& field : d.fields) {
    if (field.kind == "secret" && !declared(field.credential_id)) {
      return Error("secret field must reference a declared plugin credential");
    }
  }
  // The reverse of the loop above. Together they leave no secret field without a credential and no
  // credential without a secret field to fill it.
  for (const CredentialSpec& credential : d.credentials) {
    bool named = std::any_of(d.fields.begin(), d.fields.end(), [&](const SetupField& f) {
      return f.kind == "secret" && f.credential_id == credential.id;
    });
    if (!named) return Error("plugin credentials require secret setup fields");
  }
  for (const ModelRoute& route : d.catalog.routes) {
    if (!InNamespace(route.id, m.id) || route.provider != m.id) {
      return Error("route outside plugin namespace");
    }
    // A route without auth keys passes, since there is nothing to look up.
    for (const std::string& key : route.auth_keys) {
      if (!declared(key)) return Error("route credential outside plugin namespace");
    }
  }
  for (const ProviderInfo& provider : d.catalog.providers) {
    if (provider.id != m.id) return Error("provider outside plugin namespace");
  }
  for (const ModelFamily& family : d.catalog.families) {
    if (!InNamespace(family.id, m.id)) return Error("family outside plugin namespace");
  }
  for (const ModelVersion& version : d.catalog.versions) {
    if (!InNamespace(version.id, m.id)) return Error("model version outside plugin namespace");
  }
  return Error();
}

Error CheckWithoutExecutor(const Manifest& m) {
  if (m.AgentTools() != nullptr) return internal::ValidateToolEntrypoint(m);
  std::optional<api::AgentContribution> hosted = api::Hosted(m.host_integration).agent;
  // These two hosted services can stand without an executor, provided the package ships nothing to
  // run: no entrypoint or executables, and "any" for platform and arch.
  bool hosted_only =
      hosted && (hosted->service == "pi-account@1" || hosted->service == "model-profiles@1");
  if (!hosted_only || !m.entrypoint.empty() || m.platform != "any" || m.arch != "any" ||
      !m.executables.empty()) {
    return Error("plugin has no execution contribution");
  }
  return Error();
}

}  // namespace

// The order is part of the contract, as callers see just the first failure. ui is tested before it
// is dereferenced, and generation before the executor checks that read it.
Error Manifest::Validate(bool official) const {
  PLUVO_TRY(CheckIdentity(*this, official));
  if (!ui) return Error("plugin presentation missing");
  PLUVO_TRY(ui->Validate(UIFacts(), official));
  PLUVO_TRY(internal::ValidateManagement(*this, official));
  PLUVO_TRY(internal::ValidateContributions(*this, official));
  if (!official) {
    std::optional<api::ToolRuntimeResources> runtime = RuntimeResources();
    // The conditional yields a temporary vector that the loop keeps alive. Without runtime
    // resources it is empty and the body does not run.
    for (const std::string& project : runtime ? runtime->project_ids : std::vector<std::string>{}) {
      if (!InNamespace(project, id)) {
        return Error("local runtime resources must use the plugin namespace");
      }
    }
  }
  if (!generation) return CheckWithoutExecutor(*this);
  PLUVO_TRY(CheckExecutorShape(*this, official));
  PLUVO_TRY(CheckExecutorRoutes(*this, official));
  if (!official) PLUVO_TRY(CheckLocalOwnership(*this));
  return Error();
}

}  // namespace pluvo::generationengine::pluginrpc
