// Credit estimates over the fake studio plug-in with its synchronous image route priced and
// its estimate answered in process, so a test sees exactly when the runtime is asked; and
// the provider prompt preview's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/service/generation/core/service_test_support.h"

namespace pluvo::service::generation::core {
namespace {

namespace dg = domain::generationrecords;
namespace contract = generationengine;
namespace fake = generationplugins::testing;
using repository::projects::testing::EngineName;
using repository::projects::testing::kEngines;

// Has to equal the version the fake synchronous route declares; otherwise the priced test would be
// refused as stale before the runtime is asked.
constexpr char kPricedVersion[] = "fake.studio.pictures-1";

// Installs a runtime whose estimate callback counts each call in asked_ and then defers to
// answer_. A test changes the runtime's behaviour by assigning answer_, and reads asked_ to learn
// whether a request got that far.
class EstimateTest : public testing::GenerationServiceTest {
 protected:
  void SetUp() override {
    GenerationServiceTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before service_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Result<contract::Plugin> plugin = package_.Plugin();
    PLUVO_ASSERT_OK(plugin);
    // One route gets a price and the others stay without, which gives the tests both a priced and
    // an unpriced route from the same plug-in.
    for (contract::ModelRoute& route : plugin->catalog.routes) {
      if (route.id != fake::kFakeImageSync) continue;
      route.pricing = contract::Pricing{
          .service = "pricing@1",
          .unit = {.id = "credits", .label = {{"en", "credits"}, {"zh-CN", "积分"}}}};
    }
    // Captures the fixture and not the current answer, so a test can replace answer_ after the
    // runtime has been built.
    plugin->estimate = [this](const Context& ctx, const contract::EstimateRequest& request,
                              const contract::ModelRoute&) -> Result<contract::Estimate> {
      // Counted before answering, so a call that ends in an error is counted as well.
      ++asked_;
      return answer_(ctx, request);
    };
    // The braced list copies the plug-in, so the pricing and the callback have to be in place
    // before this point.
    auto runtime = generationplugins::Runtime::NewDurable(
        std::make_shared<generationengine::tasks::testing::MemoryStore>(), nullptr,
        std::chrono::milliseconds(10), {*plugin});
    PLUVO_ASSERT_OK(runtime);
    runtime_ = std::shared_ptr<generationplugins::Runtime>(std::move(runtime).value());
    service_->SetGenerationPlugins(runtime_, Error());
    PLUVO_ASSERT_OK(service_->StartGenerationPlugins(ctx_));
  }
  void TearDown() override {
    // runtime_ is still null when SetUp returned early, and then there is nothing to close. The
    // base teardown comes last because closing still needs service_.
    if (runtime_) {
      PLUVO_EXPECT_OK(service_->CloseGenerationPlugins(ctx_));
    }
    GenerationServiceTest::TearDown();
  }

  // The default answer. Its expiry is worked out at each call, thirty seconds ahead, so it is
  // never already past when it is returned.
  static Result<contract::Estimate> TwelveCredits(const Context&,
                                                  const contract::EstimateRequest&) {
    return contract::Estimate{
        .state = "estimated",
        .amount = "12",
        .unit = modelplugins::pluginapi::PricingUnit{.id = "credits"},
        .scope = "generation_request",
        .basis = "plugin_rules",
        .expires_at = FormatRFC3339Nano(Time::Now().Add(std::chrono::seconds(30)))};
  }

