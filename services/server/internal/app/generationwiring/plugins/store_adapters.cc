/*
 * Turns the stores behind model connections into the callables and interfaces that the plug-in
 * host wires. Each factory captures its backing store once and builds a fresh object per CLI
 * binding or plug-in, so what is remembered is shared through the settings or the database, not
 * through the objects. Small adapter classes translate between the host's types and the stores'
 * types. Connection calls cross as JSON: text is decoded to a request, the store runs, and its
 * result is encoded again.
 */
#include "services/server/internal/app/generationwiring/plugins/store_adapters.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/time_text.h"
#include "packages/generationengine/pluginrpc/sessions.h"
#include "packages/modelplugins/pluginapi/connection_host.h"
#include "packages/sqldb/errors.h"
#include "services/server/internal/app/generationwiring/plugins/host.h"
#include "services/server/internal/repository/generationstore/repositories.h"
#include "services/server/internal/service/providerconnection/clistore/projects.h"
#include "services/server/internal/service/providerconnection/clistore/sessions.h"

namespace pluvo::app::generationwiring::plugins {
namespace {

namespace clistore = service::providerconnection::clistore;
namespace connectionstore = service::providerconnection::connectionstore;

// The workspace database's remembered sessions.
class RememberedSessions final : public clistore::GenerationProviderSessionStore {
 public:
  explicit RememberedSessions(std::shared_ptr<sqldb::Handle> db) : repo_(std::move(db)) {}
  // A missing row is an answer here, not a failure: the result is ok and holds an empty optional.
  // Callers can thus tell that nothing is remembered from a database error, which is returned as
  // it came.
  Result<std::optional<clistore::RemoteSession>> Get(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view provider,
                                                     std::string_view account_key) override {
    Result<repository::generationstore::GenerationProviderSessionModel> row =
        repo_.Get(ctx, project_id, provider, account_key);
    if (!row.ok()) {
      if (Is(row.error(), sqldb::ErrRecordNotFound())) {
        return std::optional<clistore::RemoteSession>();
      }
      return row.error();
    }
    return std::optional<clistore::RemoteSession>(
        clistore::RemoteSession{.project_id = row->project_id,
                                .provider = row->provider,
                                .account_key = row->account_key,
                                .remote_session_id = row->remote_session_id,
                                .remote_session_name = row->remote_session_name});
  }
  Error Upsert(const Context& ctx, const clistore::RemoteSession& session) override {
    repository::generationstore::GenerationProviderSessionModel row;
    row.project_id = session.project_id;
    row.provider = session.provider;
    row.account_key = session.account_key;
    row.remote_session_id = session.remote_session_id;
    row.remote_session_name = session.remote_session_name;
    // One clock reading fills both stamps, so they are equal in the row handed to the repository.
    row.created_at = row.updated_at = Time::Now();
    return repo_.Upsert(ctx, row);
  }

 private:
  repository::generationstore::GenerationProviderSessionRepository repo_;
};

// The plug-in's "session.search" and "session.create" over its protocol client.
class PluginSessionClient final : public clistore::SessionClient {
 public:
  explicit PluginSessionClient(gen::pluginrpc::Client client) : client_(std::move(client)) {}
  // Has three outcomes: an error when the plug-in call fails, an empty optional when it finds no
  // session, and the id otherwise. The session in the answer is read only when the found flag is
  // set.
  Result<std::optional<std::string>> SearchExact(const Context& ctx,
                                                 const std::string& name) override {
    PLUVO_ASSIGN_OR_RETURN(gen::pluginrpc::FoundSession found,
                           gen::pluginrpc::SearchExact(client_, ctx, name));
    if (!found.found) return std::optional<std::string>();
    return std::optional<std::string>(found.session.id);
  }
  Result<std::string> Create(const Context& ctx, const std::string& name) override {
    PLUVO_ASSIGN_OR_RETURN(gen::ProviderSession session,
                           gen::pluginrpc::CreateSession(client_, ctx, name));
    return session.id;
  }

 private:
  // Held by value, so this object does not depend on how long the Client given to the factory
  // lives.
  gen::pluginrpc::Client client_;
};

// The host's connection guard as the store's.
class GuardOver final : public connectionstore::Guard {
 public:
  // The guard must not be null, because both methods dereference it unchecked; bind_guard below
  // wraps only a non-null one.
  explicit GuardOver(std::shared_ptr<ConnectionGuard> guard) : guard_(std::move(guard)) {}
  // The removal is handed on as a callback and not run here, so the host's guard decides whether
  // and when the connection goes.
  Error Delete(const Context& ctx, const std::string& connection_id,
               const std::function<Error()>& remove) override {
    return guard_->Delete(ctx, connection_id, remove);
  }
  void Refresh(const Context& ctx) override { guard_->Refresh(ctx); }

