/*
 * Manages ComfyUI connections: one built-in managed entry made up on each listing, plus user
 * entries kept in the store. Create, update and delete change the store, then refresh the plug-in
 * guard if one is bound, and answer with a newly read list. PluginStore offers the same operations
 * to plug-ins by name, translating their types on the way in and out, and adds "resolve", which
 * turns a connection id into a usable address. The endpoints and the guard can be bound later, so
 * each use fetches them again and copes with their absence.
 */
#include "services/server/internal/service/providerconnection/comfyui/comfyui.h"

#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "packages/base/url.h"
#include "packages/base/utf8.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/providerconnection/connectionstore/endpoint.h"

namespace pluvo::service::providerconnection::comfyui {

const Error& ErrStoreUnavailable() {
  static const Error err = Sentinel("ComfyUI connection store is unavailable");
  return err;
}
const Error& ErrNotFound() {
  static const Error err = Sentinel("ComfyUI connection not found");
  return err;
}
const Error& ErrInvalid() {
  static const Error err = Sentinel("ComfyUI connection is invalid");
  return err;
}
const Error& ErrAlreadyExists() {
  static const Error err = Sentinel("ComfyUI connection already exists");
  return err;
}
const Error& ErrRuntimeUnavailable() {
  static const Error err = Sentinel("runtime is unavailable");
  return err;
}

namespace {

const Error& ErrMutationRequired() {
  static const Error err = Sentinel("connection mutation required");
  return err;
}
const Error& ErrUnknownOperation() {
  static const Error err = Sentinel("unknown connection operation");
  return err;
}
const Error& ErrDisabled() {
  static const Error err = Sentinel("connection is disabled");
  return err;
}
const Error& ErrUnavailable() {
  static const Error err = Sentinel("connection is unavailable");
  return err;
}

// Returns the trimmed name, and callers store that result instead of their input. The length is
// measured in bytes after trimming, so surrounding spaces do not count towards it.
Result<std::string> ValidName(std::string_view name) {
  std::string trimmed = strings::TrimSpaceCopy(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes || !utf8::Valid(trimmed)) {
    return Errorf("%w: name must contain 1 to 80 characters", ErrInvalid());
  }
  return trimmed;
}

ComfyUIConnection UserConnection(const ConnectionModel& row) {
  ComfyUIConnection c;
  c.id = row.id;
  c.name = row.name;
  c.base_url = row.base_url;
  c.source = "user";
  c.enabled = row.enabled;
  c.managed = false;
  // A negative stored limit would read as "no limit" downstream; one at a time is the safe view.
  c.max_concurrency = row.max_concurrency < 0 ? 1 : row.max_concurrency;
  return c;
}

// Plug-ins use other field names for the same data: base_url becomes endpoint and max_concurrency
// becomes max_concurrent. The source is not passed on; managed carries that distinction.
connectionstore::StoredConnection ToStored(const ComfyUIConnection& c) {
  connectionstore::StoredConnection s;
  s.id = c.id;
  s.name = c.name;
  s.endpoint = c.base_url;
  s.enabled = c.enabled;
  s.managed = c.managed;
  s.max_concurrent = c.max_concurrency;
  return s;
}

// Fields the plug-in left unset stay unset, which an update takes as "keep the stored value". The
// id is not copied, because PluginStore passes it separately.
ComfyUIConnectionMutation FromPluginMutation(const modelplugins::pluginapi::ConnectionMutation& m) {
  ComfyUIConnectionMutation out;
  out.name = m.name;
  out.base_url = m.endpoint;
  out.enabled = m.enabled;
  out.confirm_remote_access = m.confirm_remote_access;
  return out;
}

}  // namespace

// Accepts a loopback address as it is and another host only with the caller's confirmation. Create
// and update both call it before anything is written.
Error ValidateUserEndpoint(std::string_view base_url, bool confirm_remote_access) {
  if (base_url.size() > kMaxBaseURLBytes) return ErrInvalid();
  Result<URL> url = connectionstore::ParseEndpoint(base_url);
  // The parser's own error is replaced with ErrInvalid, so callers have one error to test for.
  if (!url.ok()) return ErrInvalid();
  // Loopback names count as local whatever the scheme, the same rule as every plug-in's
  // connection store.
  if (!IsLoopbackHost(url->host) && !confirm_remote_access) {
    // Wrapping with %w keeps this recognizable as ErrInvalid while the text tells the user what is
    // missing.
    return Errorf("%w: remote access confirmation required", ErrInvalid());
  }
  return Error();
}

Result<bool> RepositoryConnectionStore::DeleteComfyUIConnection(std::string_view id) {
  return repo_->DeleteComfyUIConnection(id);
}
Result<ConnectionModel> RepositoryConnectionStore::GetComfyUIConnection(std::string_view id) {
  return repo_->GetComfyUIConnection(id);
}
Result<std::vector<ConnectionModel>> RepositoryConnectionStore::ListComfyUIConnections() {
  return repo_->ListComfyUIConnections();
}
Error RepositoryConnectionStore::UpsertComfyUIConnection(const ConnectionModel& connection) {
  return repo_->UpsertComfyUIConnection(connection);
}

ComfyUI::ComfyUI(std::shared_ptr<ComfyUIConnectionStore> store) : store_(std::move(store)) {}

// bind_mu_ guards the two late-bound pointers and nothing else, so binding can happen while
// requests are running.
void ComfyUI::SetManagedEndpoints(std::shared_ptr<ManagedComfyUIEndpoints> endpoints) {
  std::lock_guard lock(bind_mu_);
  endpoints_ = std::move(endpoints);
}

void ComfyUI::SetComfyUIPluginConnections(std::shared_ptr<connectionstore::Guard> guard) {
  std::lock_guard lock(bind_mu_);
  guard_ = std::move(guard);
}

// Returns a copy of the pointer. The caller then works without the lock, and the object stays
// alive even if a setter replaces it in the meantime.
std::shared_ptr<ManagedComfyUIEndpoints> ComfyUI::endpoints() const {
  std::lock_guard lock(bind_mu_);
  return endpoints_;
}

std::shared_ptr<connectionstore::Guard> ComfyUI::guard() const {
  std::lock_guard lock(bind_mu_);
  return guard_;
}

// The managed entry comes first and is present even without a store, so the list is not empty on
// success. A store that fails to list makes the whole call fail.
Result<ComfyUIConnectionsResponse> ComfyUI::ListComfyUIConnections(const Context& ctx) {
  ComfyUIConnection managed;
  managed.id = std::string(kManagedConnectionID);
  managed.name = std::string(kManagedConnectionName);
  managed.source = "managed";
  managed.enabled = true;
  managed.managed = true;
  managed.max_concurrency = 0;
  if (auto endpoints = this->endpoints()) {
    // A stopped or missing local server simply has no address yet.
    Result<std::string> current = endpoints->CurrentEndpoint(ctx);
    // The error is dropped on purpose: base_url stays empty and the entry is still listed.
    // PluginStore later treats an empty address as unavailable.
    if (current.ok()) managed.base_url = *current;
  }
  ComfyUIConnectionsResponse out;
  out.connections.push_back(std::move(managed));
  if (!store_) return out;
  PLUVO_ASSIGN_OR_RETURN(std::vector<ConnectionModel> rows, store_->ListComfyUIConnections());
  for (const ConnectionModel& row : rows) out.connections.push_back(UserConnection(row));
  return out;
}

Error ComfyUI::CheckUnique(std::string_view base_url, std::string_view except_id) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<ConnectionModel> rows, store_->ListComfyUIConnections());
  for (const ConnectionModel& row : rows) {
    if (row.id != except_id && strings::EqualFold(row.base_url, base_url))
      return ErrAlreadyExists();
  }
  return Error();
}

