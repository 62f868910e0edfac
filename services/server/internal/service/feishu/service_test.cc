// The bridge over a real SQLite workspace database, with a platform client that stands in
// for the open platform (a connection that reports itself ready and holds until its
// context ends).
#include "services/server/internal/service/feishu/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/platform/feishu/errors.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"

namespace pluvo::service::feishu {
namespace {

// Polls every 20 ms. The last check after the deadline catches a condition that turned true during
// the final sleep, and means a zero limit still tests once.
bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

// Gives fixed answers, so the tests know the bot (ou_bot) and the one existing chat (oc_1) in
// advance. Another chat id leads to the not-found error.
class HeldClient : public platform::feishu::Client {
 public:
  explicit HeldClient(std::atomic<int>* runs) : runs_(runs) {}
  Result<platform::feishu::FeishuChat> Chat(const Context&, std::string_view id) override {
    if (id == "oc_1") return platform::feishu::FeishuChat{.id = "oc_1", .name = "Team"};
    return platform::feishu::ErrFeishuNotFound;
  }
  Result<platform::feishu::FeishuChats> Chats(const Context&, std::string_view) override {
    return platform::feishu::FeishuChats{.items = {{.id = "oc_1", .name = "Team"}}};
  }
  Result<platform::feishu::FeishuIdentity> Identity(const Context&) override {
    return platform::feishu::FeishuIdentity{.open_id = "ou_bot", .name = "Bot"};
  }
  // Counts the connection before reporting it, so a test that has seen "connected" also sees the
  // count. It then blocks until the context ends and returns no error, which makes the end look
  // like an orderly stop.
  Error Run(const Context& ctx, const std::string&, const platform::feishu::Sink& sink) override {
    ++*runs_;
    sink.state("connected");
    ctx.Wait();
    return Error();
  }
  Result<std::string> Send(const Context&, const platform::feishu::FeishuDelivery&) override {
    return "m";
  }
  Error Update(const Context&, std::string_view, std::string_view) override { return Error(); }

 private:
  // Not owned. It points at Workspace::runs, so the workspace has to outlive each client made for
  // it.
  std::atomic<int>* runs_;
};

// One workspace: its database, settings and credentials, sharing the lock directory.
struct Workspace {
  std::shared_ptr<sqldb::DB> db;
  // Both maps are reached from the test thread and from the thread that runs the service; the
  // callbacks in Deps take mu around each access.
  std::map<std::string, std::string> settings;
  std::map<std::string, std::string> credentials;
  // Connections opened, counted in HeldClient::Run.
  std::atomic<int> runs{0};
  // Clients made by the factory. This can exceed runs, because SaveConfig also makes a client just
  // to ask for the bot's identity.
  std::atomic<int> clients{0};
  std::mutex mu;
};

// Holds the one temporary directory that the databases and the lock files of a test live in, so
// two workspaces in the same test meet only at the locks.
class FeishuServiceTest : public ::testing::Test {
 protected:
  // Opens a separate database file per name. The workspace is heap-allocated because Deps captures
  // its address, and its mutex and atomics could not be moved anyway.
  std::unique_ptr<Workspace> NewWorkspace(const std::string& name) {
    auto ws = std::make_unique<Workspace>();
    auto db = repository::OpenSQLite(ctx_, dir_.path() + "/" + name + ".db");
    EXPECT_TRUE(db.ok());
    ws->db = *db;
    PLUVO_EXPECT_OK(repository::EnsureWorkspaceSchema(ctx_, *ws->db));
    return ws;
  }