  fake::FakeStudioPackage package_;
  std::shared_ptr<generationplugins::Runtime> runtime_;
  std::atomic<int> asked_{0};
  std::function<Result<contract::Estimate>(const Context&, const contract::EstimateRequest&)>
      answer_ = TwelveCredits;
};

// The state and reason of an estimate, or the kind and text of its refusal.
std::string EstimateOutcome(const Result<contract::Estimate>& estimate) {
  // Folds success and refusal into one string so a table can compare both: an unpriced route gives
  // "not_applicable", a failed runtime "unavailable estimate_unavailable", and an unknown route
  // "not_found: " with its text.
  if (!estimate.ok()) return dg::ErrorKindOf(estimate.error()) + ": " + estimate.error().Message();
  return estimate->state + (estimate->reason.empty() ? "" : " " + estimate->reason);
}

// Each case stops at a different check or input ahead of the runtime. The two stale-version cases
// send the same old version and differ in the route: without pricing it is not_applicable, with
// pricing it is refused.
TEST_P(EstimateTest, RefusalsAndUnpricedRoutesNeverAskTheRuntime) {
  struct Case {
    const char* name;
    contract::EstimateRequest request;
    std::string want;
  } cases[] = {
      {"no route",
       {.route_id = "  "},
       "invalid_input: 费用预估参数无效 / Invalid cost estimate parameters"},
      {"101 reference images",
       {.route_id = fake::kFakeImageSync, .reference_count = 101},
       "invalid_input: 费用预估参数无效 / Invalid cost estimate parameters"},
      {"more durations than reference videos",
       {.route_id = fake::kFakeImageSync, .reference_video_durations_seconds = {3.5}},
       "invalid_input: 费用预估参数无效 / Invalid cost estimate parameters"},
      {"an unknown route", {.route_id = "fake.studio.gone"}, "not_found: 生成模型不存在"},
      {"an unpriced route with a stale version",
       {.route_id = fake::kFakeImageAsync, .version_id = "fake.studio.pictures-0"},
       "not_applicable"},
      {"a priced route with a stale version",
       {.route_id = fake::kFakeImageSync, .version_id = "fake.studio.pictures-0"},
       "invalid_input: 模型版本已更新，请刷新参数后重试"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EstimateOutcome(service_->EstimateGenerationCredits(ctx_, c.request)), c.want);
  }
  // Checked once after the loop: zero means none of the six cases reached the plug-in.
  EXPECT_EQ(asked_, 0);
}

// The route id is padded with spaces, so the first call also shows that it is trimmed before the
// lookup.
TEST_P(EstimateTest, APricedRouteIsAskedAndARuntimeFailureIsAnUnavailableAnswer) {
  Result<contract::Estimate> priced = service_->EstimateGenerationCredits(
      ctx_,
      {.route_id = std::string(" ") + fake::kFakeImageSync + " ", .version_id = kPricedVersion});
  PLUVO_ASSERT_OK(priced);
  EXPECT_EQ(priced->state, "estimated");
  EXPECT_EQ(priced->amount, "12");
  EXPECT_EQ(asked_, 1);

  answer_ = [](const Context&, const contract::EstimateRequest&) -> Result<contract::Estimate> {
    return Error("pricing service down");
  };
  // No version is sent this time, which skips the version check. The runtime's own error text must
  // not show up in the answer.
  EXPECT_EQ(EstimateOutcome(
                service_->EstimateGenerationCredits(ctx_, {.route_id = fake::kFakeImageSync})),
            "unavailable estimate_unavailable");
  // The count matters because a missing runtime gives the same state and reason; two calls prove
  // that this answer came from a runtime that was asked and failed.
  EXPECT_EQ(asked_, 2);
}

TEST_P(EstimateTest, AnEstimateThatOutlivesItsTimeLimitIsUnavailable) {
  // The runtime waits until the call's context ends; the caller's short deadline stands in
  // for the fifteen seconds the service allows.
  answer_ = [](const Context& ctx, const contract::EstimateRequest&) -> Result<contract::Estimate> {
    // Returns as soon as the context ends, after about 200 ms, well before its own thirty seconds.
    ctx.WaitFor(std::chrono::seconds(30));
    return ctx.Err() ? ctx.Err() : Error("not ended");
  };
  // This deadline covers the whole call, admission and route lookup included, so it must leave
  // time for those steps before the runtime is reached.
  auto [limited, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(200));
  Result<contract::Estimate> estimate =
      service_->EstimateGenerationCredits(limited, {.route_id = fake::kFakeImageSync});
  cancel();
  // Running out of time is an answer and not an error, so the status is still OK.
  PLUVO_ASSERT_OK(estimate);
  EXPECT_EQ(estimate->state, "unavailable");
  EXPECT_EQ(estimate->reason, "estimate_unavailable");
}

// Counts leases from inside the callback, the one place where the test can see that the workspace
// is still held while the price is being worked out.
TEST_P(EstimateTest, TheWorkspaceAdmissionIsHeldForTheEstimate) {
  std::shared_ptr<testing::CountingAdmission> admission = admission_;
  answer_ = [&](const Context& ctx, const contract::EstimateRequest& request) {
    EXPECT_EQ(admission->taken - admission->released, 1);
    return TwelveCredits(ctx, request);
  };
  PLUVO_ASSERT_OK(service_->EstimateGenerationCredits(ctx_, {.route_id = fake::kFakeImageSync}));
  // One lease has been released by the time the call returns, so it did not outlive the estimate.
  EXPECT_EQ(admission->released, 1);

  // The admission's refusal reaches the caller with its own kind and text, without being turned
  // into an unavailable answer.
  admission->refusal = dg::WrapError(dg::kErrorKindConflict, Error("runtime is busy"));
  EXPECT_EQ(EstimateOutcome(
                service_->EstimateGenerationCredits(ctx_, {.route_id = fake::kFakeImageSync})),
            "conflict: runtime is busy");
  // Still one, from the first call: a refused admission ends the request before the runtime.
  EXPECT_EQ(asked_, 1);
}

// The refusals come first, then one preview that succeeds. A kind of text does not stand in for a
// route: it is refused like any request without one.
TEST_P(EstimateTest, APromptPreviewNeedsAProjectAndAResolvableRoute) {
  struct Case {
    const char* name;
    std::string project_id;
    dg::GenerationProviderPromptPreviewRequest request;
    std::string want;
  } cases[] = {
      {"no project",
       "  ",
       {.route_id = fake::kFakeImageSync, .prompt = "a boat"},
       "invalid_input: 缺少 projectId"},
      {"no route", "p1", {.prompt = "a boat"}, "invalid_input: 缺少 routeId"},
      {"text without a route of its own",
       "p1",
       {.kind = "text", .route_id = " "},
       "invalid_input: 缺少 routeId"},
      {"a route that is gone",
       "p1",
       {.route_id = "fake.studio.gone", .prompt = "a boat"},
       "invalid_input"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> preview =
        service_->PreviewGenerationProviderPrompt(ctx_, c.project_id, c.request);
    ASSERT_FALSE(preview.ok());
    const std::string got = dg::ErrorKindOf(preview.error()) + ": " + preview.error().Message();
    // A prefix match, because the last case fixes only the kind; the text after it comes from
    // route resolution.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
  }

  Result<std::string> preview = service_->PreviewGenerationProviderPrompt(
      ctx_, "p1", {.route_id = fake::kFakeImageSync, .prompt = "  a boat  "});
  PLUVO_ASSERT_OK(preview);
  // With no references to add, the preview is the prompt itself with its outer spaces trimmed.
  EXPECT_EQ(*preview, "a boat");
  // A preview must leave no task behind, even when it succeeds.
  EXPECT_TRUE(StoredTasks().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, EstimateTest, kEngines, EngineName);

}  // namespace
}  // namespace pluvo::service::generation::core