Result<ComfyUIConnectionsResponse> ComfyUI::CreateComfyUIConnection(
    const Context& ctx, const ComfyUIConnectionMutation& mutation) {
  if (!store_) return ErrStoreUnavailable();
  // A new row needs both fields; in an update either may be left out.
  if (!mutation.name || !mutation.base_url) {
    return Errorf("%w: name and baseURL are required", ErrInvalid());
  }
  PLUVO_ASSIGN_OR_RETURN(std::string name, ValidName(*mutation.name));
  PLUVO_TRY(ValidateUserEndpoint(*mutation.base_url, mutation.confirm_remote_access));
  // The empty id exempts no row, since a new connection has none of its own yet.
  PLUVO_TRY(CheckUnique(*mutation.base_url, ""));
  Result<std::string> id = platform::id::RandomID("comfyui-connection");
  if (!id.ok()) return Errorf("creating ComfyUI connection id: %w", id.error());

  ConnectionModel row;
  row.id = *id;
  row.name = std::move(name);
  row.base_url = *mutation.base_url;
  // A connection is enabled unless the caller says otherwise.
  row.enabled = mutation.enabled.value_or(true);
  row.max_concurrency = 0;
  row.created_at = Time::Now();
  row.updated_at = row.created_at;
  // The row is written before the refresh, so whatever the guard reads from the store already
  // includes it. A failed write returns here and skips the refresh.
  PLUVO_TRY(store_->UpsertComfyUIConnection(row));
  if (auto g = guard()) g->Refresh(ctx);
  return ListComfyUIConnections(ctx);
}

