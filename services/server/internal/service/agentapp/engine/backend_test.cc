#include "services/server/internal/service/agentapp/engine/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentapp::engine {
namespace {

namespace core = ::pluvo::agent;

// An engine that answers with its own name and counts its runs.
class NamedEngine final : public core::Engine {
 public:
  explicit NamedEngine(std::string name) : name_(std::move(name)) {}
  Result<core::RunResult> Run(const Context&, core::RunRequest request,
                              core::EventSink& sink) override {
    // Recorded before the failure branch, so a failing run counts too.
    ++runs;
    last_run_id = request.run_id.String();
    // Kept to compare addresses; the engine never writes to it.
    last_sink = &sink;
    // The name doubles as a switch: "failing" makes the run return an error.
    if (name_ == "failing") return Error("engine failed");
    return core::RunResult{.final_message = core::MessageEvent{.content = name_}};
  }
  int runs = 0;
  std::string last_run_id;
  core::EventSink* last_sink = nullptr;

 private:
  std::string name_;
};

// Makes the catalog pointer non-null, which is what validation looks at. Its PrepareCatalog result
// holds two empty functions, so it is no use for loading a catalog.
class NoCatalog final : public ModelCatalog {
 public:
  Result<PreparedCatalog> PrepareCatalog(const Context&, const CatalogRequest&) override {
    return PreparedCatalog{};
  }
};

// Fills what Validate requires and nothing more. The factory hands back the engine passed in
// rather than a new one, so a test and the router share one object. The preparer factory returns a
// null pointer, which passes because validation checks that the function is set and does not call
// it.
Backend Complete(std::string id, std::shared_ptr<core::Engine> engine) {
  return Backend{
      .id = id,
      .new_engine = [engine](const EngineDependencies&) -> Result<std::shared_ptr<core::Engine>> {
        return engine;
      },
      .new_session_preparer =
          [](const SessionPreparationDependencies&) { return std::shared_ptr<SessionPreparer>(); },
      .catalog = std::make_shared<NoCatalog>(),
      .run_options = [](const modelplugins::pluginapi::AgentSelection&, std::string_view,
                        std::string_view) { return core::EngineOptions{}; },
      .checkpoint_model =
          [](const core::EngineCheckpoint&) { return std::pair<std::string, std::string>(); },
      .continuation = {.file_name = "pi-continuation.json",
                       .validate_source = [](const core::Session&) { return Error(); }},
  };
}

TEST(BackendValidateTest, NamesWhatIsMissing) {
  constexpr std::string_view kIncomplete = "Agent engine backend is incomplete";
  constexpr std::string_view kPolicy = "Agent engine continuation policy is incomplete";
  struct Case {
    std::string name;
    // Applied to a complete backend, so a case describes only how it departs from a valid one.
    std::function<void(Backend&)> change;
    std::string_view want;  // empty: valid
  } cases[] = {
      {"complete", [](Backend&) {}, ""},
      {"texts of the policy may be empty",
       [](Backend& b) { b.continuation.title_suffix = b.continuation.prompt_prefix = ""; }, ""},
      {"no id", [](Backend& b) { b.id.clear(); }, kIncomplete},
      {"no engine", [](Backend& b) { b.new_engine = nullptr; }, kIncomplete},
      {"no preparer", [](Backend& b) { b.new_session_preparer = nullptr; }, kIncomplete},
      {"no catalog", [](Backend& b) { b.catalog = nullptr; }, kIncomplete},
      {"no run options", [](Backend& b) { b.run_options = nullptr; }, kIncomplete},
      {"no checkpoint model", [](Backend& b) { b.checkpoint_model = nullptr; }, kIncomplete},
      {"no source check", [](Backend& b) { b.continuation.validate_source = nullptr; }, kPolicy},
      {"no file name", [](Backend& b) { b.continuation.file_name.clear(); }, kPolicy},
      {"an invalid existing one is not looked at",
       [](Backend& b) { b.existing.emplace("pi", Backend{}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, since a change made by one would otherwise carry into the next.
    Backend backend = Complete("weave", std::make_shared<NamedEngine>("weave"));
    c.change(backend);
    // A valid backend gives an error value with an empty message, which is how the "" cases pass.
    EXPECT_EQ(backend.Validate().Message(), c.want);
  }
}

// Two cases concern the key an existing backend is filed under, one its validation, and two the
// factories themselves. Errors from a factory must come back with their own text.
TEST(BackendCreateEngineTest, RefusesMisfiledOrInvalidExistingBackends) {
  auto weave = std::make_shared<NamedEngine>("weave");
  auto pi = std::make_shared<NamedEngine>("pi");
  struct Case {
    std::string name;
    std::function<void(Backend&)> change;
    std::string want;
  } cases[] = {
      {"key differs from the id",
       [&](Backend& b) { b.existing.emplace("pi-old", Complete("pi", pi)); },
       "invalid existing Agent backend"},
      {"under the primary's id",
       [&](Backend& b) { b.existing.emplace("weave", Complete("weave", pi)); },
       "invalid existing Agent backend"},
      {"existing one incomplete",
       [&](Backend& b) {
         // Validate on the outer backend does not look at existing entries, so this gap comes to
         // light only when CreateEngine validates the entry.
         Backend old = Complete("pi", pi);
         old.continuation.validate_source = nullptr;
         b.existing.emplace("pi", old);
       },
       "Agent engine continuation policy is incomplete"},
      {"existing engine fails",
       [&](Backend& b) {
         // This entry is complete and correctly filed, so it passes both checks and fails only
         // when its factory is called.
         Backend old = Complete("pi", pi);
         old.new_engine = [](const EngineDependencies&) -> Result<std::shared_ptr<core::Engine>> {
           return Error("pi unavailable");
         };
         b.existing.emplace("pi", old);
       },
       "pi unavailable"},
      {"primary engine fails",
       [&](Backend& b) {
         b.new_engine = [](const EngineDependencies&) -> Result<std::shared_ptr<core::Engine>> {
           return Error("weave unavailable");
         };
       },
       "weave unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend = Complete("weave", weave);
    c.change(backend);
    // Empty dependencies are enough, as none of the factories used here reads them.
    Result<std::shared_ptr<core::Engine>> got = backend.CreateEngine({});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(BackendRouterTest, WebArrangementKeepsPiSessionsOnPi) {
  auto weave = std::make_shared<NamedEngine>("weave");
  auto pi = std::make_shared<NamedEngine>("pi");
  Backend backend = Complete("weave", weave);
  backend.existing.emplace("pi", Complete("pi", pi));
  PLUVO_ASSERT_OK(backend.Validate());
  auto plans = std::make_shared<CoordinatorRunPlanRegistry>();
  std::shared_ptr<CoordinatorRunPlanRegistry> seen;
  // Replaces the factory after the entry is filed, to capture the dependencies it receives. The
  // captured registry must be the very one given to CreateEngine, which shows that existing
  // engines get the same dependencies.
  backend.existing["pi"].new_engine =
      [&](const EngineDependencies& deps) -> Result<std::shared_ptr<core::Engine>> {
    seen = deps.run_plans;
    return std::shared_ptr<core::Engine>(pi);
  };
  Result<std::shared_ptr<core::Engine>> router = backend.CreateEngine({.run_plans = plans});
  PLUVO_ASSERT_OK(router);
  EXPECT_EQ(seen, plans);

  struct Case {
    std::string name;
    std::optional<core::EngineBinding> binding;
    std::string want;
  } cases[] = {
      {"no binding", std::nullopt, "weave"},
      {"bound to pi", core::EngineBinding{.engine_id = "pi"}, "pi"},
      {"bound to weave", core::EngineBinding{.engine_id = "weave"}, "weave"},
      {"unknown engine", core::EngineBinding{.engine_id = "codex"}, "weave"},
      {"ids are compared exactly", core::EngineBinding{.engine_id = " pi"}, "weave"},
      {"case too", core::EngineBinding{.engine_id = "Pi"}, "weave"},
  };
  // One sink serves all the runs, and its address is compared to show that the router passes on
  // the caller's sink and not one of its own.
  core::DiscardEventSink sink;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the run id, so last_run_id proves that this request, and not an
    // earlier one, reached the engine.
    core::RunRequest request{.run_id = core::RunID(c.name), .binding = c.binding};
    Result<core::RunResult> result = (*router)->Run(Context::Background(), request, sink);
    PLUVO_ASSERT_OK(result);
    EXPECT_EQ(result->final_message->content, c.want);
    NamedEngine& ran = c.want == "pi" ? *pi : *weave;
    EXPECT_EQ(ran.last_run_id, c.name);
    EXPECT_EQ(ran.last_sink, &sink);
  }
  // Of six cases one goes to pi and five to weave. The totals also rule out a request that ran on
  // both engines.
  EXPECT_EQ(pi->runs, 1);
  EXPECT_EQ(weave->runs, 5);

  // The chosen engine's failure comes back unchanged.
  auto failing = std::make_shared<NamedEngine>("failing");
  // Here pi is the primary and nothing is filed under existing. A binding to "pi" therefore finds
  // no entry and falls through to the primary.
  Backend desktop = Complete("pi", failing);
  Result<std::shared_ptr<core::Engine>> only = desktop.CreateEngine({});
  PLUVO_ASSERT_OK(only);
  core::RunRequest bound{.binding = core::EngineBinding{.engine_id = "pi"}};
  Result<core::RunResult> failed = (*only)->Run(Context::Background(), bound, sink);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "engine failed");
}

TEST(BackendForEngineTest, PicksTheSessionsDescriptor) {
  Backend backend = Complete("weave", std::make_shared<NamedEngine>("weave"));
  Backend pi = Complete("pi", std::make_shared<NamedEngine>("pi"));
  // Set before the entry is copied into the map below. It gives the pi descriptor a mark besides
  // its id, showing that the whole descriptor is returned.
  pi.continuation.title_suffix = "（续）";
  backend.existing.emplace("pi", pi);
  EXPECT_EQ(backend.ForEngine("pi").id, "pi");
  EXPECT_EQ(backend.ForEngine("pi").continuation.title_suffix, "（续）");
  // "weave" falls back as well, because the primary is not among its own existing entries. "PI"
  // shows that case matters.
  for (std::string_view other : {"weave", "", "PI", "codex"}) {
    Backend got = backend.ForEngine(other);
    EXPECT_EQ(got.id, "weave") << other;
    // The fallback copy must still carry the pi entry.
    EXPECT_EQ(got.existing.size(), 1u) << other;
  }
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine
