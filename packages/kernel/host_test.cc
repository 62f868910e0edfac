/*
 * Tests the host on a single thread, from registration to the last close. Most tests build small
 * modules whose starts and cleanups leave a trace or set a flag, run Start, and compare what
 * happened with the returned error, the observer's events or a snapshot. Messages are compared
 * whole, so a change of wording in the kernel's errors shows up here. The cases cover dependency
 * order, unwinding after different kinds of failure, refused operations, and the JSON text of
 * snapshots and events.
 */
#include "packages/kernel/host.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/kernel/errors.h"
#include "packages/kernel/service_export.h"

namespace pluvo::kernel {
namespace {

// An empty value to export; only the presence of the binding matters.
struct HostMarker {};

// Every lifecycle event as text, e.g. "host starting" or "module a running".
class RecordingObserver : public Observer {
 public:
  // Reads the optional that belongs to the event's kind without testing it, so a host event must
  // carry host_state and a module event module_state.
  void Observe(const LifecycleEvent& event) override {
    std::lock_guard lock(mu_);
    if (event.kind == LifecycleEventKind::kHost) {
      events_.push_back("host " + std::string(HostStateText(*event.host_state)));
    } else {
      events_.push_back("module " + event.module_id.String() + " " +
                        std::string(ModuleStateText(*event.module_state)));
    }
  }
  // Hands over the events and leaves the list empty, so each check sees just what happened since
  // the one before.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class ThrowingObserver : public Observer {
 public:
  void Observe(const LifecycleEvent&) override { throw std::runtime_error("observer broke"); }
};

// What modules did, in order, across the whole test.
struct Trace {
  std::vector<std::string> entries;
  void Add(std::string entry) { entries.push_back(std::move(entry)); }
};

// A module that provides "pluvo.<id>", requires the given services, registers a lease
// "<id>-resource" whose cleanup is traced, and exports its marker.
Module TracedModule(Trace& trace, const std::string& id, std::vector<ServiceID> required = {},
                    Error stop_failure = Error()) {
  // The trace is held by reference and must still exist whenever the host starts or closes. An
  // empty stop_failure means that the cleanup succeeds.
  return Module{
      .id = id,
      .required = std::move(required),
      .provides = {"pluvo." + id},
      .start = [&trace, id, stop_failure](const Context&, const ModuleContext& module) -> Error {
        // Noted before the work, so a start that fails later still appears in the trace.
        trace.Add("start " + id);
        // Only the error is looked at and the lease is let go; the cleanup still runs when the
        // module's scope closes.
        PLUVO_TRY(module.Scope()
                      .AddEffect(id + "-resource",
                                 [&trace, id, stop_failure](const Context&) {
                                   trace.Add("stop " + id);
                                   return stop_failure;
                                 })
                      .error());
        return Export(module, NewServiceKey<HostMarker>("pluvo." + id), HostMarker{}).error();
      }};
}

// A module that only notes in started that its start ran.
Module MarkingModule(const std::string& id, bool& started) {
  // Declares no services, so the export check has nothing to look for.
  return Module{.id = id, .start = [&started](const Context&, const ModuleContext&) {
                  started = true;
                  return Error();
                }};
}

Host MustHost(const std::vector<HostOption>& options = {},
              const Context& parent = Context::Background()) {
  Result<Host> host = NewHost(parent, "test-host", options);
  PLUVO_EXPECT_OK(host);
  return *host;
}

TEST(HostTest, StartsInDependencyOrderAndStopsInReverse) {
  auto observer = std::make_shared<RecordingObserver>();
  Host host = MustHost({WithObserver(observer)});
  Trace trace;
  // Registered before the module it depends on, so that registration order alone would give the
  // wrong start order.
  PLUVO_ASSERT_OK(host.Register(TracedModule(trace, "b", {"pluvo.a"})));
  PLUVO_ASSERT_OK(host.Register(TracedModule(trace, "a")));
  // Pending events come from Register and thus follow the order of registration, not of
  // dependency.
  EXPECT_EQ(observer->Take(), (std::vector<std::string>{"module b pending", "module a pending"}));

  PLUVO_ASSERT_OK(host.Start(Context::Background()));
  EXPECT_EQ(host.State(), HostState::kRunning);
  EXPECT_EQ(observer->Take(),
            (std::vector<std::string>{"host starting", "module a starting", "module a running",
                                      "module b starting", "module b running", "host running"}));

  PLUVO_ASSERT_OK(host.Close(Context::Background()));
  EXPECT_EQ(host.State(), HostState::kStopped);
  EXPECT_EQ(observer->Take(),
            (std::vector<std::string>{"host stopping", "module b stopping", "module b stopped",
                                      "module a stopping", "module a stopped", "host stopped"}));
  // b stops first, while the service it requires from a is still bound.
  EXPECT_EQ(trace.entries, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
}

TEST(HostTest, FailedModuleUnwindsEverythingAndTheHostCannotStartAgain) {
  auto observer = std::make_shared<RecordingObserver>();
  Host host = MustHost({WithObserver(observer)});
  Trace trace;
  const Error boom = Sentinel("boom");
  PLUVO_ASSERT_OK(host.Register(TracedModule(trace, "a")));
  PLUVO_ASSERT_OK(
      host.Register(Module{.id = "b",
                           .required = {"pluvo.a"},
                           .start = [&trace, boom](const Context&, const ModuleContext& module) {
                             trace.Add("start b");
                             (void)module.Scope().AddEffect("b-resource", [&trace](const Context&) {
                               trace.Add("stop b");
                               return Error();
                             });
                             // Fails after taking a resource, so the unwinding has something of
                             // the failed module's own to release.
                             return boom;
                           }}));
  observer->Take();

  Error err = host.Start(Context::Background());
  // The cleanups all succeed, so the cause comes back alone, with no joined second line.
  EXPECT_EQ(err.Message(), "starting module b: boom");
  EXPECT_TRUE(Is(err, boom));
  // b goes straight from starting to failed; the stopping and stopped events belong only to a,
  // which had been running.
  EXPECT_EQ(observer->Take(),
            (std::vector<std::string>{"host starting", "module a starting", "module a running",
                                      "module b starting", "module b failed", "module a stopping",
                                      "module a stopped", "host stopped"}));
  // "stop b" comes first because Start closes the failed module's scope before it unwinds the
  // started ones.
  EXPECT_EQ(trace.entries, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
  EXPECT_EQ(host.State(), HostState::kStopped);

  Error again = host.Start(Context::Background());
  EXPECT_TRUE(Is(again, ErrInvalidLifecycleState()));
  EXPECT_EQ(again.Message(), "invalid lifecycle state: cannot start host while it is stopped");
  // Close returns the stored shutdown result, which had no failure, not the cause.
  PLUVO_EXPECT_OK(host.Close(Context::Background()));
  // Still the four entries from the failed start: the later Start and Close ran no module code.
  EXPECT_EQ(trace.entries.size(), 4u);
}

TEST(HostTest, ThirdModuleFailureIsJoinedWithStopFailures) {
  Host host = MustHost();
  Trace trace;
  const Error stop_a = Sentinel("a would not stop");
  const Error stop_b = Sentinel("b would not stop");
  // a and b start well and fail only on stopping; c fails its start, which sets off both stops.
  PLUVO_ASSERT_OK(host.Register(TracedModule(trace, "a", {}, stop_a)));
  PLUVO_ASSERT_OK(host.Register(TracedModule(trace, "b", {}, stop_b)));
  PLUVO_ASSERT_OK(host.Register(Module{
      .id = "c", .start = [](const Context&, const ModuleContext&) { return Error("c failed"); }}));

  Error err = host.Start(Context::Background());
  // The cause leads, then the stop failures in the order they occurred: b, started last, is
  // stopped before a. Each line gains a layer per caller, the scope's "closing effect" inside the
  // host's "stopping module".
  EXPECT_EQ(err.Message(),
            "starting module c: c failed\n"
            "stopping module b: closing effect \"b-resource\": b would not stop\n"
            "stopping module a: closing effect \"a-resource\": a would not stop");
  // Identity must survive both the wrapping and the joining.
  EXPECT_TRUE(Is(err, stop_a));
  EXPECT_TRUE(Is(err, stop_b));
  EXPECT_EQ(trace.entries, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));

  HostSnapshot snapshot = host.Snapshot();
  ASSERT_EQ(snapshot.modules.size(), 3u);
  // A cleanup that failed still leaves its module stopped; only c, whose start failed, is marked
  // failed.
  EXPECT_EQ(snapshot.modules[0].state, ModuleState::kStopped);
  EXPECT_EQ(snapshot.modules[1].state, ModuleState::kStopped);
  EXPECT_EQ(snapshot.modules[2].state, ModuleState::kFailed);
  EXPECT_TRUE(snapshot.services.empty());

  // Close returns only the stored shutdown result, the same value every time.
  Error stored = host.Close(Context::Background());
  // The same two lines as above but without c's failure, which is the cause and not part of the
  // shutdown.
  EXPECT_EQ(stored.Message(),
            "stopping module b: closing effect \"b-resource\": b would not stop\n"
            "stopping module a: closing effect \"a-resource\": a would not stop");
  EXPECT_TRUE(host.Close(Context::Background()).SameAs(stored));
}

TEST(HostTest, FailingModuleFailsTheStartWhateverWayItFails) {
  struct Case {
    const char* name;
    ModuleStart start;
    std::string message;
    // Null where the error comes from the module itself and only the message can be checked.
    const Error* sentinel;
  };
  const Case cases[] = {
      {"returns an error",
       [](const Context&, const ModuleContext&) { return Error("cannot open"); },
       "starting module m: cannot open", nullptr},
      {"throws an exception",
       [](const Context&, const ModuleContext&) -> Error { throw std::logic_error("kaboom"); },
       "starting module m: module panic: kaboom", nullptr},
      {"throws something else", [](const Context&, const ModuleContext&) -> Error { throw 42; },
       "starting module m: module panic: unknown exception", nullptr},
      {"does not export what it declared",
       [](const Context&, const ModuleContext&) { return Error(); },
       "missing module export: module m did not export pluvo.m", &ErrMissingModuleExport()},
  };
  for (const Case& c : cases) {
    auto observer = std::make_shared<RecordingObserver>();
    Host host = MustHost({WithObserver(observer)});
    Trace trace;
    bool resource_released = false;
    bool late_started = false;
    // None of the three modules depends on another, and the checks below expect them to be taken
    // in the order registered: first, m, late.
    PLUVO_ASSERT_OK(host.Register(TracedModule(trace, "first")));
    PLUVO_ASSERT_OK(host.Register(Module{.id = "m",
                                         .provides = {"pluvo.m"},
                                         .start = [&](const Context& ctx, const ModuleContext& mc) {
                                           (void)mc.Scope().AddEffect("m-resource",
                                                                      [&](const Context&) {
                                                                        resource_released = true;
                                                                        return Error();
                                                                      });
                                           // Runs after the resource has been registered, so every
                                           // case, the throwing ones included, has something to
                                           // release.
                                           return c.start(ctx, mc);
                                         }}));
    PLUVO_ASSERT_OK(host.Register(MarkingModule("late", late_started)));

    Error err = host.Start(Context::Background());
    EXPECT_EQ(err.Message(), c.message) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(Is(err, *c.sentinel)) << c.name;
    }
    // A throw is turned into an error before the scope is closed, so all the cases reach the same
    // release.
    EXPECT_TRUE(resource_released) << c.name;
    EXPECT_FALSE(late_started) << c.name;
    // The module started earlier is stopped in full, although it had no part in the failure.
    EXPECT_EQ(trace.entries, (std::vector<std::string>{"start first", "stop first"})) << c.name;
    HostSnapshot snapshot = host.Snapshot();
    EXPECT_EQ(snapshot.state, HostState::kStopped) << c.name;
    EXPECT_EQ(snapshot.modules[0].state, ModuleState::kStopped) << c.name;
    EXPECT_EQ(snapshot.modules[1].state, ModuleState::kFailed) << c.name;
    // The start ended before reaching this module, and unwinding touches only modules that had
    // started.
    EXPECT_EQ(snapshot.modules[2].state, ModuleState::kPending) << c.name;
    EXPECT_TRUE(snapshot.services.empty()) << c.name;
  }
}

// Marks the Start context with a value and looks for it in the cleanups. A close made with some
// other context would not carry it.
TEST(HostTest, FailedModuleScopeClosesWithTheStartContext) {
  static const ContextKey<std::string> kWho;
  Host host = MustHost();
  std::string seen_by_failed, seen_by_started;
  PLUVO_ASSERT_OK(
      host.Register(Module{.id = "a", .start = [&](const Context&, const ModuleContext& mc) {
                             // Ends with the lease's error, which is empty on success, so a starts
                             // and is later stopped by the unwinding.
                             return mc.Scope()
                                 .AddEffect("r",
                                            [&](const Context& ctx) {
                                              seen_by_started = *ctx.Value(kWho);
                                              return Error();
                                            })
                                 .error();
                           }}));
  PLUVO_ASSERT_OK(
      host.Register(Module{.id = "b", .start = [&](const Context& ctx, const ModuleContext& mc) {
                             // The start function gets the Start context itself.
                             EXPECT_EQ(*ctx.Value(kWho), "starter");
                             (void)mc.Scope().AddEffect("r", [&](const Context& c) {
                               seen_by_failed = *c.Value(kWho);
                               return Error();
                             });
                             return Error("no");
                           }}));
  EXPECT_FALSE(host.Start(WithValue(Context::Background(), kWho, std::string("starter"))).ok());
  // Two different paths are checked: b's scope is closed directly by Start, a's by StopStarted.
  // Both must pass on the same context.
  EXPECT_EQ(seen_by_failed, "starter");
  EXPECT_EQ(seen_by_started, "starter");
}

TEST(HostTest, ModuleFailureJoinsItsOwnScopeCloseFailure) {
  Host host = MustHost();
  PLUVO_ASSERT_OK(host.Register(
      Module{.id = "m", .start = [](const Context&, const ModuleContext& mc) {
               (void)mc.Scope().AddEffect("r", [](const Context&) { return Error("leak"); });
               return Error("start failed");
             }}));
  // The second line has no "stopping module" in front, because the failed module's scope is closed
  // by Start itself and not by StopStarted.
  EXPECT_EQ(host.Start(Context::Background()).Message(),
            "starting module m: start failed\nclosing effect \"r\": leak");
}

TEST(HostTest, DependencyErrorsFailBeforeAnyModuleStarts) {
  struct Case {
    const char* name;
    std::vector<Module> modules;
    const Error& sentinel;
    std::string message;
  };
  // Shared by all the cases and not reset: it must stay false throughout.
  bool started = false;
  auto start = [&started](const Context&, const ModuleContext&) {
    started = true;
    return Error();
  };
  // In the cycle, one and two require each other; three is outside the loop but waits for one, so
  // it cannot be ordered either and is named too. The messages seem to repeat themselves because
  // the kernel's sentinel text is followed by the graph's own.
  const Case cases[] = {
      {"cycle",
       {{.id = "one", .required = {"pluvo.two"}, .provides = {"pluvo.one"}, .start = start},
        {.id = "two", .required = {"pluvo.one"}, .provides = {"pluvo.two"}, .start = start},
        {.id = "three", .required = {"pluvo.one"}, .start = start}},
       ErrModuleDependencyCycle(),
       "module dependency cycle: dependency cycle: modules one, two, three"},
      {"missing",
       {{.id = "a", .start = start}, {.id = "b", .required = {"pluvo.x"}, .start = start}},
       ErrMissingDependency(),
       "missing dependency: missing dependency: module \"b\" requires service \"pluvo.x\""},
      {"duplicate provider",
       {{.id = "a", .provides = {"pluvo.s"}, .start = start},
        {.id = "b", .provides = {"pluvo.s"}, .start = start}},
       ErrDuplicateServiceProvider(),
       "duplicate service provider: duplicate provider: service \"pluvo.s\" is provided by "
       "\"a\" and \"b\""},
  };
  for (const Case& c : cases) {
    auto observer = std::make_shared<RecordingObserver>();
    Host host = MustHost({WithObserver(observer)});
    for (const Module& module : c.modules) PLUVO_ASSERT_OK(host.Register(module)) << c.name;
    observer->Take();
    Error err = host.Start(Context::Background());
    // The graph's error must have been translated to the kernel's sentinel, not just carry similar
    // words.
    EXPECT_TRUE(Is(err, c.sentinel)) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_FALSE(started) << c.name;
    // The order is worked out before any module's scope is made, so the host passes from starting
    // to stopped with no module event between.
    EXPECT_EQ(observer->Take(), (std::vector<std::string>{"host starting", "host stopped"}))
        << c.name;
    for (const ModuleSnapshot& module : host.Snapshot().modules) {
      EXPECT_EQ(module.state, ModuleState::kPending) << c.name;
    }
  }
}

TEST(HostTest, CancelledParentContextFailsTheStartAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // The parent reaches the root scope, whose context Start tests before anything else.
  Host host = MustHost({}, parent);
  bool started = false;
  PLUVO_ASSERT_OK(host.Register(MarkingModule("a", started)));
  cancel();
  // Start gets a context that has not ended, so the failure can only come from the parent's
  // cancellation.
  Error err = host.Start(Context::Background());
  EXPECT_EQ(err.Message(), "starting host test-host: context canceled");
  EXPECT_TRUE(Is(err, ErrCanceled()));
  EXPECT_FALSE(started);
  EXPECT_EQ(host.State(), HostState::kStopped);
}

TEST(HostTest, RegisterWorksOnlyOnANewHostAndOncePerId) {
  Host host = MustHost();
  Trace trace;
  PLUVO_ASSERT_OK(host.Register(TracedModule(trace, "a")));
  // The blanks are trimmed before the lookup, which makes this the id "a" again.
  Module again = TracedModule(trace, " a ");
  Error duplicate = host.Register(again);
  EXPECT_TRUE(Is(duplicate, ErrDuplicateModule()));
  EXPECT_EQ(duplicate.Message(), "duplicate module: a");

  PLUVO_ASSERT_OK(host.Start(Context::Background()));
  // A new id, so the refusal is due to the host's state and not to a duplicate.
  Error late = host.Register(TracedModule(trace, "b"));
  EXPECT_TRUE(Is(late, ErrInvalidLifecycleState()));
  EXPECT_EQ(late.Message(),
            "invalid lifecycle state: cannot register module while host is running");
  Error second_start = host.Start(Context::Background());
  EXPECT_EQ(second_start.Message(),
            "invalid lifecycle state: cannot start host while it is running");
  PLUVO_ASSERT_OK(host.Close(Context::Background()));
}

TEST(HostTest, CloseBeforeStartStopsTheHostForGood) {
  auto observer = std::make_shared<RecordingObserver>();
  Host host = MustHost({WithObserver(observer)});
  bool started = false;
  PLUVO_ASSERT_OK(host.Register(MarkingModule("a", started)));
  observer->Take();
  PLUVO_ASSERT_OK(host.Close(Context::Background()));
  // No module had started, so there is nothing to stop and no module events appear.
  EXPECT_EQ(observer->Take(), (std::vector<std::string>{"host stopping", "host stopped"}));
  Error err = host.Start(Context::Background());
  EXPECT_EQ(err.Message(), "invalid lifecycle state: cannot start host while it is stopped");
  EXPECT_FALSE(started);
}

TEST(HostTest, ModuleScopesAreChildrenOfTheRoot) {
  Host host = MustHost();
  Scope seen;
  PLUVO_ASSERT_OK(
      host.Register(Module{.id = "a", .start = [&](const Context&, const ModuleContext& mc) {
                             // Keeps a handle beyond the start function, to watch the scope while
                             // the host runs and after it has closed.
                             seen = mc.Scope();
                             EXPECT_EQ(mc.ModuleID(), ModuleID("a"));
                             return Error();
                           }}));
  PLUVO_ASSERT_OK(host.Start(Context::Background()));
  EXPECT_EQ(seen.Name(), "module:a");
  EXPECT_FALSE(seen.Context().Done());
  PLUVO_ASSERT_OK(host.Close(Context::Background()));
  // Closing the host must end the context too, so that work still holding it learns that the
  // module has gone.
  EXPECT_TRUE(seen.Context().Done());
  EXPECT_EQ(seen.State(), ScopeState::kClosed);

  // A default-constructed context stands for no module: its scope tests false and its id is empty.
  ModuleContext none;
  EXPECT_FALSE(none.Scope());
  EXPECT_EQ(none.ModuleID(), ModuleID());
}

TEST(HostTest, ThrowingObserverChangesNothing) {
  Host host = MustHost({WithObserver(std::make_shared<ThrowingObserver>())});
  Trace trace;
  PLUVO_ASSERT_OK(host.Register(TracedModule(trace, "a")));
  // A second module with a dependency makes the observer throw in the middle of both the start and
  // the stop, where an escaping exception would cut the sequence short.
  PLUVO_ASSERT_OK(host.Register(TracedModule(trace, "b", {"pluvo.a"})));
  PLUVO_ASSERT_OK(host.Start(Context::Background()));
  EXPECT_EQ(host.State(), HostState::kRunning);
  PLUVO_ASSERT_OK(host.Close(Context::Background()));
  EXPECT_EQ(trace.entries, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
}

TEST(HostTest, NoHostIsStoppedAndRefusesWork) {
  Host none;
  EXPECT_EQ(none.State(), HostState::kStopped);
  // Closing no host succeeds, as there is nothing to release, whereas Start and Register report an
  // error.
  PLUVO_EXPECT_OK(none.Close(Context::Background()));
  EXPECT_EQ(none.Start(Context::Background()).Message(), "invalid argument: host is nil");
  // The handle is tested before the module is normalised, so the empty declaration is not what
  // gets reported.
  EXPECT_EQ(none.Register(Module{}).Message(), "invalid argument: host is nil");
  EXPECT_EQ(none.Snapshot().ToJSON(),
            R"({"name":"","state":"stopped","modules":[],"services":[]})");
  // The two blanks trim to nothing, and the root scope refuses an empty name before a host exists.
  EXPECT_EQ(NewHost(Context::Background(), "  ").error().Message(),
            "invalid argument: scope name is empty");
}

TEST(HostTest, SnapshotAndEventsHaveTheirJsonForm) {
  Host host = MustHost();
  Trace trace;
  PLUVO_ASSERT_OK(host.Register(TracedModule(trace, "a")));
  // The blanks around the id must be gone in the snapshot, which shows the normalised declaration.
  Module b = TracedModule(trace, "b", {" pluvo.a "});
  // No module provides this service; being optional, it must not keep the host from starting.
  b.optional = {"pluvo.maybe"};
  PLUVO_ASSERT_OK(host.Register(b));
  // Module a has no "requires" or "optional" key, as empty lists are left out, while the host's
  // own "services" is written even when empty.
  EXPECT_EQ(host.Snapshot().ToJSON(),
            R"({"name":"test-host","state":"new","modules":[)"
            R"({"id":"a","state":"pending","provides":["pluvo.a"]},)"
            R"({"id":"b","state":"pending","requires":["pluvo.a"],"optional":["pluvo.maybe"],)"
            R"("provides":["pluvo.b"]}],"services":[]})");
  PLUVO_ASSERT_OK(host.Start(Context::Background()));
  HostSnapshot running = host.Snapshot();
  EXPECT_EQ(running.state, HostState::kRunning);
  EXPECT_EQ(running.services, (std::vector<std::string>{"pluvo.a", "pluvo.b"}));
  PLUVO_ASSERT_OK(host.Close(Context::Background()));
  EXPECT_TRUE(host.Snapshot().services.empty());  // export leases released the bindings

  EXPECT_EQ((LifecycleEvent{.kind = LifecycleEventKind::kHost, .host_state = HostState::kRunning})
                .ToJSON(),
            R"({"kind":"host","hostState":"running"})");
  EXPECT_EQ((LifecycleEvent{.kind = LifecycleEventKind::kModule,
                            .module_id = "db",
                            .module_state = ModuleState::kFailed})
                .ToJSON(),
            R"({"kind":"module","moduleId":"db","moduleState":"failed"})");
  // The byte ff is not valid UTF-8 and comes out as the replacement character U+FFFD, whose bytes
  // are ef bf bd. The state is not set here, so its key is left out.
  EXPECT_EQ((LifecycleEvent{.kind = LifecycleEventKind::kModule, .module_id = "db\xff"}).ToJSON(),
            "{\"kind\":\"module\",\"moduleId\":\"db\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace pluvo::kernel
