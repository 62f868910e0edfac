// The runtime configuration inspector over a catalog whose loads the test counts and holds:
// shared loads, the cache and its age, fingerprint changes, uncached answers, account views
// and shutdown.
#include "services/server/internal/app/agent/picker_options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packages/base/one_shot.h"
#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/domain/account.h"

namespace pluvo::app::agentmodule {
namespace {

using agentengine::AgentRuntimeConfigResponse;
using agentengine::AgentRuntimeSelectConfig;

// Five permission options are offered on purpose, one of them with an empty value and in an order
// no account should see. The account test expects three of them back, reordered, while the desktop
// must still get five.
AgentRuntimeConfigResponse Offered() {
  return {.runtime_version = "1",
          .model = AgentRuntimeSelectConfig{.config_id = "model",
                                            .options = {{.value = "c1/m1", .name = "M1"}}},
          .reasoning = AgentRuntimeSelectConfig{.config_id = "reasoning",
                                                .options = {{.value = "high", .name = "High"}}},
          .permission = AgentRuntimeSelectConfig{
              .config_id = "permission",
              .options = {{.value = "full-access", .name = "Full", .description = "all"},
                          {.value = "", .name = "Blank"},
                          {.value = "auto", .name = "Auto"},
                          {.value = "ask", .name = "Ask"},
                          {.value = "read-only", .name = "Read"}}}};
}

// The engine's catalog as the test drives it: each load is counted, may wait for the test,
// and the fingerprint comes from a counter the test may change under a load.
class CountingCatalog : public agentengine::ModelCatalog {
 public:
  std::atomic<int> loads{0};
  // Only the low byte reaches the fingerprint, in fp[0], so 1 and 2 are different inputs but 0 and
  // 256 would look the same. Setting it back to an earlier number brings the earlier fingerprint
  // back.
  std::atomic<int> fingerprints{0};
  std::atomic<bool> fingerprint_fails{false};
  std::atomic<bool> fingerprint_moves{false};  // every computation gives a new one
  std::atomic<bool> load_fails{false};
  AgentRuntimeConfigResponse answer = Offered();
  OneShot release;  // loads wait for it while hold is set
  std::atomic<bool> hold{false};
  std::string last_working_dir;