 private:
  std::shared_ptr<ConnectionGuard> guard_;
};

// A list result becomes a JSON array and a single connection becomes one object, so the reader
// must know which shape its method answers with.
Result<std::string> EncodeStoreResult(const connectionstore::StoreResult& result) {
  if (const auto* list = std::get_if<std::vector<StoredConnection>>(&result)) {
    return json::MarshalChecked(*list);
  }
  return json::MarshalChecked(std::get<StoredConnection>(result));
}

// One request object of the declared members, as the plug-in host's store calls take it.
Result<connectionstore::ConnectionStoreRequest> DecodeStoreRequest(const std::string& input) {
  // The limit counts the raw input, surrounding whitespace included, and is checked before any
  // parsing.
  if (input.size() > modelplugins::pluginapi::kMaxConnectionRequestBytes) {
    return Error("connection request exceeds limits");
  }
  connectionstore::ConnectionStoreRequest request;
  std::string_view text = strings::TrimSpace(input);
  // Blank input means a request with nothing set, so methods without arguments can be called with
  // an empty text.
  if (text.empty()) return request;
  // The first character is checked because only an object is a request: "[]" is refused before the
  // parser sees it. The parser reports failure as a set Error, so a true value here means refusal.
  if (text.front() != '{' || json::UnmarshalComplete(text, &request)) {
    return Error("invalid connection request");
  }
  return request;
}

}  // namespace

// Every store made by the returned factory shares the same settings, so two stores built for one
// binding read the same document.
ProjectStoreFactory ProjectStoresOver(
    std::shared_ptr<service::settings::AppSettingStore> settings) {
  return [store = std::move(settings)](
             const gen::pluginrpc::CLIBinding& binding) -> std::shared_ptr<gen::ProjectStore> {
    return std::make_shared<clistore::Projects>(store, binding);
  };
}

ProjectSessionsFactory ProjectSessionsOver(std::shared_ptr<sqldb::Handle> workspace_db) {
  // Without a workspace database the remembered store is null and is passed on as null to each
  // session service.
  std::shared_ptr<clistore::GenerationProviderSessionStore> remembered =
      workspace_db ? std::make_shared<RememberedSessions>(std::move(workspace_db)) : nullptr;
  return [remembered](const gen::pluginrpc::CLIBinding& binding,
                      const gen::pluginrpc::Client& client) -> ProjectSessionFunc {
    // Made once per factory call and kept alive by the returned function. Copies of that function
    // share this one object, which lets their concurrent calls be coordinated; making it inside
    // the inner function would lose that.
    auto sessions = std::make_shared<clistore::ProjectSessions>(
        binding, remembered, std::make_shared<PluginSessionClient>(client));
    return [sessions](const Context& ctx, const std::string& account, const std::string& id,
                      const std::string& name) { return sessions->Ensure(ctx, account, id, name); };
  };
}

// The maker runs once for each plug-in the returned function is called with, and the adapter keeps
// copies of the store's callables, so the local store object may go away.
std::function<Result<ConnectionAdapter>(
    const std::string& plugin_id, const modelplugins::pluginapi::ConnectionManagement& declaration)>
ConnectionAdaptersOver(ConnectionStoreMaker make) {
  return [make](const std::string& plugin_id,
                const modelplugins::pluginapi::ConnectionManagement& declaration)
             -> Result<ConnectionAdapter> {
    // A missing maker is reported when an adapter is asked for, not when the factory is built, so
    // wiring can go ahead without one.
    if (!make) return ErrConnectionAdapterUnavailable();
    connectionstore::Adapter store = make(plugin_id, declaration);
    // These members have the same types on both sides and are copied. The conflict error must be
    // passed on unwrapped because it is recognised by identity. The two remaining callables need
    // converting and are set below.
    ConnectionAdapter adapter{.owner_id = store.owner_id,
                              .store_id = store.store_id,
                              .resource_id = store.resource_id,
                              .conflict = store.conflict,
                              .list = store.list};
    // Wrapped only when the store has one; otherwise the adapter's callable stays empty and can be
    // tested for that.
    if (auto call = store.call) {
      adapter.call = [call](const Context& ctx, const std::string& method,
                            const std::string& input) -> Result<std::string> {
        // A request that fails to decode returns here, so the store is never called with it.
        PLUVO_ASSIGN_OR_RETURN(connectionstore::ConnectionStoreRequest request,
                               DecodeStoreRequest(input));
        PLUVO_ASSIGN_OR_RETURN(connectionstore::StoreResult out, call(ctx, method, request));
        return EncodeStoreResult(out);
      };
    }
    if (auto bind = store.bind_guard) {
      adapter.bind_guard = [bind](std::shared_ptr<ConnectionGuard> guard) {
        // A null guard is passed on as null; wrapped, it would look present and be dereferenced on
        // its first use.
        bind(guard ? std::make_shared<GuardOver>(std::move(guard)) : nullptr);
      };
    }
    return adapter;
  };
}

}  // namespace pluvo::app::generationwiring::plugins
