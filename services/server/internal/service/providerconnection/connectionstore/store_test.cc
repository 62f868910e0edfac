/*
 * Runs the connection store against a real SQLite settings repository in a temporary directory, so
 * the tests can check both what Call answers and what text ends up in the setting. The fixture
 * opens a new database for each test, and its helpers build requests and read the raw setting
 * back. Refused operations are checked by comparing that raw text before and after. A scripted
 * guard stands in for the host in the deletion test.
 */
#include "services/server/internal/service/providerconnection/connectionstore/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "packages/base/context.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/providerconnection/connectionstore/endpoint.h"

namespace pluvo::service::providerconnection::connectionstore {
namespace {

using modelplugins::pluginapi::ConnectionMutation;

using RepositorySettings =
    settings::AppSettingStoreOver<repository::settings::AppSettingRepository>;

// Refuses deletions while busy is true and otherwise runs the removal at once, passing on its
// error. It counts Refresh calls so a test can tell which operations trigger them.
class RefusingGuard final : public Guard {
 public:
  Error Delete(const Context&, const std::string&, const std::function<Error()>& remove) override {
    // %w wraps busy_error, so Is still finds it behind the longer message once Call has passed the
    // error on.
    if (busy) return Errorf("%w: a task still uses it", busy_error);
    return remove();
  }
  void Refresh(const Context&) override { ++refreshes; }
  bool busy = true;
  int refreshes = 0;
  Error busy_error = Sentinel("connection is busy");
};

class ConnectionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/settings.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    // The schema has to exist before the repository built below reads or writes a setting.
    PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *db_));
    settings_ = std::make_shared<RepositorySettings>(
        std::make_shared<repository::settings::AppSettingRepository>(db_));
    store_ = std::make_unique<Store>(settings_, "acme.render");
  }
  void TearDown() override { PLUVO_EXPECT_OK(db_->Close()); }

  // Sends one mutation through the public Call, so guard handling is exercised as well. For a
  // create the id is left empty, since the store makes its own.
  Result<StoreResult> Mutate(std::string_view op, std::string id, ConnectionMutation m) {
    ConnectionStoreRequest request;
    request.id = std::move(id);
    request.mutation = std::move(m);
    return store_->Call(ctx_, op, request);
  }
  Result<StoredConnection> Create(std::string name, std::string endpoint, bool confirm = false) {
    ConnectionMutation m;
    m.name = std::move(name);
    m.endpoint = std::move(endpoint);
    m.confirm_remote_access = confirm;
    PLUVO_ASSIGN_OR_RETURN(StoreResult out, Mutate("create", "", m));
    // Create appends to the list, so the last element of the answer is the new connection.
    return std::get<std::vector<StoredConnection>>(out).back();
  }
  std::string Stored() {
    auto raw = settings_->GetAppSetting("plugin.connections.acme.render");
    EXPECT_TRUE(raw.ok());
    return raw.ok() && *raw ? **raw : std::string("<none>");
  }

  Context ctx_;
  // Members are destroyed in reverse order, so the store, settings and database handles are
  // released before the directory object.
  sqldb::testing::TempDir dir_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<RepositorySettings> settings_;
  std::unique_ptr<Store> store_;
};

