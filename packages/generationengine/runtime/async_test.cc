/*
 * Drives asynchronous submission, polling and restoring against a scripted provider whose answers
 * each test sets through a shared AsyncScript. The fixture prepares one submission for route vid,
 * and the tests vary what the provider reports, returns or refuses, and when. Two further groups
 * use catalog sources to change or remove the route after preparation, and check what a saved
 * submission or a running task may still do. Expected errors are compared by message, or by Is
 * where the kind of failure matters.
 */
#include "packages/generationengine/runtime/async.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/runtime/registry.h"
#include "packages/generationengine/runtime/test_async.h"

namespace pluvo::generationengine::runtime {
namespace {

using testing::AsyncPlugin;
using testing::AsyncRoute;
using testing::AsyncScript;
using Publish = ReceiptSubmitter::Publish;

std::unique_ptr<Registry> MustBuildAsync(const std::vector<Plugin>& plugins) {
  Result<std::unique_ptr<Registry>> registry = NewRegistry(plugins);
  EXPECT_TRUE(registry.ok()) << registry.error().Message();
  return registry.ok() ? std::move(registry).value() : nullptr;
}

// Gives an empty text for success, so that tables of cases can hold the expected error, or none,
// in a single string.
template <typename T>
std::string ErrorOf(const Result<T>& result) {
  return result.ok() ? "" : result.error().Message();
}

Request VideoRequest(const std::string& route = "vid") {
  Request request;
  request.kind = "video";
  request.route_id = route;
  request.prompt = "a boat";
  return request;
}

class AsyncTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here keeps the test body from running, so tests may use submission_
  // without checking it.
  void SetUp() override {
    registry_ = MustBuildAsync({AsyncPlugin("p", {AsyncRoute("vid")}, script_)});
    ASSERT_TRUE(registry_);
    Result<Submission> prepared = registry_->PrepareAsync(Context::Background(), VideoRequest());
    PLUVO_ASSERT_OK(prepared);
    submission_.emplace(std::move(*prepared));
  }

  // Submits with a publish function that records what it was given.
  Result<TaskHandle> SubmitRecording() {
    return submission_->SubmitWithReceipt(Context::Background(), "attempt-1",
                                          [this](const TaskHandle& handle) {
                                            // Records only what reached the caller's publish
                                            // function. Repeated or refused receipts are stopped
                                            // earlier and do not appear.
                                            published_.push_back(handle.id);
                                            return Error();
                                          });
  }

  // Shared with the plug-in built in SetUp, so a test can change the provider's behaviour after
  // the registry exists.
  std::shared_ptr<AsyncScript> script_ = std::make_shared<AsyncScript>();
  std::unique_ptr<Registry> registry_;
  // Optional because a Submission has no public default constructor; SetUp fills it once
  // preparation has succeeded.
  std::optional<Submission> submission_;
  std::vector<std::string> published_;
};

TEST_F(AsyncTest, PreparedSubmissionNamesTheRemoteTask) {
  const TaskRef& ref = submission_->Ref();
  EXPECT_EQ(ref.plugin_id, "p");
  EXPECT_EQ(ref.route_id, "vid");
  EXPECT_EQ(ref.model, "m1");
  EXPECT_EQ(ref.kind, "video");
  EXPECT_EQ(ref.state_version, 1);
  // The remote id is known only after submission, so a prepared reference leaves it empty.
  EXPECT_TRUE(ref.provider_task_id.empty());

  Request resolved = VideoRequest();
  // Preparation resolves the public parameters itself, so a request that claims to be resolved
  // already is refused.
  resolved.params_resolved = true;
  EXPECT_EQ(ErrorOf(registry_->PrepareAsync(Context::Background(), resolved)),
            "async submission requires public parameters");
  EXPECT_EQ(ErrorOf(registry_->PrepareAsync(Context::Background(), VideoRequest("none"))),
            "generation plugin is not registered");
  Plugin sync = testing::TestPlugin("s", std::vector<std::string>{"img"});
  PLUVO_ASSERT_OK(registry_->Register(sync));
  // The plug-in and its route exist, but the plug-in is not asynchronous. The kind is changed as
  // well, so that the request fits the route and the refusal comes from that alone.
  Request image = VideoRequest("img");
  image.kind = "image";
  EXPECT_EQ(ErrorOf(registry_->PrepareAsync(Context::Background(), image)),
            "route \"img\" is not asynchronous");
}

TEST_F(AsyncTest, PublishedReceiptIsTheResultEvenWhenTheProviderFails) {
  // The provider reports a receipt and then fails, as when a connection breaks after the remote
  // side took the task. The caller has stored the receipt by then, so it must get the handle and
  // not the error.
  script_->submit = [](const Context&, const Request&, const Publish* publish) {
    if (publish) {
      EXPECT_TRUE((*publish)(TaskHandle{.id = "remote-9"}).ok());
    }
    return Result<TaskHandle>(Error("connection reset after accept"));
  };
  Result<TaskHandle> handle = SubmitRecording();
  PLUVO_ASSERT_OK(handle);
  EXPECT_EQ(handle->id, "remote-9");
  EXPECT_EQ(published_, std::vector<std::string>{"remote-9"});

  // Without a publish function the provider's plain Submit runs and its error stands.
  Result<TaskHandle> plain = submission_->Submit(Context::Background(), "attempt-2");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), "connection reset after accept");
  // The error came from the provider's own submit, so nobody can say that the remote side got
  // nothing, and the error must not claim it.
  EXPECT_FALSE(Is(plain.error(), ErrNotSubmitted()));
}

