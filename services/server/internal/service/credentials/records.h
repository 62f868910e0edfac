// The records the credential service answers: one row of the API key list per provider
// credential (never the value itself, at most its mask), the list, and a change notice.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json_record.h"
#include "packages/generationengine/vocabulary.h"

namespace pluvo::service::credentials {

struct APIKeyProvider {
  std::string id;  // the credential id, also its slot
  std::string label;
  std::string description;
  bool configured = false;  // a non-empty value is stored
  std::string source;       // the key store's source label
  std::string masked;
  std::string credential_label;
  std::string placeholder;
  std::string help;
  std::string credential_kind;  // "" or "apiKey" for keys, "oauth" for sign-ins
  bool local_cli = false;
  bool prefer_fresh_login = false;
  std::string access_hint;
  generationengine::Translations access_hint_translations;
  std::vector<std::string> capabilities;

  bool operator==(const APIKeyProvider&) const = default;

  using P = APIKeyProvider;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &P::id), json::Field("label", &P::label),
      json::Field("description", &P::description), json::Field("configured", &P::configured),
      json::Field("source", &P::source), json::Field("masked", &P::masked, json::kOmitEmpty),
      json::Field("credentialLabel", &P::credential_label, json::kOmitEmpty),
      json::Field("placeholder", &P::placeholder, json::kOmitEmpty),
      json::Field("help", &P::help, json::kOmitEmpty),
      json::Field("credentialKind", &P::credential_kind, json::kOmitEmpty),
      json::Field("localCLI", &P::local_cli, json::kOmitEmpty),
      json::Field("preferFreshLogin", &P::prefer_fresh_login, json::kOmitEmpty),
      json::Field("accessHint", &P::access_hint, json::kOmitEmpty),
      json::Field("accessHintTranslations", &P::access_hint_translations, json::kOmitEmpty),
      json::Field("capabilities", &P::capabilities, json::kOmitEmpty));
};

struct APIKeyList {
  std::vector<APIKeyProvider> providers;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("providers", &APIKeyList::providers));
};

// What a subscriber receives: the revision after a write.
struct Change {
  uint64_t revision = 0;
};

}  // namespace pluvo::service::credentials
