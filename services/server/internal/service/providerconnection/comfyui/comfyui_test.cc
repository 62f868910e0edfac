/*
 * Drives the ComfyUI service through its public calls and checks the results it returns. The
 * fixture puts a real settings database in a temporary directory behind the service, so
 * validation, storage and listing run together. LocalEndpoints plays the local runtime and counts
 * starts, while BusyGuard can veto a deletion. Tests that need a user connection go through
 * Create, which relies on the new entry being last in the returned list. The last test builds a
 * service with no store and no runtime instead.
 */
#include "services/server/internal/service/providerconnection/comfyui/comfyui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::service::providerconnection::comfyui {
namespace {

using connectionstore::ConnectionStoreRequest;
using connectionstore::StoredConnection;

// The local runtime's answer: an address only once the service runs; a resolve starts it.
class LocalEndpoints final : public ManagedComfyUIEndpoints {
 public:
  // Fails until running is set, which gives the service a managed server without an address;
  // asking here starts nothing.
  Result<std::string> CurrentEndpoint(const Context&) override {
    if (!running) return Sentinel("runtime project is not running");
    return std::string("http://127.0.0.1:18188");
  }
  // Sets running before asking CurrentEndpoint, so the call succeeds, and counts each call so that
  // tests can prove whether a start was requested.
  Result<std::string> ResolveEndpoint(const Context& ctx) override {
    ++starts;
    running = true;
    return CurrentEndpoint(ctx);
  }
  std::atomic<bool> running = false;
  std::atomic<int> starts = 0;
};

// A guard with a switch: while busy is set the remove callback is not run, so the stored row has
// to survive; otherwise the callback's own result is passed on.
class BusyGuard final : public connectionstore::Guard {
 public:
  Error Delete(const Context&, const std::string&, const std::function<Error()>& remove) override {
    // Wraps conflict with %w so that Is() still finds it behind the longer message.
    if (busy) return Errorf("%w: a task waits on it", conflict);
    return remove();
  }
  void Refresh(const Context&) override { ++refreshes; }
  bool busy = false;
  int refreshes = 0;
  Error conflict = Sentinel("connection is busy");
};

class ComfyUITest : public ::testing::Test {
 protected:
  // The schema has to exist before the repository is used. The endpoints are bound here for each
  // test, but the guard is left unbound, so only a test that sets one gets a veto.
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *db_));
    repo_ = std::make_shared<repository::settings::ComfyUIConnectionRepository>(db_);
    service_ = std::make_unique<ComfyUI>(std::make_shared<RepositoryConnectionStore>(repo_));
    service_->SetManagedEndpoints(endpoints_);
  }
  // Runs before the members are destroyed, so the database is closed while its directory still
  // exists.
  void TearDown() override { PLUVO_EXPECT_OK(db_->Close()); }

  static ComfyUIConnectionMutation Mutation(std::string name, std::string url,
                                            bool confirm = false) {
    ComfyUIConnectionMutation m;
    m.name = std::move(name);
    m.base_url = std::move(url);
    m.confirm_remote_access = confirm;
    return m;
  }
  // Returns the last connection of the full list that the service answers with; a refusal comes
  // back as the service's error.
  Result<ComfyUIConnection> Create(std::string name, std::string url, bool confirm = false) {
    PLUVO_ASSIGN_OR_RETURN(auto all,
                           service_->CreateComfyUIConnection(ctx_, Mutation(name, url, confirm)));
    return all.connections.back();
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
  std::shared_ptr<sqldb::DB> db_;
  // Kept beside the service so that tests can write and read rows without passing through its
  // checks.
  std::shared_ptr<repository::settings::ComfyUIConnectionRepository> repo_;
  std::shared_ptr<LocalEndpoints> endpoints_ = std::make_shared<LocalEndpoints>();
  std::unique_ptr<ComfyUI> service_;
};

