// The stores the project endpoints work on: the project lifecycle (ProjectLifecycleStore),
// the metadata card (ProjectMetadataStore), the project configuration (ProjectConfigStore)
// and the project brief (ProjectBriefStore), each implemented by its project service
// (service/projects/project_stores.h). Each offers StoreForAccount, a copy bound to one
// account, and handlers pick their store per request with AccountStore: the bound copy
// when the request's context carries an account, else the store itself.
//
//   std::shared_ptr<ProjectLifecycleStore> store = AccountStore(req, store_);
//   Result<service::projects::ProjectChange> change = store->ArchiveProject(ctx, id);
//   if (change.ok() && !change->changed) { /* 404 项目不存在 */ }
#pragma once

#include <memory>
#include <string>

#include "packages/base/error.h"
#include "packages/httpserver/request.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/projects/project_stores.h"

namespace pluvo::http::projects {

// A handler group built without its store answers 500 with this error logged.
inline const Error ErrProjectStoreUnavailable =
    Sentinel("project store is unavailable", ErrorKind::kUnavailable);

// The project services implement these themselves; the handlers' tests answer in their
// place.
using service::projects::ProjectBriefStore;
using service::projects::ProjectConfigStore;
using service::projects::ProjectLifecycleStore;
using service::projects::ProjectMetadataStore;

// The store a request works on: the copy bound to the account its context carries, or
// store itself when it carries none. Null when store is null.
template <typename Store>
[[nodiscard]] std::shared_ptr<Store> AccountStore(const httpserver::Request& req,
                                                  const std::shared_ptr<Store>& store) {
  if (!store) return store;
  const std::string account_id = domain::AccountID(req.Context());
  if (account_id.empty()) return store;
  return store->StoreForAccount(account_id);
}

}  // namespace pluvo::http::projects
