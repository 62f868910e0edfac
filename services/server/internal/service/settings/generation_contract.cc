/*
 * Checks a plug-in's setup form and hands back a private copy of it. FreezeSetup tests the label
 * and the two required callbacks, then has CheckFields look at the copied fields and
 * CheckAuthentication at the login callbacks, if the form has a login. The first failed check ends
 * the work with an invalid-input error. The callbacks are only tested for presence here, not
 * called.
 */
#include "services/server/internal/service/settings/generation_contract.h"

#include <set>

#include "packages/base/strings.h"

namespace pluvo::service::settings {

namespace {

bool Blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

// Names are compared as written, so "a" and "a " count as two fields. A credential id may back one
// secret field of the form at most.
Error CheckFields(const std::vector<SetupField>& fields) {
  std::set<std::string> names;
  std::set<std::string> bound;
  for (const SetupField& f : fields) {
    if (Blank(f.name) || Blank(f.label) || !names.insert(f.name).second) {
      return Error("invalid or duplicate provider setup field", ErrorKind::kInvalidInput);
    }
    if (f.kind == kSetupFieldKindURL || f.kind == kSetupFieldKindPath ||
        f.kind == kSetupFieldKindText) {
      if (!f.credential_id.empty()) {
        return Error("credential binding requires a secret field", ErrorKind::kInvalidInput);
      }
    } else if (f.kind == kSetupFieldKindSecret) {
      if (!f.default_value.empty() || Blank(f.credential_id) ||
          !bound.insert(f.credential_id).second) {
        return Error("secret field requires a unique credential binding and no default",
                     ErrorKind::kInvalidInput);
      }
    } else {
      return Error("unsupported provider setup field kind", ErrorKind::kInvalidInput);
    }
  }
  return Error();
}

// A login is either run alone, or start together with poll; run with poll is refused, and so is
// start without poll.
Error CheckAuthentication(const SetupAuthentication& auth) {
  if (auth.run) {
    if (auth.start || auth.poll) {
      return Error("provider login must choose run or start/poll", ErrorKind::kInvalidInput);
    }
  } else if (!auth.start || !auth.poll) {
    return Error("provider login requires run or start and poll callbacks",
                 ErrorKind::kInvalidInput);
  }
  return Error();
}

}  // namespace

Result<std::shared_ptr<const SetupCapability>> FreezeSetup(
    const std::shared_ptr<const SetupCapability>& capability) {
  // No form is a success holding a null pointer, so a caller has to test the pointer as well as
  // the result.
  if (!capability) return std::shared_ptr<const SetupCapability>();
  if (Blank(capability->label) || !capability->normalize || !capability->inspect) {
    return Error("provider setup requires label, normalizer and inspector",
                 ErrorKind::kInvalidInput);
  }
  auto frozen = std::make_shared<SetupCapability>(*capability);
  PLUVO_TRY(CheckFields(frozen->fields));
  if (capability->authentication) {
    PLUVO_TRY(CheckAuthentication(*capability->authentication));
    // Copying the capability copies only the pointer to its login record; without this second
    // copy, later changes to that record would show through the frozen form.
    frozen->authentication = std::make_shared<SetupAuthentication>(*capability->authentication);
  }
  return std::shared_ptr<const SetupCapability>(std::move(frozen));
}

}  // namespace pluvo::service::settings