TEST_F(AsyncTest, ReceiptIdentityIsFixedOnceAndOnlyWhileTheCallRuns) {
  const TaskHandle first{.id = "r-1", .state = json::Raw("{\"a\":1}")};
  std::vector<std::string> reports;
  Publish kept;
  script_->submit = [&](const Context&, const Request&, const Publish* publish) {
    // Keeps the callback beyond the provider call, for the late report at the end of the test.
    kept = *publish;
    reports.push_back(((*publish)(first)).Message());
    // The same id and state again: accepted, but not passed to the caller a second time.
    reports.push_back(((*publish)(first)).Message());
    // Each of these two changes one half of the identity, first the id and then the state, and
    // either is enough for a refusal.
    reports.push_back(((*publish)(TaskHandle{.id = "r-2", .state = first.state})).Message());
    reports.push_back(
        ((*publish)(TaskHandle{.id = "r-1", .state = json::Raw("{\"a\":2}")})).Message());
    return Result<TaskHandle>(first);
  };
  PLUVO_ASSERT_OK(SubmitRecording());
  // Four reports, one of them published.
  EXPECT_EQ(published_, std::vector<std::string>{"r-1"});
  EXPECT_EQ(reports, (std::vector<std::string>{"", "", "published receipt identity cannot change",
                                               "published receipt identity cannot change"}));
  // Even the receipt that was accepted before is refused now, because the submission closed its
  // state when the provider returned.
  EXPECT_EQ(kept(first).Message(), "receipt checkpoint is unavailable");
}

TEST_F(AsyncTest, FailedPublishLetsTheProviderReportAgain) {
  int attempts = 0;
  script_->submit = [](const Context&, const Request&, const Publish* publish) {
    // The caller's store fails on the first report, so no identity is fixed and the same handle
    // can be reported again.
    EXPECT_FALSE((*publish)(TaskHandle{.id = "r"}).ok());
    EXPECT_TRUE((*publish)(TaskHandle{.id = "r"}).ok());
    return Result<TaskHandle>(Error("late failure"));
  };
  Result<TaskHandle> handle = submission_->SubmitWithReceipt(
      Context::Background(), "a",
      [&](const TaskHandle&) { return ++attempts == 1 ? Error("store unavailable") : Error(); });
  // The second report was stored, so it outweighs the provider's late failure.
  PLUVO_ASSERT_OK(handle);
  EXPECT_EQ(handle->id, "r");
  EXPECT_EQ(attempts, 2);
}