Result<ComfyUIConnectionsResponse> ComfyUI::UpdateComfyUIConnection(
    const Context& ctx, std::string_view id, const ComfyUIConnectionMutation& mutation) {
  if (!store_) return ErrStoreUnavailable();
  std::string trimmed = strings::TrimSpaceCopy(id);
  // The managed entry is not a stored row, so changing it is reported as not found, while deleting
  // it is reported as invalid.
  if (trimmed.empty() || trimmed == kManagedConnectionID) return ErrNotFound();
  Result<ConnectionModel> loaded = store_->GetComfyUIConnection(trimmed);
  if (!loaded.ok()) {
    // Just a missing record becomes ErrNotFound; other store errors keep their own meaning.
    if (Is(loaded.error(), sqldb::ErrRecordNotFound())) return ErrNotFound();
    return loaded.error();
  }
  ConnectionModel row = std::move(loaded).value();
  if (mutation.name) {
    PLUVO_ASSIGN_OR_RETURN(row.name, ValidName(*mutation.name));
  }
  // Validation and confirmation apply when an address is sent, so renaming a remote connection
  // does not ask for confirmation again. Sending the same remote address does.
  if (mutation.base_url) {
    PLUVO_TRY(ValidateUserEndpoint(*mutation.base_url, mutation.confirm_remote_access));
    // The row's own id is exempt; otherwise saving a connection with its unchanged address would
    // clash with itself.
    PLUVO_TRY(CheckUnique(*mutation.base_url, row.id));
    row.base_url = *mutation.base_url;
  }
  if (mutation.enabled) row.enabled = *mutation.enabled;
  row.updated_at = Time::Now();
  PLUVO_TRY(store_->UpsertComfyUIConnection(row));
  if (auto g = guard()) g->Refresh(ctx);
  return ListComfyUIConnections(ctx);
}

Result<ComfyUIConnectionsResponse> ComfyUI::DeleteComfyUIConnection(const Context& ctx,
                                                                    std::string_view id) {
  std::string trimmed = strings::TrimSpaceCopy(id);
  // Comes before the store check, so the managed entry gets this answer even when there is no
  // store.
  if (trimmed == kManagedConnectionID) {
    return Errorf("%w: managed connection cannot be deleted", ErrInvalid());
  }
  if (!store_) return ErrStoreUnavailable();
  // Wrapped as a callback so that the guard, when bound, takes charge of the deletion; without one
  // it runs directly. A delete that removed nothing becomes ErrNotFound.
  auto remove = [&]() -> Error {
    PLUVO_ASSIGN_OR_RETURN(bool deleted, store_->DeleteComfyUIConnection(trimmed));
    if (!deleted) return ErrNotFound();
    return Error();
  };
  // Fetched once, so Delete and Refresh reach the same guard even if another is bound in between.
  std::shared_ptr<connectionstore::Guard> g = guard();
  PLUVO_TRY(g ? g->Delete(ctx, trimmed, remove) : remove());
  if (g) g->Refresh(ctx);
  return ListComfyUIConnections(ctx);
}

Result<std::vector<connectionstore::StoredConnection>> ComfyUI::StoredList(const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(ComfyUIConnectionsResponse all, ListComfyUIConnections(ctx));
  std::vector<connectionstore::StoredConnection> out;
  out.reserve(all.connections.size());
  for (const ComfyUIConnection& c : all.connections) out.push_back(ToStored(c));
  return out;
}

// Successful changes answer with the full list, as "list" does, while "resolve" answers with a
// single connection. An unknown operation is refused before anything is read.
Result<connectionstore::StoreResult> ComfyUI::PluginStore(
    const Context& ctx, std::string_view operation,
    const connectionstore::ConnectionStoreRequest& request) {
  using connectionstore::StoreResult;
  if (operation == "list") {
    PLUVO_ASSIGN_OR_RETURN(auto list, StoredList(ctx));
    return StoreResult(std::move(list));
  }
  if (operation == "create" || operation == "update") {
    if (!request.mutation) return ErrMutationRequired();
    ComfyUIConnectionMutation m = FromPluginMutation(*request.mutation);
    if (operation == "create") {
      // Just the error is used here; the list is read again below in the form plug-ins expect.
      PLUVO_TRY(CreateComfyUIConnection(ctx, m).error());
    } else {
      // An update takes its id from the mutation, whereas delete and resolve take it from the
      // request itself.
      PLUVO_TRY(UpdateComfyUIConnection(ctx, request.mutation->id, m).error());
    }
    PLUVO_ASSIGN_OR_RETURN(auto list, StoredList(ctx));
    return StoreResult(std::move(list));
  }
  if (operation == "delete") {
    PLUVO_TRY(DeleteComfyUIConnection(ctx, request.id).error());
    PLUVO_ASSIGN_OR_RETURN(auto list, StoredList(ctx));
    return StoreResult(std::move(list));
  }
  if (operation != "resolve") return ErrUnknownOperation();

  PLUVO_ASSIGN_OR_RETURN(ComfyUIConnectionsResponse all, ListComfyUIConnections(ctx));
  for (ComfyUIConnection& c : all.connections) {
    if (c.id != request.id) continue;
    // Checked before the start step, so a disabled connection is refused without asking the
    // endpoints for an address.
    if (!c.enabled) return ErrDisabled();
    // Start affects the managed entry alone. Without it the entry keeps the address found while
    // listing, which is empty if the server had none.
    if (c.managed && request.start) {
      auto endpoints = this->endpoints();
      if (!endpoints) return ErrRuntimeUnavailable();
      // Replaces the address in the local copy; nothing is saved.
      PLUVO_ASSIGN_OR_RETURN(c.base_url, endpoints->ResolveEndpoint(ctx));
    }
    // Reached with no address, for example, when the managed server is not running and start was
    // not requested.
    if (c.base_url.empty()) return ErrUnavailable();
    return StoreResult(ToStored(c));
  }
  return ErrNotFound();
}

}  // namespace pluvo::service::providerconnection::comfyui