TEST_F(ComfyUITest, ListStartsWithTheManagedConnectionWhoseAddressIsOnlyThereWhileItRuns) {
  auto all = service_->ListComfyUIConnections(ctx_);
  PLUVO_ASSERT_OK(all);
  ASSERT_EQ(all->connections.size(), 1u);
  const ComfyUIConnection& managed = all->connections[0];
  EXPECT_EQ(managed.id, "managed-local");
  EXPECT_EQ(managed.name, "Pluvo 本地 ComfyUI");
  EXPECT_EQ(managed.source, "managed");
  EXPECT_TRUE(managed.enabled && managed.managed);
  // The address is left out of the JSON altogether, not sent as an empty string, because the field
  // is marked kOmitEmpty.
  EXPECT_EQ(json::Marshal(managed).find("baseURL"), std::string::npos);
  // Listing has to use CurrentEndpoint only; a start here would mean that merely showing the
  // connections launches the server.
  EXPECT_EQ(endpoints_->starts, 0);

  endpoints_->running = true;
  all = service_->ListComfyUIConnections(ctx_);
  PLUVO_ASSERT_OK(all);
  EXPECT_EQ(all->connections[0].base_url, "http://127.0.0.1:18188");
}

TEST_F(ComfyUITest, BaseURLsOutsideThisMachineNeedConfirmation) {
  struct Case {
    std::string url;
    bool confirm;
    std::string want;  // empty: accepted; otherwise the error text
  };
  // Accepted rows stay stored for the rest of the loop, so their addresses must differ. The
  // example.test address can appear twice because its first attempt is refused and leaves no row.
  // The last case is 22 + 4096 = 4118 bytes long, over the limit of 4096.
  const Case cases[] = {
      {"http://localhost:8188", false, ""},
      {"http://127.0.0.1:8189/", false, ""},
      {"http://[::1]:8190", false, ""},
      {"https://localhost", false, ""},
      {"http://example.test:8188", false,
       "ComfyUI connection is invalid: remote access confirmation required"},
      {"http://192.168.1.4:8188", false,
       "ComfyUI connection is invalid: remote access confirmation required"},
      {"http://example.test:8188", true, ""},
      {"ftp://localhost:8188", false, "ComfyUI connection is invalid"},
      {"http://me@localhost:8191", false, "ComfyUI connection is invalid"},
      {"http://localhost:8192/?x=1", false, "ComfyUI connection is invalid"},
      {"http://localhost:8193/" + std::string(4096, 'a'), false, "ComfyUI connection is invalid"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto created = Create("server " + std::to_string(n++), c.url, c.confirm);
    if (c.want.empty()) {
      PLUVO_ASSERT_OK(created);
      EXPECT_EQ(created->base_url, c.url);
      EXPECT_EQ(created->source, "user");
      EXPECT_TRUE(created->enabled);
      EXPECT_EQ(created->max_concurrency, 0);
      EXPECT_EQ(created->id.rfind("comfyui-connection-", 0), 0u);
      // The prefix has 19 characters and the generated part 16, so an id is 35 characters long.
      EXPECT_EQ(created->id.size(), std::string("comfyui-connection-").size() + 16);
    } else {
      ASSERT_FALSE(created.ok());
      EXPECT_TRUE(Is(created.error(), ErrInvalid()));
      EXPECT_EQ(created.error().Message(), c.want);
    }
  }
}

TEST_F(ComfyUITest, NamesAndBaseURLsAreCheckedOnCreateAndUpdate) {
  auto first = Create("Studio", "http://localhost:8188");
  PLUVO_ASSERT_OK(first);

  // The limit counts bytes: this character takes 3 in UTF-8, so 26 of them make 78 and pass, while
  // 27 make 81 and exceed 80.
  std::string name26, name27;
  for (int i = 0; i < 26; ++i) name26 += "渲";
  name27 = name26 + "渲";
  PLUVO_EXPECT_OK(Create(name26, "http://localhost:8200"));
  auto too_long = Create(name27, "http://localhost:8201");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Message(),
            "ComfyUI connection is invalid: name must contain 1 to 80 characters");
  // A name of blanks alone counts as empty, so it is refused although it is three bytes long.
  EXPECT_TRUE(Is(Create("   ", "http://localhost:8202").error(), ErrInvalid()));
  ComfyUIConnectionMutation no_url;
  no_url.name = "x";
  EXPECT_EQ(service_->CreateComfyUIConnection(ctx_, no_url).error().Message(),
            "ComfyUI connection is invalid: name and baseURL are required");

  // Scheme and host are compared without regard to case, so this is the address of "Studio" again.
  EXPECT_TRUE(Is(Create("Again", "HTTP://LOCALHOST:8188").error(), ErrAlreadyExists()));
  // Its own address is no conflict; another one's is.
  ComfyUIConnectionMutation same;
  same.base_url = "http://localhost:8188";
  same.name = "Studio renamed";
  auto updated = service_->UpdateComfyUIConnection(ctx_, first->id, same);
  PLUVO_ASSERT_OK(updated);
  // Index 0 is the managed connection, so the user's connections start at 1.
  EXPECT_EQ(updated->connections[1].name, "Studio renamed");
  // Port 8200 belongs to the connection created with the 26-character name.
  same.base_url = "http://LOCALHOST:8200";
  EXPECT_TRUE(
      Is(service_->UpdateComfyUIConnection(ctx_, first->id, same).error(), ErrAlreadyExists()));

  // The mutation still carries the conflicting address from above, so ErrNotFound also shows that
  // the id is settled before the address is compared. The managed id, padded or not, counts as not
  // found because it has no stored row to update.
  for (std::string id : {"managed-local", " managed-local ", "", "comfyui-connection-0"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Is(service_->UpdateComfyUIConnection(ctx_, id, same).error(), ErrNotFound()));
  }
}

