// The parts of the generation contract the settings service works with: a plug-in's
// credential declarations and setup form (fields, normaliser, inspector, sign-in hooks),
// the provider lists the generation runtime hands out, and the merged model catalog.
// FreezeSetup checks a plug-in's setup form and gives the service its own copy.
//
//   auto cap = std::make_shared<SetupCapability>();
//   cap->label = "Example";
//   cap->fields = {{.name = "baseUrl", .label = "Base URL", .kind = "url"}};
//   cap->normalize = [](const SetupValues& v) -> Result<SetupValues> { return v; };
//   cap->inspect = [](const Context&, const SetupValues&) -> Result<SetupStatus> { return {}; };
//   PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<const SetupCapability> frozen, FreezeSetup(cap));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generation/setup.h"

namespace pluvo::service::settings {

// Field name to value: what the user entered in a setup form.
using SetupValues = std::map<std::string, std::string>;

inline constexpr std::string_view kSetupFieldKindURL = "url";
inline constexpr std::string_view kSetupFieldKindPath = "path";
inline constexpr std::string_view kSetupFieldKindText = "text";
inline constexpr std::string_view kSetupFieldKindSecret = "secret";

inline constexpr std::string_view kCredentialKindAPIKey = "apiKey";
inline constexpr std::string_view kCredentialKindOAuth = "oauth";

inline constexpr std::string_view kProviderTypeAggregator = "aggregator";
inline constexpr std::string_view kRouteStatusAvailable = "available";

// One field of a setup form. A "secret" field is kept in the credential credential_id
// names, never in the setup's stored values.
struct SetupField {
  std::string name;
  std::string label;
  std::string kind;  // "url", "path", "text" or "secret"
  std::string default_value;
  std::string placeholder;
  std::string help;
  std::string credential_id;

  bool operator==(const SetupField&) const = default;
};

struct SetupStatus {
  std::string state;  // the plug-in's word, such as "ready" or "unconfigured"
  std::string message;
  std::string account_label;
  std::string account_key;
};

struct SetupLogin {
  bool complete = false;
  std::string verification_url;
  std::string user_code;
  std::string private_state;  // raw JSON the host keeps between steps
};

struct SetupLoginChallenge {
  std::string verification_url;
  std::string user_code;
};

// A sign-in flow: either run, or start with poll; logout is optional.
struct SetupAuthentication {
  std::function<Result<SetupLogin>(const Context&, const SetupValues&, bool fresh)> start;
  std::function<Result<SetupLogin>(const Context&, const SetupValues&,
                                   const std::string& private_state)>
      poll;
  std::function<Error(const Context&, const SetupValues&, bool fresh,
                      const std::function<Error(const SetupLoginChallenge&)>& publish)>
      run;
  std::function<Error(const Context&, const SetupValues&)> logout;
};

// A plug-in's setup declaration. The normaliser checks and completes values; it may
// fail. Plug-in code behind these callables must not be trusted not to throw.
struct SetupCapability {
  std::string label;
  std::string description;
  std::vector<SetupField> fields;
  std::function<Result<SetupValues>(const SetupValues&)> normalize;
  std::function<Result<SetupStatus>(const Context&, const SetupValues&)> inspect;
  std::shared_ptr<const SetupAuthentication> authentication;
};

// The credential declarations are kept whole: the credential service lists the API keys
// with their labels, descriptions and hints from the groups this service hands out.
using CredentialSpec = ::pluvo::generation::CredentialSpec;
using ProviderCredentials = ::pluvo::generation::ProviderCredentials;

struct ProviderSetup {
  std::string provider_id;
  std::shared_ptr<const SetupCapability> capability;  // null when the plug-in has none
};

// What registration reads of a generation plug-in.
struct Plugin {
  std::string id;
  std::vector<CredentialSpec> credentials;
  std::shared_ptr<const SetupCapability> setup;  // null when the plug-in has none
};

struct CatalogFamily {
  std::string id;
  std::string label;
};

struct CatalogVersion {
  std::string id;
  std::string label;
};

struct CatalogRoute {
  std::string id;
  std::string family_id;
  std::string version_id;
  std::string provider;
  std::string model;
  std::string presentation_label;
  std::string status;  // "available" marks a usable route
};

struct ProviderPresentation {
  std::map<std::string, std::string> label;  // by language, such as "zh-CN"
};

struct CatalogProvider {
  std::string id;
  std::string label;
  std::string provider_type;
  std::optional<ProviderPresentation> presentation;
};

// The merged catalog of every registered generation provider.
struct ModelCatalog {
  std::vector<CatalogFamily> families;
  std::vector<CatalogVersion> versions;
  std::vector<CatalogRoute> routes;
  std::vector<CatalogProvider> providers;
};

// Checks a setup declaration and returns a copy with its own field list and sign-in
// hooks: null for null; label, normaliser and inspector required; field names and labels
// non-blank, names unique; "url", "path" and "text" fields without a credential; "secret"
// fields without a default and each bound to a credential of its own; a sign-in flow is
// run alone or start with poll.
[[nodiscard]] Result<std::shared_ptr<const SetupCapability>> FreezeSetup(
    const std::shared_ptr<const SetupCapability>& capability);

}  // namespace pluvo::service::settings
