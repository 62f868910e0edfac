/*
 * Runs the runtime's calls from construction to Close against scripted plug-ins and an in-memory
 * store. Submit admits the route and hands the request to the task manager, which calls the
 * plug-in's submit and poll in the background, so the tests poll Execution for the outcome. An
 * AsyncScript replaces those plug-in steps where a test must block them or look into them. The
 * last two tests cover the input wrappers, which resolve a request before the provider sees it and
 * offer optional provider interfaces around a provider that may lack them.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/generationengine/errors.h"
#include "services/server/internal/service/generationplugins/input_wrappers.h"
#include "services/server/internal/service/generationplugins/runtime.h"
#include "services/server/internal/service/generationplugins/runtime_test_support.h"

namespace pluvo::service::generationplugins {
namespace {

using generationengine::Plugin;
using generationengine::Request;
using testing::AsyncScript;
using testing::LeaseLog;
using testing::MustRuntime;
using testing::ResumableAsyncPlugin;
using testing::TestPlugin;

// Fails for every request, which lets the tests show that a provider is not reached on either the
// synchronous or the asynchronous path.
Result<Request> UnresolvableReferences(const Context&, const generationengine::ModelRoute&,
                                       const Request&) {
  return Error("asset a1 is gone");
}

TEST(RuntimeConstructionTest, RefusesPluginsItCannotRunDurably) {
  // A plug-in without a single route is refused by name.
  Plugin empty = TestPlugin("empty", {});
  EXPECT_EQ(Runtime::NewDurable(std::make_shared<testing::MemoryStore>(), nullptr, {}, {empty})
                .error()
                .Message(),
            "plugin \"empty\" has no migrated routes");
  EXPECT_EQ(Runtime::NewDurable(nullptr, nullptr, {}, {}).error().Message(),
            "durable plugin store is required");

  auto script = std::make_shared<AsyncScript>();
  // A plug-in whose catalog is loaded at run time may no longer list the route of a stored task,
  // so it must be able to resume without the catalog. This one cannot and is turned away.
  Plugin dynamic = generationengine::runtime::testing::AsyncPlugin(
      "dyn", {generationengine::runtime::testing::AsyncRoute("v")}, script);
  dynamic.catalog_source = generationengine::CatalogSource{
      .label = "dyn", .load = [](const Context&) -> Result<generationengine::ModelCatalog> {
        return generationengine::ModelCatalog{};
      }};
  EXPECT_EQ(Runtime::NewDurable(std::make_shared<testing::MemoryStore>(), nullptr, {}, {dynamic})
                .error()
                .Message(),
            "dynamic plugin \"dyn\" requires durable tasks and catalog-independent resume");

  std::unique_ptr<Runtime> rt = MustRuntime({TestPlugin("p", {"img"})});
  ASSERT_TRUE(rt);
  Plugin no_resume = generationengine::runtime::testing::AsyncPlugin(
      "late", {generationengine::runtime::testing::AsyncRoute("late-v")}, script);
  // Register applies the durability rule to plug-ins added later; the resumable variant of the
  // same plug-in is accepted on the next line.
  EXPECT_EQ(rt->Register(no_resume).Message(), "installed async plugins require durable recovery");
  PLUVO_EXPECT_OK(rt->Register(ResumableAsyncPlugin("late", {"late-v"}, script)));
  EXPECT_TRUE(rt->HasPlugin("late"));
  EXPECT_TRUE(rt->AsyncRoute("late-v"));
  // The manager exists here, so the answer is false because the route itself is not asynchronous.
  EXPECT_FALSE(rt->AsyncRoute("img"));
}

TEST(RuntimeCallsTest, SubmissionsRunThroughTheTaskManager) {
  auto script = std::make_shared<AsyncScript>();
  LeaseLog leases;
  std::unique_ptr<Runtime> rt =
      MustRuntime({ResumableAsyncPlugin("p", {"vid"}, script)},
                  std::make_shared<testing::MemoryStore>(), {.admit_plugin = leases.Hook()});
  ASSERT_TRUE(rt);
  PLUVO_ASSERT_OK(rt->Start(Context()));

  Request request{.kind = "video", .route_id = "vid", .prompt = "a boat"};
  Result<generationengine::tasks::Task> task = rt->Submit(Context(), "exec-1", request);
  PLUVO_ASSERT_OK(task);
  EXPECT_EQ(task->id, "exec-1");
  EXPECT_EQ(leases.Acquired(), std::vector<std::string>{"p"});
  // The lease covers the submission only: it is back when Submit returns, though the task may
  // still be running.
  EXPECT_EQ(leases.Released(), 1);
  ASSERT_TRUE(testsupport::Eventually([&] {
    Result<generationengine::tasks::Task> now = rt->Execution(Context(), "exec-1");
    return now.ok() && now->status == "completed";
  }));
  // Polled as well, because the task can read as completed a moment before the manager counts the
  // plug-in as idle.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return testing::BusyAnswer(rt->BusyPlugin(Context(), "p")) == "idle"; }));
  EXPECT_THAT(rt->RetirePlugin(Context(), ""), testsupport::IsOkAndHolds(true));
  PLUVO_EXPECT_OK(rt->Close(Context()));
}

// The key under which the binder below stores its value and the scripted calls look it up.
const ContextKey<std::string> kBoundExecution;

// The binder the runtime is built with gives each stored execution's plug-in calls their
// context; it needs the durable store to bind anything.
TEST(RuntimeCallsTest, TheExecutionBinderGivesStoredCallsTheirContext) {
  auto script = std::make_shared<AsyncScript>();
  // Submit and poll are called from the runtime's threads, so the two lists are filled and read
  // under this lock.
  std::mutex mu;
  std::vector<std::string> submitted_as, polled_as;
  // Returns a visible word when the value is missing, so a call that bypassed the binder would
  // show up in the lists instead of crashing the test.
  auto bound = [](const Context& ctx) {
    const std::string* id = ctx.Value(kBoundExecution);
    return id ? *id : std::string("unbound");
  };
  script->submit = [&](const Context& ctx, const Request&,
                       const AsyncScript::Publish*) -> Result<generationengine::TaskHandle> {
    std::lock_guard lock(mu);
    submitted_as.push_back(bound(ctx));
    return generationengine::TaskHandle{.id = "remote-1"};
  };
  script->poll = [&](const Context& ctx,
                     const generationengine::TaskHandle&) -> Result<generationengine::TaskUpdate> {
    std::lock_guard lock(mu);
    polled_as.push_back(bound(ctx));
    return generationengine::TaskUpdate{.status = "completed", .progress = 1};
  };
  // Derives a new context from the given one, so cancellation still reaches the plug-in call. For
  // "exec-7" the value becomes "bound:exec-7".
  RuntimeHooks hooks{.bind_execution_context = [](const Context& ctx, const std::string& id) {
    return Result<Context>(WithValue(ctx, kBoundExecution, "bound:" + id));
  }};
  std::unique_ptr<Runtime> rt = MustRuntime({ResumableAsyncPlugin("p", {"vid"}, script)},
                                            std::make_shared<testing::MemoryStore>(), hooks);
  ASSERT_TRUE(rt);
  PLUVO_ASSERT_OK(rt->Start(Context()));
  PLUVO_ASSERT_OK(
      rt->Submit(Context(), "exec-7", {.kind = "video", .route_id = "vid", .prompt = "x"}));
  ASSERT_TRUE(testsupport::Eventually([&] {
    Result<generationengine::tasks::Task> now = rt->Execution(Context(), "exec-7");
    return now.ok() && now->status == "completed";
  }));
  PLUVO_EXPECT_OK(rt->Close(Context()));
  {
    std::lock_guard lock(mu);
    // One entry exactly: the execution was submitted to the plug-in once, with the bound context.
    EXPECT_EQ(submitted_as, std::vector<std::string>{"bound:exec-7"});
    // Makes sure the loop below compares something; with no poll recorded it would pass without a
    // check.
    ASSERT_FALSE(polled_as.empty());
    for (const std::string& as : polled_as) EXPECT_EQ(as, "bound:exec-7");
  }

  // A binder without a store is refused at construction. The same plug-in without the binder is
  // accepted, as WithoutAStoreThereAreNoExecutions shows.
  EXPECT_EQ(internal::NewRuntime(nullptr, nullptr, {}, {TestPlugin("p", {"img"})}, hooks)
                .error()
                .Message(),
            "durable generation runtime unavailable");
}

TEST(RuntimeCallsTest, RetiringAPluginWithQueuedWorkIsRefused) {
  auto script = std::make_shared<AsyncScript>();
  // Keeps the task unfinished for as long as the test needs. It is declared before the runtime
  // because the poll function refers to it.
  OneShot release;
  script->poll = [&](const Context& ctx,
                     const generationengine::TaskHandle&) -> Result<generationengine::TaskUpdate> {
    // Waits for the signal or the end of the context, whichever is first, so a closing runtime is
    // not held up by a poll that was never let go.
    if (!release.WaitOrEnd(ctx)) return ctx.Err();
    return generationengine::TaskUpdate{.status = "completed", .progress = 1};
  };
  std::unique_ptr<Runtime> rt = MustRuntime({ResumableAsyncPlugin("p", {"vid"}, script)});
  ASSERT_TRUE(rt);
  PLUVO_ASSERT_OK(rt->Start(Context()));
  PLUVO_ASSERT_OK(
      rt->Submit(Context(), "exec-1", {.kind = "video", .route_id = "vid", .prompt = "x"}));
  EXPECT_EQ(testing::BusyAnswer(rt->BusyPlugin(Context(), "p")), "busy");
  EXPECT_EQ(testing::BusyAnswer(rt->Busy(Context(), "prov")), "busy");
  // The provider matches but the target does not, so the task is not counted.
  EXPECT_EQ(testing::BusyAnswer(rt->BusyTarget(Context(), "prov", "elsewhere")), "idle");
  // Refusing to retire is a normal answer, false without an error, and the plug-in stays
  // registered.
  EXPECT_THAT(rt->RetirePlugin(Context(), "p"), testsupport::IsOkAndHolds(false));
  EXPECT_TRUE(rt->HasPlugin("p"));
  release.Fire();
  PLUVO_EXPECT_OK(rt->Close(Context()));
}

TEST(RuntimeCallsTest, WithoutAStoreThereAreNoExecutions) {
  LeaseLog leases;
  // Built through the internal constructor, since NewDurable does not accept a missing store.
  auto runtime = internal::NewRuntime(nullptr, nullptr, {}, {TestPlugin("p", {"img"})},
                                      {.admit_plugin = leases.Hook()});
  PLUVO_ASSERT_OK(runtime);
  Runtime& rt = **runtime;
  // Asked before Start on purpose: without a manager the answer is given before a call is begun.
  EXPECT_TRUE(Is(rt.Execution(Context(), "e").error(), generationengine::tasks::ErrTaskNotFound()));
  PLUVO_ASSERT_OK(rt.Start(Context()));
  EXPECT_EQ(rt.Submit(Context(), "e", {.kind = "image", .route_id = "img", .prompt = "x"})
                .error()
                .Message(),
            "durable plugin store is required");
  // The one lease comes from Submit, which admits the route before it notices that no store
  // exists. Looking up an execution takes none.
  EXPECT_EQ(leases.Acquired().size(), 1u);
  EXPECT_EQ(leases.Released(), 1);
  EXPECT_TRUE(Is(rt.Cancel(Context(), "e").error(), generationengine::tasks::ErrTaskNotFound()));
  EXPECT_EQ(testing::BusyAnswer(rt.AnyBusy(Context())), "idle");
  EXPECT_FALSE(rt.AsyncRoute("img"));
  PLUVO_EXPECT_OK(rt.Close(Context()));
}

TEST(RuntimeCallsTest, TheOperationGateHoldsOnlyWorkThatStartsGeneration) {
  auto script = std::make_shared<AsyncScript>();
  auto gate = std::make_shared<std::shared_mutex>();
  std::unique_ptr<Runtime> rt =
      MustRuntime({ResumableAsyncPlugin("p", {"vid"}, script)},
                  std::make_shared<testing::MemoryStore>(), {.operation_gate = gate});
  ASSERT_TRUE(rt);
  PLUVO_ASSERT_OK(rt->Start(Context()));
  // Plays the part of an operation that must not overlap with starting work. The calls below that
  // return on this thread prove that they do not take the gate.
  std::unique_lock exclusive(*gate);
  Request request{.kind = "video", .route_id = "vid", .prompt = "x"};
  PLUVO_EXPECT_OK(rt->Preflight(Context(), request));
  // The outcome does not matter here, only that the call returns while the gate is held.
  rt->Check(Context(), "vid").Ignore();
  EXPECT_TRUE(rt->FindRoute("vid").has_value());
  // Runs on its own thread because it blocks on the gate. Until the unlock, avoid fatal
  // assertions: an early return would destroy this future before the lock, and the destructor of
  // an async future waits for a Submit that could not finish.
  auto submitted =
      std::async(std::launch::async, [&] { return rt->Submit(Context(), "e", request); });
  // Still waiting after 50 ms, and the script has counted no submission, so the gate is taken
  // before the plug-in is called.
  EXPECT_EQ(submitted.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(script->submits.load(), 0);
  // Has to come before get(), which would otherwise wait for ever on the blocked thread.
  exclusive.unlock();
  PLUVO_EXPECT_OK(submitted.get());
  PLUVO_EXPECT_OK(rt->Close(Context()));
}

TEST(InputWrappersTest, UnresolvableInputsNeverReachTheProvider) {
  std::unique_ptr<Runtime> rt;
  std::atomic<int> generated{0};
  Plugin plugin = TestPlugin("p", {"img"});
  generationengine::runtime::testing::RunWith(
      plugin, [&](const Context& ctx, const Request& request) {
        ++generated;
        return generationengine::runtime::testing::Echo(ctx, request);
      });
  rt = MustRuntime({plugin});
  ASSERT_TRUE(rt);
  // Installed before Start, so it is in force for the first call the provider makes.
  rt->SetInputResolver(UnresolvableReferences);
  PLUVO_ASSERT_OK(rt->Start(Context()));
  Result<std::shared_ptr<generationengine::Provider>> provider = rt->Provider(Context(), "img");
  PLUVO_ASSERT_OK(provider);
  Result<generationengine::Response> out =
      (*provider)->Generate(Context(), {.kind = "image", .route_id = "img", .prompt = "x"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "参考素材不可用，未提交生成: asset a1 is gone");
  // The resolver failed first, so the plug-in's own function was never entered.
  EXPECT_EQ(generated.load(), 0);
  PLUVO_EXPECT_OK(rt->Close(Context()));

  auto script = std::make_shared<AsyncScript>();
  // Takes only the provider factory out of a scripted plug-in; no runtime takes part in this half.
  AsyncFactory factory = generationengine::runtime::testing::AsyncPlugin(
                             "a", {generationengine::runtime::testing::AsyncRoute("v")}, script)
                             .async->create;
  Result<std::shared_ptr<generationengine::AsyncProvider>> async =
      WithAsyncInputs(factory, UnresolvableReferences)(Context(), {});
  PLUVO_ASSERT_OK(async);
  Result<generationengine::TaskHandle> handle = (*async)->Submit(Context(), {}, "attempt");
  ASSERT_FALSE(handle.ok());
  // The asynchronous path also marks the error as not submitted, which tells a caller that no
  // remote task exists for this attempt. The synchronous message above says so in its text.
  EXPECT_TRUE(Is(handle.error(), generationengine::ErrNotSubmitted()));
  EXPECT_EQ(handle.error().Message(),
            "generation was not submitted: 参考素材不可用: asset a1 is gone");
  EXPECT_EQ(script->submits.load(), 0);
}

TEST(InputWrappersTest, ReceiptsAndCancellationOnlyWhereTheProviderHasThem) {
  // Implements only Poll and Submit, without cancellation or receipts. The id repeats the prompt,
  // so a test can read from it which request arrived.
  struct PlainAsync final : generationengine::AsyncProvider {
    Result<generationengine::TaskUpdate> Poll(const Context&,
                                              const generationengine::TaskHandle&) override {
      return generationengine::TaskUpdate{.status = "running"};
    }
    Result<generationengine::TaskHandle> Submit(const Context&, const Request& request,
                                                const std::string&) override {
      return generationengine::TaskHandle{.id = "plain-" + request.prompt};
    }
  };
  // Replaces the prompt in a copy of the request. An id ending in "resolved" therefore proves that
  // the provider got the resolver's result and not the caller's request.
  InputResolver resolver = [](const Context&, const generationengine::ModelRoute&,
                              const Request& r) {
    Request resolved = r;
    resolved.prompt = "resolved";
    return Result<Request>(resolved);
  };
  AsyncFactory plain = [](const Context&, const generationengine::ModelRoute&)
      -> Result<std::shared_ptr<generationengine::AsyncProvider>> {
    return std::shared_ptr<generationengine::AsyncProvider>(std::make_shared<PlainAsync>());
  };
  auto wrapped = WithAsyncInputs(plain, resolver)(Context(), {});
  PLUVO_ASSERT_OK(wrapped);
  // The wrapper must not offer a cancellation its provider lacks, because callers find out by this
  // very cast.
  EXPECT_EQ(dynamic_cast<generationengine::AsyncCanceler*>(wrapped->get()), nullptr);
  // Receipts are offered even around a provider without them; the wrapper then falls back to the
  // plain Submit.
  auto* receipts = dynamic_cast<generationengine::ReceiptSubmitter*>(wrapped->get());
  ASSERT_NE(receipts, nullptr);
  int published = 0;
  Result<generationengine::TaskHandle> handle =
      receipts->SubmitWithReceipt(Context(), {}, "a", [&](const generationengine::TaskHandle&) {
        ++published;
        return Error();
      });
  PLUVO_ASSERT_OK(handle);
  EXPECT_EQ(handle->id, "plain-resolved");
  // The fallback returns the handle but publishes nothing, so the callback is not called.
  EXPECT_EQ(published, 0);
  // Observing works around a plain provider too: the status "running" can only have come from its
  // Poll.
  auto* observer = dynamic_cast<generationengine::AsyncObserver*>(wrapped->get());
  ASSERT_NE(observer, nullptr);
  EXPECT_THAT(observer->Observe(Context(), *handle),
              testsupport::IsOkAndHolds(
                  ::testing::Field(&generationengine::TaskUpdate::status, "running")));

  auto script = std::make_shared<AsyncScript>();
  script->cancel = [](const Context&, const generationengine::TaskHandle&) -> Result<bool> {
    return true;
  };
  script->submit = [](const Context&, const Request& request,
                      const AsyncScript::Publish* publish) -> Result<generationengine::TaskHandle> {
    generationengine::TaskHandle receipt{.id = "receipt-" + request.prompt};
    // publish is null when the caller asked for no receipt. An error from publishing ends the
    // submission with that error.
    if (publish) PLUVO_TRY((*publish)(receipt));
    return receipt;
  };
  AsyncFactory cancelable = generationengine::runtime::testing::AsyncPlugin(
                                "c", {generationengine::runtime::testing::AsyncRoute("v")}, script)
                                .async->create;
  wrapped = WithAsyncInputs(cancelable, resolver)(Context(), {});
  PLUVO_ASSERT_OK(wrapped);
  auto* canceler = dynamic_cast<generationengine::AsyncCanceler*>(wrapped->get());
  // This provider can cancel, so the wrapper shows the interface and passes the provider's answer
  // through.
  ASSERT_NE(canceler, nullptr);
  EXPECT_THAT(canceler->Cancel(Context(), {}), testsupport::IsOkAndHolds(true));
  handle = dynamic_cast<generationengine::ReceiptSubmitter*>(wrapped->get())
               ->SubmitWithReceipt(Context(), {}, "a", [&](const generationengine::TaskHandle& h) {
                 EXPECT_EQ(h.id, "receipt-resolved");
                 ++published;
                 return Error();
               });
  PLUVO_ASSERT_OK(handle);
  // Goes from 0 to 1: the provider published its receipt once, and the wrapper added no second
  // one.
  EXPECT_EQ(published, 1);
}

}  // namespace
}  // namespace pluvo::service::generationplugins