  // Nothing is counted or held here. Preparing only records the directory and hands out two
  // closures over this object, so the catalog has to outlive whatever was prepared from it.
  Result<agentengine::PreparedCatalog> PrepareCatalog(
      const Context&, const agentengine::CatalogRequest& request) override {
    last_working_dir = request.working_dir;
    return agentengine::PreparedCatalog{
        .fingerprint = [this]() -> Result<std::array<uint8_t, 32>> {
          // This fails the fingerprint alone. The load closure still works, which lets a test show
          // that Inspect answers without a usable cache key.
          if (fingerprint_fails) return Error("no fingerprint");
          std::array<uint8_t, 32> fp{};
          // With fingerprint_moves set, two computations in a row give 1 and then 2, so a
          // comparison from before to after a load does not match. Otherwise the counter is only
          // read, and the value stays put until a test changes it.
          fp[0] = static_cast<uint8_t>(fingerprint_moves ? ++fingerprints : fingerprints.load());
          return fp;
        },
        .load = [this](const Context& ctx) -> Result<AgentRuntimeConfigResponse> {
          // Counting comes before the wait, so a test that polls for a nonzero count knows that a
          // load has started and has not yet been released.
          ++loads;
          // WaitOrEnd gives false when the context ends before release fires. The load then
          // reports the context's own error, which is the message the shutdown test sees.
          if (hold && !release.WaitOrEnd(ctx)) return ctx.Err();
          if (load_fails) return Error("catalog down");
          return answer;
        }};
  }
};

class RuntimeInspectorTest : public ::testing::Test {
 protected:
  // The directory callbacks capture the fixture and the clock is passed by pointer, so an
  // inspector made here must not outlive the test. The catalog pointer is copied at the call, so a
  // test that swaps catalog_ has to do so first.
  std::shared_ptr<RuntimeConfigInspector> New(
      std::function<Result<agentengine::AgentConnections>(const Context&)> connections = nullptr) {
    return RuntimeConfigInspector::New(
        Context::Background(),
        {.workspace = {.dir = [this] { return dir_.path(); },
                       .project_dir = [this](std::string_view p) -> Result<std::string> {
                         return dir_.path() + "/projects/" + std::string(p);
                       }},
         .catalog = catalog_,
         .connections = std::move(connections),
         .time = &clock_});
  }
  testsupport::TempDir dir_;
  testsupport::ManualClock clock_;
  std::shared_ptr<CountingCatalog> catalog_ = std::make_shared<CountingCatalog>();
  Context ctx_ = Context::Background();
};

// Two threads ask for the same project while the first load is held, then the clock is moved to
// both sides of the cache's age limit.
TEST_F(RuntimeInspectorTest, ConcurrentCallersShareOneLoadAndGetTheirOwnCopies) {
  auto inspector = New();
  // Hold is set before the threads start. Otherwise the first load could finish before the second
  // caller arrives, and the cache rather than the shared load would be tested.
  catalog_->hold = true;
  // Each thread writes its own result, and both are read only after the joins, so they need no
  // lock. The "unset" error would show up in the assertion if a thread never stored an answer.
  Result<AgentRuntimeConfigResponse> first = Error("unset");
  Result<AgentRuntimeConfigResponse> second = Error("unset");
  std::thread a([&] { first = inspector->Inspect(ctx_, "p1"); });
  std::thread b([&] { second = inspector->Inspect(ctx_, "p1"); });
  while (catalog_->loads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The pause gives the second caller time to join the held load. If it comes later still, the
  // cache answers it and the count stays 1, so a slow machine cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Hold remains true after this, so the reload at the end of the test gets through only because a
  // fired OneShot stays fired.
  catalog_->release.Fire();
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(catalog_->loads, 1);
  EXPECT_EQ(catalog_->last_working_dir, dir_.path() + "/projects/p1");

  // What a caller changes stays its own; until the answer's age runs out the cache answers.
  first->model->options.clear();
  Result<AgentRuntimeConfigResponse> again = inspector->Inspect(ctx_, "p1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->model->options.size(), 1u);
  EXPECT_EQ(catalog_->loads, 1);
  // The age is now 299 of 300 seconds, so the entry still answers.
  clock_.Advance(kRuntimeConfigCacheTTL - std::chrono::seconds(1));
  ASSERT_TRUE(inspector->Inspect(ctx_, "p1").ok());
  EXPECT_EQ(catalog_->loads, 1);
  // At exactly 300 seconds the entry is too old, so the limit itself is already outside. The hit
  // at 299 seconds did not renew the age either, or this call would find the entry again.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(inspector->Inspect(ctx_, "p1").ok());
  EXPECT_EQ(catalog_->loads, 2);
}

// A changed input (a connection, a key, a sign-in: the catalog's fingerprint) lists again
// at once; an answer without models is kept like any other, and a failure is not kept.
TEST_F(RuntimeInspectorTest, AChangedFingerprintListsAgainAndOnlySuccessesAreKept) {
  auto inspector = New();
  // A missing model is a successful answer, not an error, so the three calls below must cost one
  // load between them.
  catalog_->answer.model.reset();
  for (int call = 0; call < 3; ++call) {
    Result<AgentRuntimeConfigResponse> got = inspector->Inspect(ctx_, "");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_FALSE(got->model.has_value());
  }
  EXPECT_EQ(catalog_->loads, 1) << "a workspace without connections lists once";

  // The new answer alone would stay invisible, because the entry under fingerprint 0 still holds
  // the old one. The changed fingerprint is what makes the next call load.
  catalog_->answer = Offered();
  catalog_->fingerprints = 1;  // a connection was added
  Result<AgentRuntimeConfigResponse> connected = inspector->Inspect(ctx_, "");
  ASSERT_TRUE(connected.ok());
  ASSERT_TRUE(connected->model.has_value());
  EXPECT_EQ(connected->model->options[0].value, "c1/m1");
  EXPECT_EQ(catalog_->loads, 2);

  catalog_->load_fails = true;
  // The good answer under fingerprint 1 is still kept, but it must not stand in for inputs that
  // now give 2. The caller gets the listing's error.
  catalog_->fingerprints = 2;  // its key changed, and the listing fails
  // The count goes to 3 and then 4: the second call loads again instead of repeating a remembered
  // failure.
  for (int call = 1; call <= 2; ++call) {
    Result<AgentRuntimeConfigResponse> failed = inspector->Inspect(ctx_, "");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), "catalog down");
    EXPECT_EQ(catalog_->loads, 2 + call);
  }
  catalog_->load_fails = false;
  ASSERT_TRUE(inspector->Inspect(ctx_, "").ok());
  ASSERT_TRUE(inspector->Inspect(ctx_, "").ok());
  // Two loads before the failures, two failed ones and one good one make 5. The second of the two
  // calls above came from the cache.
  EXPECT_EQ(catalog_->loads, 5) << "the listing after the failure is kept";

  catalog_->fingerprints = 1;  // back to the earlier inputs: still in memory
  ASSERT_TRUE(inspector->Inspect(ctx_, "").ok());
  EXPECT_EQ(catalog_->loads, 5);
}

// Each case runs two identical calls and expects the load count to grow by the same amount each
// time, which a cached answer would prevent.
TEST_F(RuntimeInspectorTest, AnswersThatAreNotCachedLoadEveryTime) {
  struct Case {
    std::string name;
    std::function<void(CountingCatalog&)> set;
    std::string error;  // of each call; "" for success
    int loads_per_call;
  } cases[] = {
      {"failing fingerprint", [](CountingCatalog& c) { c.fingerprint_fails = true; }, "", 1},
      {"failed load", [](CountingCatalog& c) { c.load_fails = true; }, "catalog down", 1},
      {"fingerprint moving under every load",
       [](CountingCatalog& c) { c.fingerprint_moves = true; },
       "Agent runtime configuration changed during inspection", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh catalog starts its counters at zero and carries no switch over from the case before.
    // It is made before New, which copies the pointer.
    catalog_ = std::make_shared<CountingCatalog>();
    c.set(*catalog_);
    auto inspector = New();
    for (int call = 1; call <= 2; ++call) {
      Result<AgentRuntimeConfigResponse> got = inspector->Inspect(ctx_, "");
      EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.error);
      // For the moving fingerprint this expects 3 loads after the first call and 6 after the
      // second: three attempts per call, then the error.
      EXPECT_EQ(catalog_->loads, call * c.loads_per_call);
    }
  }
}

TEST_F(RuntimeInspectorTest, AccountsSeeTheirPermissionModesAndNeedAModel) {
  auto inspector = New();
  Context account = domain::WithAccount(ctx_, "acct-1");
  Result<AgentRuntimeConfigResponse> got = inspector->Inspect(account, "p1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::vector<std::string> values;
  for (const auto& option : got->permission->options) values.push_back(option.value);
  // The blank value and "auto" are gone, and the rest stands in the account view's order rather
  // than the engine's, which lists full-access first.
  EXPECT_EQ(values, (std::vector<std::string>{"ask", "read-only", "full-access"}));
  // The engine's description was "all". An account gets a text that limits the promise to tools
  // already open to it in the current project.
  EXPECT_EQ(got->permission->options[2].description,
            "当前账号、当前项目内已开放工具免审批，不扩大工具或数据范围");
  // An account's catalog is prepared in a directory of its own, not in the projects/p1 directory a
  // desktop caller gets.
  EXPECT_NE(catalog_->last_working_dir.find("/_catalog/work"), std::string::npos)
      << catalog_->last_working_dir;

  // The desktop sees the engine's modes unchanged, from the same cached load.
  Result<AgentRuntimeConfigResponse> desktop = inspector->Inspect(ctx_, "p1");
  ASSERT_TRUE(desktop.ok());
  // Five options after an account's call show that the account view was cut from a copy. Filtering
  // the kept answer itself would leave three here.
  EXPECT_EQ(desktop->permission->options.size(), 5u);
  EXPECT_EQ(catalog_->loads, 1);

  // Connections that resolve none of the models leave an account without a model.
  auto filtered = New([](const Context&) -> Result<agentengine::AgentConnections> {
    return agentengine::AgentConnections{};
  });
  Result<AgentRuntimeConfigResponse> none = filtered->Inspect(account, "p1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "当前账号没有可用的官方文本模型，请检查模型权限和服务目录");
  Result<AgentRuntimeConfigResponse> desktop_none = filtered->Inspect(ctx_, "p1");
  // For the desktop the same filter is no error. It gets an answer whose model is unset, and the
  // reasoning levels go with it.
  ASSERT_TRUE(desktop_none.ok());
  EXPECT_FALSE(desktop_none->model.has_value());
  EXPECT_FALSE(desktop_none->reasoning.has_value());
}

TEST_F(RuntimeInspectorTest, CloseEndsWaitingCallersAndRefusesNewOnes) {
  auto inspector = New();
  // Release is never fired in this test, so the waiting load can end only through its context.
  catalog_->hold = true;
  Result<AgentRuntimeConfigResponse> waiting = Error("unset");
  std::thread caller([&] { waiting = inspector->Inspect(ctx_, ""); });
  while (catalog_->loads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The ten seconds bound the test itself: a Close that failed to end the load would return an
  // error instead of hanging.
  auto [close_ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(10));
  // An Error converts to true when it is set, so EXPECT_FALSE means that Close succeeded.
  EXPECT_FALSE(inspector->Close(close_ctx));
  caller.join();
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(waiting.error().Message(), "context canceled");
  Result<AgentRuntimeConfigResponse> after = inspector->Inspect(ctx_, "");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "context canceled");
  // Closing again is allowed and succeeds at once, with nothing left to wait for.
  EXPECT_FALSE(inspector->Close(close_ctx));
}

}  // namespace
}  // namespace pluvo::app::agentmodule