TEST_F(ConnectionStoreTest, CreateStoresAnEnabledConnectionWithABase32IdInTheOwnersSetting) {
  // The surrounding spaces are there to show that the name is trimmed before it is stored.
  auto created = Create("  Render box  ", "http://localhost:7860");
  PLUVO_ASSERT_OK(created);
  EXPECT_EQ(created->id.size(), 26u);
  EXPECT_EQ(created->id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(created->name, "Render box");
  EXPECT_TRUE(created->enabled);
  // The mutation sets neither this field nor max_concurrent, so both must still have their
  // defaults.
  EXPECT_FALSE(created->managed);
  EXPECT_EQ(created->max_concurrent, 0);

  auto value = json::Parse(Stored());
  PLUVO_ASSERT_OK(value);
  ASSERT_TRUE(value->get().is_array());
  auto listed = store_->List(ctx_);
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Compares the connection returned by the create with one read back from the setting, which
  // catches fields lost in the JSON round trip.
  EXPECT_EQ((*listed)[0], *created);
}

TEST_F(ConnectionStoreTest, EndpointsOutsideThisMachineNeedConfirmation) {
  struct Case {
    std::string endpoint;
    bool confirm;
    Error want;  // empty: accepted
  };
  // The same remote host appears with and without confirmation, so only the flag can explain the
  // different result. The malformed endpoints include a local host with a wrong scheme, which
  // shows that being local does not excuse the format.
  const Case cases[] = {
      {"http://localhost:7860", false, {}},
      {"https://localhost", false, {}},
      {"http://127.0.0.1:8188/api", false, {}},
      {"http://[::1]:8188", false, {}},
      {"http://192.168.1.20:8188", false, ErrRemoteAccessConfirmation()},
      {"https://render.example.test", false, ErrRemoteAccessConfirmation()},
      {"https://render.example.test", true, {}},
      {"ftp://localhost", false, ErrInvalidEndpoint()},
      {"http://user:pw@localhost", false, ErrInvalidEndpoint()},
      {"http://localhost/?q=1", false, ErrInvalidEndpoint()},
      {"http://localhost/#top", false, ErrInvalidEndpoint()},
      {"localhost:7860", false, ErrInvalidEndpoint()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto created = Create("box " + c.endpoint, c.endpoint, c.confirm);
    if (!c.want) {
      PLUVO_EXPECT_OK(created);
      if (created.ok()) {
        // The endpoint is kept as the text that was given, not as a rebuilt URL.
        EXPECT_EQ(created->endpoint, c.endpoint);
      }
    } else {
      ASSERT_FALSE(created.ok());
      EXPECT_TRUE(Is(created.error(), c.want)) << created.error().Message();
    }
  }
}

TEST_F(ConnectionStoreTest, InvalidEditsFailAndLeaveTheSettingAlone) {
  auto created = Create("Box", "http://localhost:1");
  PLUVO_ASSERT_OK(created);
  const std::string before = Stored();

  // Three spaces trim to an empty name, which counts as invalid rather than as "leave the name
  // unchanged".
  ConnectionMutation blank;
  blank.name = "   ";
  ConnectionMutation long_name;
  // One byte above kMaxNameBytes.
  long_name.name = std::string(121, 'n');
  ConnectionMutation no_endpoint;
  no_endpoint.name = "Only a name";
  struct Case {
    std::string op, id;
    ConnectionMutation m;
    Error want;
  };
  // The first case pairs an unknown id with a blank name and expects the lookup error, which fixes
  // the order: the connection is looked up before the name is checked. "rename" carries a
  // mutation, so its failure comes from the operation name alone.
  const Case cases[] = {
      {"update", "MISSING", blank, ErrConnectionUnavailable()},
      {"update", created->id, blank, ErrInvalidConnection()},
      {"update", created->id, long_name, ErrInvalidConnection()},
      {"create", "", no_endpoint, ErrInvalidConnection()},
      {"rename", created->id, blank, ErrInvalidMutation()},
      {"delete", "MISSING", blank, ErrConnectionUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.id);
    auto out = Mutate(c.op, c.id, c.m);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(Is(out.error(), c.want)) << out.error().Message();
    EXPECT_EQ(Stored(), before);
  }
  // Here the operation and id are valid and only the mutation is missing.
  ConnectionStoreRequest no_mutation;
  no_mutation.id = created->id;
  EXPECT_TRUE(Is(store_->Call(ctx_, "update", no_mutation).error(), ErrInvalidMutation()));

  // Exactly 120 bytes must still pass, so together with the 121 above this pins the limit from
  // both sides.
  ConnectionMutation exact;
  exact.name = std::string(120, 'n');
  PLUVO_EXPECT_OK(Mutate("update", created->id, exact));
}

TEST_F(ConnectionStoreTest, ResolveAnswersOnlyEnabledConnections) {
  auto created = Create("Box", "http://127.0.0.1:9000");
  PLUVO_ASSERT_OK(created);
  // Only enabled is set, so the name and endpoint must survive the update; the endpoint check at
  // the end relies on that.
  ConnectionMutation off;
  off.enabled = false;
  PLUVO_ASSERT_OK(Mutate("update", created->id, off));
  ConnectionStoreRequest resolve;
  resolve.id = created->id;
  EXPECT_TRUE(Is(store_->Call(ctx_, "resolve", resolve).error(), ErrConnectionUnavailable()));

  ConnectionMutation on;
  on.enabled = true;
  PLUVO_ASSERT_OK(Mutate("update", created->id, on));
  auto resolved = store_->Call(ctx_, "resolve", resolve);
  PLUVO_ASSERT_OK(resolved);
  // "resolve" answers with the single connection, not the list, hence the other alternative of the
  // variant.
  EXPECT_EQ(std::get<StoredConnection>(*resolved).endpoint, "http://127.0.0.1:9000");
}

TEST_F(ConnectionStoreTest, GuardRefusesBusyDeletionsAndLastDeletionLeavesAnEmptyArray) {
  auto first = Create("A", "http://localhost:1");
  auto second = Create("B", "http://localhost:2");
  PLUVO_ASSERT_OK(first);
  PLUVO_ASSERT_OK(second);
  auto guard = std::make_shared<RefusingGuard>();
  // Bound only after the first two creates, so they do not add to the guard's refresh count.
  store_->BindGuard(guard);
  const std::string before = Stored();

  ConnectionStoreRequest del;
  del.id = first->id;
  auto refused = store_->Call(ctx_, "delete", del);
  ASSERT_FALSE(refused.ok());
  // The guard's own error must come through Call unchanged in identity, not be replaced by a store
  // error.
  EXPECT_TRUE(Is(refused.error(), guard->busy_error));
  EXPECT_EQ(Stored(), before);

  guard->busy = false;
  auto left = store_->Call(ctx_, "delete", del);
  PLUVO_ASSERT_OK(left);
  ASSERT_EQ(std::get<std::vector<StoredConnection>>(*left).size(), 1u);
  del.id = second->id;
  PLUVO_ASSERT_OK(store_->Call(ctx_, "delete", del));
  // Removing the last connection writes an empty array; the setting itself stays.
  EXPECT_EQ(Stored(), "[]");

  PLUVO_ASSERT_OK(Create("C", "http://localhost:3"));
  // Only the create of "C" counts: the one refused and two successful deletions call Delete on the
  // guard but never Refresh.
  EXPECT_EQ(guard->refreshes, 1);
}

TEST_F(ConnectionStoreTest, ASettingThatIsNotAnArrayFailsEveryOperationAndStays) {
  // This is valid JSON but an object, so decoding it as a list fails. Create must fail on that
  // read, before it writes, or the stored text would be lost.
  PLUVO_ASSERT_OK(settings_->SetAppSetting("plugin.connections.acme.render", R"({"id":"x"})"));
  EXPECT_FALSE(store_->List(ctx_).ok());
  EXPECT_FALSE(store_->Call(ctx_, "list", {}).ok());
  EXPECT_FALSE(Create("Box", "http://localhost:1").ok());
  EXPECT_EQ(Stored(), R"({"id":"x"})");
}

// Needs no fixture, because the null settings pointer is caught before any database access.
TEST(ConnectionStoreUnboundTest, WithoutSettingsTheStorageIsUnavailable) {
  Store store(nullptr, "acme.render");
  EXPECT_TRUE(Is(store.List(Context()).error(), ErrStorageUnavailable()));
}

TEST_F(ConnectionStoreTest, TheAdapterServesOnlyItsOwnersDeclaredStore) {
  auto store = std::make_shared<Store>(settings_, "acme.render");
  Adapter adapter = Store::MakeAdapter(store, "servers", "render-service", Sentinel("busy"));
  ConnectionManagement declared{.service = "plugin-connections@1",
                                .store_id = "servers",
                                .list = "connections.list",
                                .managed_resource_id = "render-service"};
  EXPECT_TRUE(adapter.Allows("acme.render", &declared));
  EXPECT_FALSE(adapter.Allows("acme.other", &declared));
  EXPECT_FALSE(adapter.Allows("acme.render", nullptr));
  // Each copy differs from the accepted declaration in one field, so a refusal can only come from
  // that field.
  ConnectionManagement other_store = declared;
  other_store.store_id = "other";
  EXPECT_FALSE(adapter.Allows("acme.render", &other_store));
  ConnectionManagement other_resource = declared;
  // An empty resource id is not a wildcard for the adapter's "render-service".
  other_resource.managed_resource_id = "";
  EXPECT_FALSE(adapter.Allows("acme.render", &other_resource));

  ConnectionStoreRequest create;
  create.mutation.emplace();
  create.mutation->name = "Box";
  create.mutation->endpoint = "http://localhost:5000";
  // Goes through the adapter's callbacks alone, to show that they reach the store they were made
  // from.
  PLUVO_ASSERT_OK(adapter.call(ctx_, "create", create));
  auto listed = adapter.list(ctx_);
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].endpoint, "http://localhost:5000");
}

}  // namespace
}  // namespace pluvo::service::providerconnection::connectionstore
