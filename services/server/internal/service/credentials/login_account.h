// LoginAccount: the handle of one provider sign-in. Its identity is kept under an app
// setting key and a marker "oauth:" + the confirmation time in its credential slot, so the
// slot reads as configured while the sign-in stands.
//
//   LoginAccount account = service.Account("codex-cli", "provider-account.codex-cli");
//   PLUVO_TRY(account.Confirm(ctx, "user@example.com"));   // revision + 2
//   PLUVO_ASSIGN_OR_RETURN(std::string who, account.Stored(ctx));
//   PLUVO_TRY(account.Reset(ctx, /*clear_identity=*/true));
#pragma once

#include <string>
#include <utility>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::credentials {

class Service;

class LoginAccount {
 public:
  LoginAccount(Service* service, std::string slot, std::string key)
      : service_(service), slot_(std::move(slot)), key_(std::move(key)) {}

  // The stored identity, empty when none is.
  Result<std::string> Stored(const Context& ctx) const;
  // Stores the identity, then the marker; each write counts. A failed marker write leaves
  // the identity stored.
  Error Confirm(const Context& ctx, const std::string& identity);
  // Clears the identity when asked, then the marker.
  Error Reset(const Context& ctx, bool clear_identity);

  const std::string& slot() const { return slot_; }
  const std::string& key() const { return key_; }

 private:
  Service* service_;
  std::string slot_;
  std::string key_;
};

}  // namespace pluvo::service::credentials
