/*
 * Checks a plug-in's setup declaration and hands back a copy when it passes. FreezeSetup looks at
 * the label and callbacks first, then the fields in form order, then the sign-in flow if there is
 * one; the first broken rule decides the error. An empty field list is accepted.
 */
#include "packages/generationengine/setup.h"

#include <set>

#include "packages/base/strings.h"

namespace pluvo::generationengine {
namespace {

bool Blank(std::string_view text) { return strings::TrimSpace(text).empty(); }

Error CheckFields(const std::vector<SetupField>& fields) {
  std::set<std::string> names;
  std::set<std::string> credentials;
  for (const SetupField& field : fields) {
    // The insert runs last and reports false for a name already seen, so a blank name never enters
    // the set. Names are compared untrimmed.
    if (Blank(field.name) || Blank(field.label) || !names.insert(field.name).second) {
      return Error("invalid or duplicate provider setup field");
    }
    if (field.kind == kSetupFieldURL || field.kind == kSetupFieldPath ||
        field.kind == kSetupFieldText) {
      if (!field.credential_id.empty()) {
        return Error("credential binding requires a secret field");
      }
    } else if (field.kind == kSetupFieldSecret) {
      // With secrets "a" and "b" both bound to "api", "b" fails here because the set already holds
      // "api".
      if (!field.default_value.empty() || Blank(field.credential_id) ||
          !credentials.insert(field.credential_id).second) {
        return Error("secret field requires a unique credential binding and no default");
      }
    } else {
      return Error("unsupported provider setup field kind");
    }
  }
  return Error();
}

// Having no logout callback is not an error.
Error CheckAuthentication(const SetupAuthentication& auth) {
  if (auth.run) {
    if (auth.start || auth.poll) return Error("provider login must choose run or start/poll");
  } else if (!auth.start || !auth.poll) {
    return Error("provider login requires run or start and poll callbacks");
  }
  return Error();
}

}  // namespace

Result<std::optional<SetupCapability>> FreezeSetup(const std::optional<SetupCapability>& setup) {
  if (!setup) return std::optional<SetupCapability>();
  if (Blank(setup->label) || !setup->normalize || !setup->inspect) {
    return Error("provider setup requires label, normalizer and inspector");
  }
  PLUVO_TRY(CheckFields(setup->fields));
  if (setup->authentication) PLUVO_TRY(CheckAuthentication(*setup->authentication));
  return std::optional<SetupCapability>(*setup);
}

}  // namespace pluvo::generationengine