TEST_F(AsyncTest, HandleRule) {
  // Two quotes and 65534 letters make a JSON string of exactly 65536 bytes, the largest state
  // allowed. The second case adds a space: still valid JSON, but one byte too long.
  const std::string fits = "\"" + std::string(kMaxTaskStateBytes - 2, 'x') + "\"";
  const struct {
    TaskHandle handle;
    bool ok;
  } cases[] = {
      {{.id = "r", .state = json::Raw(fits)}, true},
      {{.id = "r", .state = json::Raw(fits + " ")}, false},
      {{.id = " \t", .state = json::Raw()}, false},
      {{.id = "r", .state = json::Raw("{not json")}, false},
      {{.id = "r", .state = json::Raw()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle.state.text().size());
    // Returned from a plain submit, so the handle is checked on its way out and not in the receipt
    // callback.
    script_->submit = [&](const Context&, const Request&, const Publish*) {
      return Result<TaskHandle>(c.handle);
    };
    Result<TaskHandle> returned = submission_->Submit(Context::Background(), "a");
    EXPECT_EQ(ErrorOf(returned), c.ok ? "" : "plugin returned invalid task handle");
    if (c.ok) {
      // An accepted state comes back unchanged, including the one at the size limit and the empty
      // one.
      EXPECT_EQ(returned->state, c.handle.state);
    }
  }
}

TEST_F(AsyncTest, FailuresBeforeTheProviderCallAreNotSubmitted) {
  // The submission was prepared while the registry was open; closing it afterwards makes admission
  // fail, before a provider is created.
  PLUVO_ASSERT_OK(registry_->Close(Context::Background()));
  Result<TaskHandle> closed = submission_->Submit(Context::Background(), "a");
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(Is(closed.error(), ErrNotSubmitted()));
  EXPECT_EQ(closed.error().Message(),
            "generation was not submitted: generation registry is closed");
  // Backs up the mark on the error: the provider really saw no submission.
  EXPECT_EQ(script_->submits, 0);

  auto other = std::make_shared<AsyncScript>();
  Plugin failing = AsyncPlugin("f", {AsyncRoute("vid")}, other);
  // Preparation does not call this factory, so PrepareAsync still succeeds below and the failure
  // appears only on submitting.
  failing.async->create = [](const Context&,
                             const ModelRoute&) -> Result<std::shared_ptr<AsyncProvider>> {
    return Error("no credentials");
  };
  auto registry = MustBuildAsync({failing});
  ASSERT_TRUE(registry);
  Result<Submission> submission = registry->PrepareAsync(Context::Background(), VideoRequest());
  PLUVO_ASSERT_OK(submission);
  Result<TaskHandle> refused = submission->Submit(Context::Background(), "a");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrNotSubmitted()));
  // The cause is kept in the text after the fixed beginning, so the caller can see why nothing was
  // sent.
  EXPECT_EQ(refused.error().Message(), "generation was not submitted: no credentials");
}

