/*
 * Checks when the runtime asks its admission hook for a lease and when it gives the lease back.
 * The fixture installs a LeaseLog as that hook and starts the runtime before each test, and the
 * tests compare the acquired and released counts after a step. Admit hands out a context that
 * carries its lease, so calls for the same route made with that context reuse it until release is
 * called. The last test needs no fixture and questions an absent runtime.
 */
#include <gtest/gtest.h>

#include "services/server/internal/service/generationplugins/runtime.h"
#include "services/server/internal/service/generationplugins/runtime_test_support.h"

namespace pluvo::service::generationplugins {
namespace {

using testing::LeaseLog;
using testing::MustRuntime;
using testing::TestPlugin;

class RuntimeAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Plugin a = TestPlugin("plugin-a", {"a1", "a2"});
    generationengine::runtime::testing::RunWith(a, generationengine::runtime::testing::Echo);
    runtime_ =
        MustRuntime({a, TestPlugin("plugin-b", {"b1"})}, std::make_shared<testing::MemoryStore>(),
                    {.admit_plugin = leases_.Hook()});
    ASSERT_TRUE(runtime_);
    PLUVO_ASSERT_OK(runtime_->Start(ctx_));
  }
  // googletest runs TearDown even when an ASSERT ended SetUp early, so runtime_ can still be null
  // here.
  void TearDown() override {
    if (runtime_) {
      PLUVO_EXPECT_OK(runtime_->Close(ctx_));
    }
  }

  using Plugin = generationengine::Plugin;
  Context ctx_;
  // Declared before runtime_, so it is destroyed after the runtime that was given its hook.
  LeaseLog leases_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(RuntimeAdmissionTest, OneAdmissionCoversNestedCallsForItsRoute) {
  Result<RouteAdmission> admission = runtime_->Admit(ctx_, "a1");
  PLUVO_ASSERT_OK(admission);
  EXPECT_EQ(leases_.Acquired(), std::vector<std::string>{"plugin-a"});

  PLUVO_EXPECT_OK(
      runtime_->Preflight(admission->ctx, {.kind = "image", .route_id = "a1", .prompt = "x"}));
  EXPECT_EQ(leases_.Acquired().size(), 1u);
  // Another route of the same plug-in is admitted on its own.
  PLUVO_EXPECT_OK(
      runtime_->Preflight(admission->ctx, {.kind = "image", .route_id = "a2", .prompt = "x"}));
  EXPECT_EQ(leases_.Acquired().size(), 2u);
  // The one release is a2's own lease, returned when its Preflight ended; a1's lease is still held
  // by admission.
  EXPECT_EQ(leases_.Released(), 1);

  admission->release();
  admission->release();
  // Releasing twice counts once: the total goes from 1 to 2, not to 3.
  EXPECT_EQ(leases_.Released(), 2);
  // After the release the same context is admitted afresh.
  PLUVO_EXPECT_OK(
      runtime_->Preflight(admission->ctx, {.kind = "image", .route_id = "a1", .prompt = "x"}));
  EXPECT_EQ(leases_.Acquired().size(), 3u);
  EXPECT_EQ(leases_.Released(), 3);
}

TEST_F(RuntimeAdmissionTest, RefusalsComeBeforeAnyWork) {
  for (const std::string& route : {std::string("nobody"), std::string("")}) {
    SCOPED_TRACE(route);
    for (const Error& err :
         {runtime_->Admit(ctx_, route).error(),
          runtime_->Submit(ctx_, "e", {.route_id = route}).error(), runtime_->Check(ctx_, route),
          runtime_->Estimate(ctx_, {.route_id = route}).error()}) {
      EXPECT_EQ(err.Message(), "generation route unavailable");
      EXPECT_TRUE(Is(err, ErrRouteUnavailable()));
    }
  }
  leases_.Refuse("模型插件未安装或未启用 / Model plugin is not installed or enabled");
  EXPECT_EQ(runtime_->Check(ctx_, "b1").Message(),
            "模型插件未安装或未启用 / Model plugin is not installed or enabled");
  // Neither the unknown routes nor the refused one left a lease in the log.
  EXPECT_TRUE(leases_.Acquired().empty());
}

TEST_F(RuntimeAdmissionTest, AProviderAdmitsEachCallAfterItsLookupReturned) {
  Result<std::shared_ptr<generationengine::Provider>> provider = runtime_->Provider(ctx_, "a1");
  PLUVO_ASSERT_OK(provider);
  EXPECT_TRUE(leases_.Acquired().empty());
  // After call i the log holds i leases and i releases, so no lease stays open between calls.
  for (int i = 1; i <= 2; ++i) {
    Result<generationengine::Response> out =
        (*provider)->Generate(ctx_, {.kind = "image", .route_id = "a1", .prompt = "x"});
    PLUVO_ASSERT_OK(out);
    EXPECT_EQ(out->text, "a1");
    EXPECT_EQ(leases_.Acquired().size(), static_cast<size_t>(i));
    EXPECT_EQ(leases_.Released(), i);
  }
  // A provider obtained earlier carries no lasting permission: its next call asks the hook again
  // and passes the refusal on.
  leases_.Refuse("no lease");
  EXPECT_EQ((*provider)
                ->Generate(ctx_, {.kind = "image", .route_id = "a1", .prompt = "x"})
                .error()
                .Message(),
            "no lease");
}

TEST(RuntimeAbsentTest, AnAbsentRuntimeAnswersEmptyAndRefusesActions) {
  std::unique_ptr<Runtime> rt = Runtime::Absent();
  Context ctx;
  EXPECT_FALSE(rt->Present());
  EXPECT_FALSE(rt->Started());
  EXPECT_FALSE(rt->HasPlugin("p"));
  EXPECT_FALSE(rt->FindRoute("r").has_value());
  EXPECT_FALSE(rt->CatalogPending());
  EXPECT_TRUE(rt->Catalog().routes.empty());
  EXPECT_EQ(testing::BusyAnswer(rt->AnyBusy(ctx)), "idle");
  EXPECT_EQ(rt->Admit(ctx, "r").error().Message(), "generation plugins unavailable");
  EXPECT_EQ(rt->Submit(ctx, "e", {.route_id = "r"}).error().Message(),
            "generation plugins unavailable");
  EXPECT_EQ(rt->Resolve("image", "", "").error().Message(), "generation plugins are not installed");
  // Estimate tests Present() before admission, so its message differs from that of Submit, which
  // goes to admission first.
  EXPECT_EQ(rt->Estimate(ctx, {.route_id = "r"}).error().Message(),
            "generation plugins are not installed");
  EXPECT_TRUE(Is(rt->Execution(ctx, "e").error(), generationengine::tasks::ErrTaskNotFound()));
  PLUVO_EXPECT_OK(rt->Close(ctx));
}

}  // namespace
}  // namespace pluvo::service::generationplugins