// The row is written through the repository because a mutation has no concurrency field. A stored
// -3 is listed as 1, whereas the 0 of a newly created connection is listed as 0.
TEST_F(ComfyUITest, StoredNegativeConcurrencyListsAsOne) {
  repository::settings::ComfyUIConnectionModel row;
  row.id = "comfyui-connection-00000000000000aa";
  row.name = "Legacy";
  row.base_url = "http://localhost:9000";
  row.max_concurrency = -3;
  row.created_at = row.updated_at = Time::Now();
  PLUVO_ASSERT_OK(repo_->UpsertComfyUIConnection(row));
  auto all = service_->ListComfyUIConnections(ctx_);
  PLUVO_ASSERT_OK(all);
  ASSERT_EQ(all->connections.size(), 2u);
  EXPECT_EQ(all->connections[1].max_concurrency, 1);
}

TEST_F(ComfyUITest, DeletionRefusesTheManagedConnectionAndWorkInUse) {
  auto guard = std::make_shared<BusyGuard>();
  service_->SetComfyUIPluginConnections(guard);
  auto created = Create("Studio", "http://localhost:8188");
  PLUVO_ASSERT_OK(created);

  // The leading blank is trimmed before the comparison, so padding cannot slip past the refusal.
  auto managed = service_->DeleteComfyUIConnection(ctx_, " managed-local");
  ASSERT_FALSE(managed.ok());
  EXPECT_EQ(managed.error().Message(),
            "ComfyUI connection is invalid: managed connection cannot be deleted");

  guard->busy = true;
  auto busy = service_->DeleteComfyUIConnection(ctx_, created->id);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(Is(busy.error(), guard->conflict));
  // Reads the repository directly to prove that the veto came before the row was removed, not
  // after.
  PLUVO_EXPECT_OK(repo_->GetComfyUIConnection(created->id));

  guard->busy = false;
  auto left = service_->DeleteComfyUIConnection(ctx_, created->id);
  PLUVO_ASSERT_OK(left);
  EXPECT_EQ(left->connections.size(), 1u);
  // With the guard no longer busy, a second deletion reaches the missing row and reports it
  // instead of succeeding silently.
  EXPECT_TRUE(Is(service_->DeleteComfyUIConnection(ctx_, created->id).error(), ErrNotFound()));
}