TEST_F(AsyncTest, PollAndCancelFromTheReferenceAlone) {
  // A copy of the reference with the remote id filled in is all that polling needs; the Submission
  // itself plays no part.
  TaskRef ref = submission_->Ref();
  ref.provider_task_id = "remote-1";
  const struct {
    TaskUpdate update;
    std::string error;
  } cases[] = {
      {{.status = "running", .progress = 1}, ""},
      {{.status = "queued"}, "invalid async task status"},
      {{.status = "running", .progress = 1.0001}, "invalid task progress"},
      {{.status = "running", .progress = std::nan("")}, "invalid task progress"},
      {{.status = "completed", .generation_status = "completed"},
       "settlement observation requires an active task"},
      {{.status = "running",
        .generation_status = "completed",
        .billing_status = "needs_reconciliation"},
       ""},
      {{.status = "running", .generation_status = "completed"},
       "settlement observation requires an active task"},
      {{.status = "running", .generation_status = "done"}, "invalid generation observation"},
      {{.status = "running", .billing_status = "paid"}, "invalid billing observation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update.status + "/" + c.update.generation_status);
    script_->poll = [&](const Context&, const TaskHandle& handle) {
      // The id from the reference has to reach the provider unchanged.
      EXPECT_EQ(handle.id, "remote-1");
      return Result<TaskUpdate>(c.update);
    };
    EXPECT_EQ(ErrorOf(registry_->PollTask(Context::Background(), ref)), c.error);
  }
  // Observing without an observer polls.
  script_->poll = nullptr;
  // Taken after the table above, whose cases have already raised the counter.
  const int polls = script_->polls;
  PLUVO_EXPECT_OK(registry_->ObserveTask(Context::Background(), ref));
  EXPECT_EQ(script_->polls, polls + 1);

  Result<bool> cancel = registry_->CancelTask(Context::Background(), ref);
  ASSERT_FALSE(cancel.ok());
  EXPECT_TRUE(Is(cancel.error(), ErrRemoteCancellationUnsupported()));

  // Each copy spoils one field, so each refusal can be traced to it. The messages differ: a
  // missing remote id, a wrong state version and a wrong model are told apart.
  TaskRef no_id = ref;
  no_id.provider_task_id.clear();
  TaskRef old_state = ref;
  old_state.state_version = 2;
  TaskRef other_model = ref;
  other_model.model = "m2";
  EXPECT_EQ(ErrorOf(registry_->PollTask(Context::Background(), no_id)),
            "invalid task resume state");
  EXPECT_EQ(ErrorOf(registry_->PollTask(Context::Background(), old_state)),
            "task plugin or state version no longer matches");
  EXPECT_EQ(ErrorOf(registry_->PollTask(Context::Background(), other_model)),
            "task plugin, route or state version no longer matches");
}

TEST(AsyncRestoreTest, OnlyPresentationChangesKeepASavedSubmission) {
  auto script = std::make_shared<AsyncScript>();
  ModelRoute route = AsyncRoute("vid");
  route.params.push_back({.name = "seconds", .type = "number"});
  Plugin plugin = AsyncPlugin("p", {route}, script);
  std::mutex mu;
  // Declared before the registry, as mu is, because the loader refers to both: locals are
  // destroyed in reverse order, so the registry goes first.
  ModelCatalog served = plugin.catalog;
  plugin.catalog_source = CatalogSource{.load = [&](const Context&) -> Result<ModelCatalog> {
    // Loading may run on another thread while the test edits the served catalog, so both sides
    // take mu.
    std::lock_guard lock(mu);
    return served;
  }};
  auto registry = MustBuildAsync({plugin});
  ASSERT_TRUE(registry);
  auto publish = [&](const std::function<void(ModelRoute&)>& edit) {
    {
      std::lock_guard lock(mu);
      edit(served.routes[0]);
    }
    registry->RefreshCatalogs();
    // A refresh does not finish within the call that starts it, so the helper waits until the
    // source has left the refreshing state.
    return testsupport::Eventually(
        [&] { return registry->Snapshot().sources[0].state != "refreshing"; });
  };
  // Loads the catalog once without a change, so the submission below is bound to a route that came
  // from the source, like the ones it is compared with later.
  ASSERT_TRUE(publish([](ModelRoute&) {}));

  Request request = VideoRequest();
  request.version_id = "ver-video";
  request.params["seconds"] = json::Value(nlohmann::ordered_json(5));
  Result<Submission> submission = registry->PrepareAsync(Context::Background(), request);
  PLUVO_ASSERT_OK(submission);
  const PendingSubmission pending = submission->Pending();
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(pending.fingerprint.size(), 64u);
  const TaskRef ref = submission->Ref();

  ASSERT_TRUE(publish([](ModelRoute& r) {
    // Both fields are cleared before the fingerprint is taken, so the renamed and moved route
    // still matches the saved one.
    r.label = "Renamed";
    r.display_order = 7;
  }));
  PLUVO_EXPECT_OK(registry->RestoreSubmission(Context::Background(), &pending, ref));
  // Without a saved submission there is nothing to compare, which is answered like a changed
  // model.
  EXPECT_TRUE(Is(registry->RestoreSubmission(Context::Background(), nullptr, ref).error(),
                 ErrQueuedModelChanged()));
  // A limit on a parameter is part of the fingerprint. The value 5 would still fit under 10, but
  // the saved submission is refused all the same.
  ASSERT_TRUE(publish([](ModelRoute& r) { r.params[0].max = 10; }));
  Result<Submission> changed = registry->RestoreSubmission(Context::Background(), &pending, ref);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(Is(changed.error(), ErrQueuedModelChanged()));
}

// The same steps run with and without a resume hook, so the hook alone accounts for the different
// outcome of the poll.
TEST(AsyncResumeTest, ResumeHookPollsAfterTheRouteLeftTheCatalog) {
  for (bool with_hook : {true, false}) {
    SCOPED_TRACE(with_hook);
    auto script = std::make_shared<AsyncScript>();
    Plugin plugin = AsyncPlugin("p", {AsyncRoute("vid"), AsyncRoute("next")}, script);
    ModelCatalog without_vid = plugin.catalog;
    // The plug-in declares both routes, but its source serves only next. Route vid can therefore
    // be prepared at first and is gone after the refresh.
    without_vid.routes.erase(without_vid.routes.begin());
    plugin.catalog_source = CatalogSource{
        .load = [without_vid](const Context&) -> Result<ModelCatalog> { return without_vid; }};
    if (with_hook) {
      plugin.async->resume = [script](const Context&,
                                      const TaskRef&) -> Result<std::shared_ptr<AsyncProvider>> {
        return std::shared_ptr<AsyncProvider>(std::make_shared<testing::ScriptedAsync>(script));
      };
    }
    auto registry = MustBuildAsync({plugin});
    ASSERT_TRUE(registry);
    // Must come before the refresh, while vid can still be bound.
    Result<Submission> submission = registry->PrepareAsync(Context::Background(), [] {
      Request request = VideoRequest();
      request.version_id = "ver-video";
      return request;
    }());
    PLUVO_ASSERT_OK(submission);
    TaskRef ref = submission->Ref();
    ref.provider_task_id = "remote-1";
    ASSERT_EQ(registry->RefreshCatalogs(), 1);
    // The poll is meaningful only once vid has really left the catalog, and the refresh may end
    // later than the call that started it.
    ASSERT_TRUE(testsupport::Eventually([&] { return !registry->FindRoute("vid"); }));
    // With the hook a provider is made from the reference; without it the missing route means that
    // the task cannot be matched any more.
    EXPECT_EQ(ErrorOf(registry->PollTask(Context::Background(), ref)),
              with_hook ? "" : "task plugin, route or state version no longer matches");
  }
}

}  // namespace
}  // namespace pluvo::generationengine::runtime