  // Each callback that touches the workspace captures the raw pointer, so tests declare the
  // workspace before the service. Calling this twice on one workspace gives a second service the
  // same settings and credentials, which is how a restart is played out.
  Dependencies Deps(Workspace* ws, const std::string& workspace_dir) {
    Dependencies d;
    d.store = std::make_shared<repository::feishu::Store>(ws->db);
    d.get_setting = [ws](std::string_view key) -> Result<std::optional<std::string>> {
      std::lock_guard lock(ws->mu);
      auto it = ws->settings.find(std::string(key));
      // A key that was never saved is a success holding no value. That differs from a failed read,
      // which makes Service::New fail.
      if (it == ws->settings.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    d.set_setting = [ws](std::string_view key, std::string_view value) {
      std::lock_guard lock(ws->mu);
      ws->settings[std::string(key)] = std::string(value);
      return Error();
    };
    d.get_credential = [ws](std::string_view ref) -> Result<std::string> {
      std::lock_guard lock(ws->mu);
      auto it = ws->credentials.find(std::string(ref));
      // An unknown reference gives an empty secret and no error, so a vanished credential reaches
      // the service as "no secret" and not as a store failure.
      return it == ws->credentials.end() ? std::string() : it->second;
    };
    d.set_credential = [ws](std::string_view ref, std::string_view secret) {
      std::lock_guard lock(ws->mu);
      ws->credentials[std::string(ref)] = std::string(secret);
      return Error();
    };
    d.clear_credential = [ws](std::string_view ref) {
      std::lock_guard lock(ws->mu);
      ws->credentials.erase(std::string(ref));
      return Error();
    };
    // The app id and secret are ignored, so a client is made for whatever values pass the
    // service's own checks.
    d.factory = [ws](const std::string&, const std::string&) {
      ++ws->clients;
      return std::make_shared<HeldClient>(&ws->runs);
    };
    d.workspace_dir = workspace_dir;
    // Shared by all workspaces of a test; services with the same app id therefore compete for the
    // same lock file.
    d.connection_lock_dir = dir_.path() + "/locks";
    // Only p1 counts as an active project; the binding test uses p2 to reach the not-found path.
    d.project_active = [](const std::string& id) { return id == "p1"; };
    d.project_name = [](const std::string&) { return "Film"; };
    // Offers a single model. A request that names it without a reasoning level should come back
    // with "medium".
    d.inspect = [](const Context&, const std::string&) -> Result<std::vector<ModelOption>> {
      return std::vector<ModelOption>{
          {.value = "gpt", .default_reasoning = "medium", .reasoning_options = {"low", "medium"}}};
    };
    return d;
  }

  // A valid input that is untidy on purpose: the secret has spaces around it and ou_a appears
  // twice, once with a leading space. The revision must be the one currently saved, 0 before the
  // first save and 1 after it.
  static platform::feishu::FeishuConfigInput Enable(uint64_t revision) {
    return {.app_id = "cli_app",
            .app_secret = std::string(" s3cret "),
            .enabled = true,
            .expected_revision = revision,
            .authorized_users = {" ou_a", "ou_a", "ou_b"},
            .runtime = {.model = "gpt"}};
  }

  // Joins state and last error so one comparison checks both: "connected|" means connected with no
  // error left over.
  std::string StateOf(Service& s) {
    auto st = s.Status(ctx_);
    return st.ok() ? st->state + "|" + st->last_error : "status error";
  }

  Context ctx_;
  sqldb::testing::TempDir dir_;
};

// Follows the secret through a save, a restart and a rotation, looking for it in the returned
// configuration and in the stored JSON.
TEST_F(FeishuServiceTest, SavedConfigurationKeepsOnlyTheSecretReference) {
  auto ws = NewWorkspace("a");
  auto svc = Service::New(Deps(ws.get(), "/work/space-a"));
  PLUVO_ASSERT_OK(svc);
  // The key is derived from the workspace directory, so different directories keep separate
  // settings.
  EXPECT_EQ((*svc)->SettingKey(), "feishu." + Digest("/work/space-a"));

  auto saved = (*svc)->SaveConfig(ctx_, Enable(0));
  PLUVO_ASSERT_OK(saved);
  EXPECT_EQ(saved->revision, 1u);
  // The three entries " ou_a", "ou_a" and "ou_b" are trimmed and then reduced to two.
  EXPECT_EQ(saved->authorized_users, (std::vector<std::string>{"ou_a", "ou_b"}));
  // Enable leaves reasoning empty; the default of the offered model fills it in.
  EXPECT_EQ(saved->runtime.reasoning, "medium");
  EXPECT_EQ(saved->bot_open_id, "ou_bot");
  EXPECT_TRUE(saved->secret_configured);
  EXPECT_EQ(json::Marshal(*saved).find("s3cret"), std::string::npos);

  const std::string stored = ws->settings[(*svc)->SettingKey()];
  EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;
  auto value = json::Parse(stored);
  PLUVO_ASSERT_OK(value);
  const std::string ref = value->get().at("secretRef").get<std::string>();
  // The reference is "feishu/", the 32-character account id, a slash and a 32-character id of its
  // own: 7 + 32 + 1 + 32 = 72.
  ASSERT_EQ(ref.size(), std::string("feishu/").size() + 32 + 1 + 32) << ref;
  EXPECT_EQ(ref.rfind("feishu/" + saved->account_id + "/", 0), 0u) << ref;
  // The credential store holds the trimmed secret, without the spaces Enable puts around it.
  EXPECT_EQ(ws->credentials[ref], "s3cret");

  // A restart reads the same configuration back.
  auto again = Service::New(Deps(ws.get(), "/work/space-a"));
  PLUVO_ASSERT_OK(again);
  EXPECT_EQ((*again)->Config().account_id, saved->account_id);
  EXPECT_TRUE((*again)->Config().secret_configured);

  // A new secret gets a new reference and the old one is cleared.
  platform::feishu::FeishuConfigInput rotate = Enable(1);
  rotate.app_secret = "other";
  auto rotated = (*svc)->SaveConfig(ctx_, rotate);
  PLUVO_ASSERT_OK(rotated);
  // The count of the old reference and the total together show that exactly one secret remains,
  // the new one.
  EXPECT_EQ(ws->credentials.count(ref), 0u);
  EXPECT_EQ(ws->credentials.size(), 1u);
}

// Each case spoils one thing in an otherwise valid input, so the error can be traced to that
// change. No case saves anything, which keeps the revision at 0 and lets all of them start from
// Enable(0).
TEST_F(FeishuServiceTest, SaveConfigRefusesBadInput) {
  auto ws = NewWorkspace("a");
  auto svc = Service::New(Deps(ws.get(), "/w"));
  PLUVO_ASSERT_OK(svc);
  struct Case {
    const char* name;
    std::function<void(platform::feishu::FeishuConfigInput&)> change;
    Error want;
  };
  const std::vector<Case> cases = {
      {"stale revision", [](auto& in) { in.expected_revision = 3; },
       platform::feishu::ErrFeishuConflict},
      {"user without ou_", [](auto& in) { in.authorized_users = {"u_1"}; },
       platform::feishu::ErrFeishuInvalid},
      {"201 users",
       [](auto& in) {
         in.authorized_users.clear();
         // The ids are distinct and well formed, so neither the removal of duplicates nor the
         // prefix check can explain the refusal; only the number of users can.
         for (int i = 0; i < 201; ++i) in.authorized_users.push_back("ou_" + std::to_string(i));
       },
       platform::feishu::ErrFeishuInvalid},
      {"app id with slash", [](auto& in) { in.app_id = "cli/x"; },
       platform::feishu::ErrFeishuInvalid},
      {"enabled without model", [](auto& in) { in.runtime.model = " "; },
       platform::feishu::ErrFeishuInvalid},
      {"model not offered", [](auto& in) { in.runtime.model = "other"; },
       platform::feishu::ErrFeishuInvalid},
      {"secret too long", [](auto& in) { in.app_secret = std::string(1025, 'x'); },
       platform::feishu::ErrFeishuInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::feishu::FeishuConfigInput in = Enable(0);
    c.change(in);
    auto got = (*svc)->SaveConfig(ctx_, in);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Message();
  }
  // Refusals must come before the first write: neither a setting nor an orphaned secret may be
  // left behind.
  EXPECT_TRUE(ws->settings.empty());
  EXPECT_TRUE(ws->credentials.empty());

  // clearSecret turns the bridge off even when enabled is asked for.
  PLUVO_ASSERT_OK((*svc)->SaveConfig(ctx_, Enable(0)));
  // The save just above moved the revision from 0 to 1. Enabled stays true in this input, so the
  // result shows that clearing the secret overrides it.
  platform::feishu::FeishuConfigInput clear = Enable(1);
  clear.app_secret.reset();
  clear.clear_secret = true;
  auto cleared = (*svc)->SaveConfig(ctx_, clear);
  PLUVO_ASSERT_OK(cleared);
  EXPECT_FALSE(cleared->enabled);
  EXPECT_FALSE(cleared->secret_configured);
  EXPECT_TRUE(ws->credentials.empty());
}

// Text that cannot be parsed must not stop the service from starting. It starts disabled, reports
// the problem as its state and leaves the text alone.
TEST_F(FeishuServiceTest, UnreadableSavedConfigurationStartsInError) {
  auto ws = NewWorkspace("a");
  Dependencies deps = Deps(ws.get(), "/w");
  // Has to be in place before Service::New, which reads the setting.
  ws->settings["feishu." + Digest("/w")] = "{not json";
  auto svc = Service::New(deps);
  PLUVO_ASSERT_OK(svc);
  EXPECT_FALSE((*svc)->Config().enabled);
  auto [ctx, cancel] = WithCancel(ctx_);
  // The thread gets its own copy of the context, while the service is used by reference and must
  // outlive the join.
  std::thread loop([&, ctx = ctx] { (*svc)->Run(ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(StateOf(**svc), "error|" + std::string(kConfigUnreadable));
  // Checked after the loop has been running, so it also shows that Run does not overwrite the
  // damaged setting.
  EXPECT_EQ(ws->settings["feishu." + Digest("/w")], "{not json");
  // Cancelling first lets Run return; without it the join would wait forever, and destroying a
  // thread that is still joinable ends the process.
  cancel();
  loop.join();

  // A read failure still fails.
  deps.get_setting = [](std::string_view) -> Result<std::optional<std::string>> {
    return Error("disk gone");
  };
  EXPECT_FALSE(Service::New(deps).ok());
}

// Covers two ways of having nothing to connect with: a configuration that was never enabled, and
// an enabled one whose secret is gone.
TEST_F(FeishuServiceTest, DisabledOrSecretlessMakesNoConnection) {
  auto ws = NewWorkspace("a");
  auto svc = Service::New(Deps(ws.get(), "/w"));
  PLUVO_ASSERT_OK(svc);
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread loop([&, ctx = ctx] { (*svc)->Run(ctx); });
  // A fixed wait, because the test looks for something that must not happen and there is no event
  // to poll for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(StateOf(**svc), "disabled|");
  // A disabled bridge does not even create the lock directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/locks"));

  PLUVO_ASSERT_OK((*svc)->SaveConfig(ctx_, Enable(0)));
  // SaveConfig has already called the factory for its identity lookup, so the later check compares
  // with this count and not with zero.
  const int clients_after_save = ws->clients.load();
  // The secret vanishes from the credential store: no client is made.
  {
    // The service thread may be reading credentials at this moment, so the map is cleared under
    // its mutex.
    std::lock_guard lock(ws->mu);
    ws->credentials.clear();
  }
  // Reconnect only signals the loop and returns, so its success says nothing about the outcome;
  // the state has to be polled.
  PLUVO_ASSERT_OK((*svc)->Reconnect(ctx_));
  EXPECT_TRUE(Eventually([&] { return StateOf(**svc) == "error|" + std::string(kNoSecret); },
                         std::chrono::seconds(3)));
  EXPECT_EQ(ws->clients.load(), clients_after_save);
  cancel();
  loop.join();
}

// The two workspaces have their own databases, settings and directories but the same app id, so
// the lock file is all that keeps the second from connecting.
TEST_F(FeishuServiceTest, OneConnectionPerAppAndMachine) {
  auto a = NewWorkspace("a");
  auto b = NewWorkspace("b");
  auto first = Service::New(Deps(a.get(), "/space-a"));
  auto second = Service::New(Deps(b.get(), "/space-b"));
  PLUVO_ASSERT_OK(first);
  PLUVO_ASSERT_OK(second);
  PLUVO_ASSERT_OK((*first)->SaveConfig(ctx_, Enable(0)));
  // Saving succeeds for both, since the lock matters to running the bridge and not to configuring
  // it.
  PLUVO_ASSERT_OK((*second)->SaveConfig(ctx_, Enable(0)));

  auto [ctx1, cancel1] = WithCancel(ctx_);
  auto [ctx2, cancel2] = WithCancel(ctx_);
  std::thread loop1([&, c = ctx1] { (*first)->Run(c); });
  // The second loop may start only once the first is connected; otherwise either of them could win
  // the lock.
  ASSERT_TRUE(
      Eventually([&] { return StateOf(**first) == "connected|"; }, std::chrono::seconds(3)));
  auto status = (*first)->Status(ctx_);
  PLUVO_ASSERT_OK(status);
  EXPECT_TRUE(status->connected_at.has_value());
  // The file is named after the app id and not the workspace, which is what makes the two services
  // collide.
  const std::string lock = dir_.path() + "/locks/" + Digest("cli_app") + ".lock";
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::thread loop2([&, c = ctx2] { (*second)->Run(c); });
  EXPECT_TRUE(Eventually([&] { return StateOf(**second) == "error|" + std::string(kLockHeld); },
                         std::chrono::seconds(3)));
  // The second service stopped at the lock, before its client was ever run.
  EXPECT_EQ(b->runs.load(), 0);

  cancel1();
  loop1.join();
  // Nothing in the test signals the second service when the lock comes free. It has to find out by
  // trying again, hence the longer limit.
  EXPECT_TRUE(Eventually([&] { return StateOf(**second) == "connected|"; },
                         std::chrono::milliseconds(6500)));
  cancel2();
  loop2.join();
}

// Walks one project from unbound to active to disabled. The service loop is never started here, so
// notices stay as SaveBinding wrote them.
TEST_F(FeishuServiceTest, BindingsNoticesAndAuthorization) {
  auto ws = NewWorkspace("a");
  auto svc = Service::New(Deps(ws.get(), "/w"));
  PLUVO_ASSERT_OK(svc);
  // A project with no stored binding is a success with status "unbound", not an error.
  auto unbound = (*svc)->Binding(ctx_, "p1");
  PLUVO_ASSERT_OK(unbound);
  EXPECT_EQ(unbound->status, "unbound");
  EXPECT_TRUE(unbound->allowed_users.empty());

  platform::feishu::FeishuBindingInput in{.chat_id = "oc_1", .allowed_users = {"ou_a"}};
  // The bridge is still off.
  EXPECT_TRUE(Is((*svc)->SaveBinding(ctx_, "p1", in).error(), platform::feishu::ErrFeishuInvalid));
  PLUVO_ASSERT_OK((*svc)->SaveConfig(ctx_, Enable(0)));
  EXPECT_TRUE(Is((*svc)->SaveBinding(ctx_, "p2", in).error(), platform::feishu::ErrFeishuNotFound));
  platform::feishu::FeishuBindingInput stranger = in;
  // ou_z is missing from the bridge's authorized users, so no project may allow it either.
  stranger.allowed_users = {"ou_z"};
  EXPECT_TRUE(
      Is((*svc)->SaveBinding(ctx_, "p1", stranger).error(), platform::feishu::ErrFeishuForbidden));

  auto bound = (*svc)->SaveBinding(ctx_, "p1", in);
  PLUVO_ASSERT_OK(bound);
  EXPECT_EQ(bound->status, "active");
  EXPECT_EQ(bound->chat_name, "Team");
  // The notice is written together with the binding, and with no loop running it remains pending.
  EXPECT_EQ(bound->notification_state, "pending");
  auto notice =
      ws->db->Get<std::string>(ctx_, "SELECT body FROM feishu_deliveries WHERE kind = 'binding'");
  PLUVO_ASSERT_OK(notice);
  EXPECT_NE(notice->find("「Film」"), std::string::npos) << *notice;
  // The same input still carries the expected revision from before the first save, so the store
  // sees it as stale.
  EXPECT_TRUE(Is((*svc)->SaveBinding(ctx_, "p1", in).error(), platform::feishu::ErrFeishuConflict));

  auto chats = (*svc)->Chats(ctx_, "");
  PLUVO_ASSERT_OK(chats);
  ASSERT_EQ(chats->items.size(), 1u);
  EXPECT_EQ(chats->items[0].bound_project_id, "p1");

  const platform::feishu::FeishuConfig config = (*svc)->Config();
  // Matches the stored binding in account, chat and revision; the first save of a binding produces
  // revision 1.
  platform::feishu::FeishuConversation group{.account_id = config.account_id,
                                             .chat_id = "oc_1",
                                             .project_id = "p1",
                                             .binding_revision = 1};
  EXPECT_TRUE((*svc)->Authorized(ctx_, "ou_a", config, group));
  EXPECT_FALSE((*svc)->Authorized(ctx_, "ou_b", config, group));  // not allowed in the group
  // With no project id this is a direct conversation, where the sender it was opened with is the
  // one who may use it. So ou_b passes here although the group refused it.
  platform::feishu::FeishuConversation direct{.sender_open_id = "ou_b"};
  EXPECT_TRUE((*svc)->Authorized(ctx_, "ou_b", config, direct));
  // ou_a is authorized for the bridge but is not the sender of this conversation.
  EXPECT_FALSE((*svc)->Authorized(ctx_, "ou_a", config, direct));

  // A removal older than the binding leaves it; a newer one suspends the project.
  platform::feishu::FeishuChatRemoved old{.app_id = "cli_app",
                                          .tenant_key = "t",
                                          .chat_id = "oc_1",
                                          .created_at = Time::FromUnix(1000)};
  // A stale event is ignored with success, so only the binding's status tells it from one that was
  // acted on.
  PLUVO_ASSERT_OK((*svc)->ChatRemoved(ctx_, old, config));
  EXPECT_EQ((*svc)->Binding(ctx_, "p1")->status, "active");
  platform::feishu::FeishuChatRemoved now = old;
  // One second ahead, so the event is later than the binding's update time however quickly the
  // test runs.
  now.created_at = Time::Now().Add(std::chrono::seconds(1));
  PLUVO_ASSERT_OK((*svc)->ChatRemoved(ctx_, now, config));
  EXPECT_EQ((*svc)->Binding(ctx_, "p1")->status, "disabled");
}

}  // namespace
}  // namespace pluvo::service::feishu
