// What a generation plug-in needs from the user before its routes can run: credentials and,
// optionally, a setup form with a sign-in flow. A setup declaration is frozen once (checked,
// then copied, so the plug-in cannot change it later); RunSetupAuthentication drives its
// sign-in and publishes each checked challenge to the user.
//
//   PLUVO_ASSIGN_OR_RETURN(std::optional<SetupCapability> frozen, FreezeSetup(plugin.setup));
//   PLUVO_TRY(RunSetupAuthentication(ctx, frozen->authentication, values, false, 2s, Show));
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/generationengine/vocabulary.h"

namespace pluvo::generationengine {

// One credential a plug-in needs; routes name it in their auth keys.
struct CredentialSpec {
  std::string id;
  std::string label;
  std::string description;
  std::string credential_label;
  std::string placeholder;
  std::string help;
  std::string credential_kind;  // "" or "apiKey" for a pasted key, "oauth" for a sign-in
  bool local_cli = false;       // the sign-in is held by a local command-line tool
  bool prefer_fresh_login = false;
  std::string access_hint;
  Translations access_hint_translations;

  CredentialSpec Clone() const { return *this; }

  bool operator==(const CredentialSpec&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &CredentialSpec::id), json::Field("label", &CredentialSpec::label),
      json::Field("description", &CredentialSpec::description),
      json::Field("credentialLabel", &CredentialSpec::credential_label, json::kOmitEmpty),
      json::Field("placeholder", &CredentialSpec::placeholder, json::kOmitEmpty),
      json::Field("help", &CredentialSpec::help, json::kOmitEmpty),
      json::Field("credentialKind", &CredentialSpec::credential_kind, json::kOmitEmpty),
      json::Field("localCLI", &CredentialSpec::local_cli, json::kOmitEmpty),
      json::Field("preferFreshLogin", &CredentialSpec::prefer_fresh_login, json::kOmitEmpty),
      json::Field("accessHint", &CredentialSpec::access_hint, json::kOmitEmpty),
      json::Field("accessHintTranslations", &CredentialSpec::access_hint_translations,
                  json::kOmitEmpty));
};

struct ProviderCredentials {
  std::string provider_id;
  std::vector<CredentialSpec> credentials;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("providerId", &ProviderCredentials::provider_id),
                      json::Field("credentials", &ProviderCredentials::credentials));
};

// What the user entered in a setup form: field name -> text.
using SetupValues = std::map<std::string, std::string>;

// Kept for the contract's name: a SetupValues copy is already its own dictionary.
inline SetupValues CloneSetupValues(const SetupValues& values) { return values; }

inline constexpr std::string_view kSetupFieldURL = "url";
inline constexpr std::string_view kSetupFieldPath = "path";
inline constexpr std::string_view kSetupFieldText = "text";
inline constexpr std::string_view kSetupFieldSecret = "secret";

struct SetupField {
  std::string name;
  std::string label;
  std::string kind;  // "url", "path", "text" or "secret"
  std::string default_value;
  std::string placeholder;
  std::string help;
  std::string credential_id;  // "secret" only: the credential the value is kept in

  bool operator==(const SetupField&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &SetupField::name), json::Field("label", &SetupField::label),
      json::Field("kind", &SetupField::kind),
      json::Field("default", &SetupField::default_value, json::kOmitEmpty),
      json::Field("placeholder", &SetupField::placeholder, json::kOmitEmpty),
      json::Field("help", &SetupField::help, json::kOmitEmpty),
      json::Field("credentialId", &SetupField::credential_id, json::kOmitEmpty));
};

struct SetupStatus {
  std::string state;  // the plug-in's word, for example "ready" or "unconfigured"
  std::string message;
  std::string account_label;
  std::string account_key;  // not serialised: a stable key of the signed-in account

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("state", &SetupStatus::state),
                      json::Field("message", &SetupStatus::message, json::kOmitEmpty),
                      json::Field("accountLabel", &SetupStatus::account_label, json::kOmitEmpty));
};

// One step of a start-and-poll sign-in. The private state is kept by the host between steps
// and given back to Poll; it is not part of the record's JSON.
struct SetupLogin {
  bool complete = false;
  std::string verification_url;
  std::string user_code;
  json::Raw private_state;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Complete", &SetupLogin::complete),
                      json::Field("VerificationURL", &SetupLogin::verification_url),
                      json::Field("UserCode", &SetupLogin::user_code));
};

// What the user must do to sign in.
struct SetupLoginChallenge {
  std::string verification_url;
  std::string user_code;

  bool operator==(const SetupLoginChallenge&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("VerificationURL", &SetupLoginChallenge::verification_url),
                      json::Field("UserCode", &SetupLoginChallenge::user_code));
};

using PublishChallenge = std::function<Error(const SetupLoginChallenge&)>;

// The sign-in flow: either Run, or Start with Poll.
struct SetupAuthentication {
  std::function<Result<SetupLogin>(const Context&, const SetupValues&, bool fresh)> start;
  std::function<Result<SetupLogin>(const Context&, const SetupValues&, const json::Raw& state)>
      poll;
  std::function<Error(const Context&, const SetupValues&, bool fresh, PublishChallenge publish)>
      run;
  std::function<Error(const Context&, const SetupValues&)> logout;
};

// A plug-in's setup declaration.
struct SetupCapability {
  std::string label;
  std::string description;
  std::vector<SetupField> fields;  // in form order
  std::function<Result<SetupValues>(const SetupValues&)> normalize;
  std::function<Result<SetupStatus>(const Context&, const SetupValues&)> inspect;
  std::optional<SetupAuthentication> authentication;
};

// One plug-in's frozen setup, as listed by the registry.
struct ProviderSetup {
  std::string provider_id;
  SetupCapability capability;
};

// Checks a declaration and returns its copy; an absent one stays absent.
Result<std::optional<SetupCapability>> FreezeSetup(const std::optional<SetupCapability>& setup);

// Runs the sign-in on the caller's thread. Every challenge is checked and published one at
// a time; once the sign-in has ended, a publish still attempted by the plug-in fails with
// "login operation has finished". A poll interval of 0 or less waits 1 s.
Error RunSetupAuthentication(const Context& ctx,
                             const std::optional<SetupAuthentication>& authentication,
                             const SetupValues& values, bool fresh,
                             std::chrono::nanoseconds poll_interval, PublishChallenge publish);

// A user code alone, or an absolute https URL with a host (http only to a loopback host),
// without user information or fragment; "invalid login challenge" or "invalid login
// verification URL" otherwise.
Error ValidateSetupLoginChallenge(std::string_view verification_url, std::string_view user_code);

}  // namespace pluvo::generationengine