// Follows one store through resolve, create and update, using the generic request type of the
// plug-in interface. The steps build on each other: the connection created here is the one later
// disabled and resolved.
TEST_F(ComfyUITest, PluginStoreResolvesAndStartsTheManagedServerOnlyWhenAsked) {
  ConnectionStoreRequest resolve;
  resolve.id = "managed-local";
  // Without the start flag a stopped server is an error, and the start count below stays at 0.
  EXPECT_EQ(service_->PluginStore(ctx_, "resolve", resolve).error().Message(),
            "connection is unavailable");
  EXPECT_EQ(endpoints_->starts, 0);
  resolve.start = true;
  auto started = service_->PluginStore(ctx_, "resolve", resolve);
  PLUVO_ASSERT_OK(started);
  EXPECT_EQ(std::get<StoredConnection>(*started).endpoint, "http://127.0.0.1:18188");
  EXPECT_EQ(endpoints_->starts, 1);

  ConnectionStoreRequest create;
  create.mutation.emplace();
  create.mutation->name = "Remote";
  create.mutation->endpoint = "http://example.test:8188";
  // The remote address needs the same confirmation here as in a direct create, and the refused
  // attempt leaves nothing behind, so the list below has two entries.
  EXPECT_TRUE(Is(service_->PluginStore(ctx_, "create", create).error(), ErrInvalid()));
  create.mutation->confirm_remote_access = true;
  auto listed = service_->PluginStore(ctx_, "create", create);
  PLUVO_ASSERT_OK(listed);
  auto list = std::get<std::vector<StoredConnection>>(*listed);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].managed);
  EXPECT_EQ(list[1].endpoint, "http://example.test:8188");

  ConnectionStoreRequest update;
  update.mutation.emplace();
  // An update takes its target from the mutation's id, while resolve reads the id of the request
  // itself. Name and endpoint stay unset and so keep their stored values.
  update.mutation->id = list[1].id;
  update.mutation->enabled = false;
  PLUVO_ASSERT_OK(service_->PluginStore(ctx_, "update", update));
  resolve.id = list[1].id;
  // A disabled connection still exists, so its error differs from the ErrNotFound given for an
  // unknown id.
  EXPECT_EQ(service_->PluginStore(ctx_, "resolve", resolve).error().Message(),
            "connection is disabled");
  resolve.id = "nobody";
  EXPECT_TRUE(Is(service_->PluginStore(ctx_, "resolve", resolve).error(), ErrNotFound()));

  EXPECT_EQ(service_->PluginStore(ctx_, "update", ConnectionStoreRequest{}).error().Message(),
            "connection mutation required");
  EXPECT_EQ(service_->PluginStore(ctx_, "rename", ConnectionStoreRequest{}).error().Message(),
            "unknown connection operation");
}

// A missing store is no error for listing, but creating needs one. Resolving with start set fails
// with ErrRuntimeUnavailable because SetManagedEndpoints was not called.
TEST(ComfyUIUnboundTest, WithoutStoreOrRuntimeOnlyTheManagedEntryRemains) {
  ComfyUI service(nullptr);
  Context ctx;
  auto all = service.ListComfyUIConnections(ctx);
  PLUVO_ASSERT_OK(all);
  EXPECT_EQ(all->connections.size(), 1u);
  ComfyUIConnectionMutation m;
  m.name = "x";
  m.base_url = "http://localhost:1";
  EXPECT_TRUE(Is(service.CreateComfyUIConnection(ctx, m).error(), ErrStoreUnavailable()));
  ConnectionStoreRequest resolve;
  resolve.id = "managed-local";
  resolve.start = true;
  EXPECT_TRUE(Is(service.PluginStore(ctx, "resolve", resolve).error(), ErrRuntimeUnavailable()));
}

}  // namespace
}  // namespace pluvo::service::providerconnection::comfyui
