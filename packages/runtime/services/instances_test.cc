/*
 * Checks the environment values and readiness URLs as plain functions, then drives whole instances
 * through a fixture's runtime, with small python3 HTTP servers as services. The instance tests
 * install a project named "demo" and watch three things: the stored rows, the port reservations
 * and the returned errors. Row states after a start or stop are polled, because the row can change
 * after the call has returned. Tests that need another supervisor binary close the runtime, reopen
 * it with that binary and only then give the project its services.
 */
#include "packages/runtime/services/instances.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/http_client.h"
#include "packages/base/strings.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/held_port.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/unique_fd.h"
#include "packages/runtime/actions/test_support.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/records/projects.h"

namespace pluvo::runtime::services {
namespace {

namespace fs = std::filesystem;
using actions::test::Sh;
using install::test::ReadText;
using install::test::WriteText;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const Context kCtx = Context::Background();
const std::string kHTTPService = PLUVO_PROCESSCOMPOSE_TESTDATA "/http_service.py";

// Takes the descriptor by value, so it is closed on return. A read error ends the loop just like
// the end of the file and gives what was read so far.
std::string ReadAll(UniqueFd fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

records::Service HTTPService(std::vector<std::string> depends_on, int64_t port,
                             records::HTTPProbe readiness) {
  return {.command = {.executable = "python3", .args = {kHTTPService, "${RUNTIME_SERVICE_PORT}"}},
          .depends_on = std::move(depends_on),
          .endpoint = records::Endpoint{.port = port},
          .readiness = std::move(readiness)};
}

TEST(ServiceRuntimeValues, GiveEveryServiceItsPeersAndItsOwnEndpoint) {
  const Endpoints endpoints = {
      {"web.api", {.url = "http://127.0.0.1:8080", .host = "127.0.0.1", .port = 8080}},
      {"comfy-ui", {.url = "http://[::1]:8188", .host = "::1", .port = 8188}}};
  // Dots and dashes in a service name become underscores and letters become capitals, so "web.api"
  // turns into WEB_API.
  const actions::Values peers = {
      {"RUNTIME_SERVICE_COMFY_UI_ENDPOINT", "http://[::1]:8188"},
      {"RUNTIME_SERVICE_COMFY_UI_HOST", "::1"},
      {"RUNTIME_SERVICE_COMFY_UI_PORT", "8188"},
      {"RUNTIME_SERVICE_WEB_API_ENDPOINT", "http://127.0.0.1:8080"},
      {"RUNTIME_SERVICE_WEB_API_HOST", "127.0.0.1"},
      {"RUNTIME_SERVICE_WEB_API_PORT", "8080"},
  };
  // "worker" has no endpoint, so it gets the six peer values and none without a service name.
  EXPECT_EQ(ServiceRuntimeValues("worker", endpoints), peers);
  actions::Values own = peers;
  own["RUNTIME_SERVICE_ENDPOINT"] = "http://127.0.0.1:8080";
  own["RUNTIME_SERVICE_HOST"] = "127.0.0.1";
  own["RUNTIME_SERVICE_PORT"] = "8080";
  // "web.api" has one, so it gets the same six, its own included, and three more under the short
  // names.
  EXPECT_EQ(ServiceRuntimeValues("web.api", endpoints), own);
}

TEST(ResolveReadiness, ProbesTheReservedEndpoint) {
  const actions::Values values = {{"RUNTIME_SERVICE_PORT", "9000"}};
  struct Case {
    records::HTTPProbe probe;
    std::string endpoint;
    std::string want;  // the probed URL, or the error
  };
  // The first two resolve a path, the second keeping its query and the brackets of the IPv6 host.
  // The next one fills in the port. The rest fail: an unknown placeholder left in place, a scheme
  // other than http or https, an empty host, and a path with no endpoint to resolve against. The
  // ftp error shows port 9000, so the values are put in before the check.
  const Case cases[] = {
      {{.path = "/health"}, "http://127.0.0.1:8188", "http://127.0.0.1:8188/health"},
      {{.path = "/ready?deep=1"}, "http://[::1]:8188", "http://[::1]:8188/ready?deep=1"},
      {{.url = "http://localhost:${RUNTIME_SERVICE_PORT}/up"}, "", "http://localhost:9000/up"},
      {{.url = "https://127.0.0.1:${OTHER}/"},
       "",
       R"(invalid HTTP readiness URL "https://127.0.0.1:${OTHER}/")"},
      {{.url = "ftp://127.0.0.1:${RUNTIME_SERVICE_PORT}/"},
       "",
       R"(invalid HTTP readiness URL "ftp://127.0.0.1:9000/")"},
      {{.url = "http://:9000/x"}, "", R"(invalid HTTP readiness URL "http://:9000/x")"},
      {{.path = "/health"}, "", "relative readiness path requires a service endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = ResolveReadiness(c.probe, c.endpoint, values);
    // One string serves both outcomes, so a case that wrongly succeeds or fails shows up as a text
    // mismatch.
    EXPECT_EQ(got.ok() ? (*got)->url : got.error().Message(), c.want);
  }
  records::HTTPProbe timed{.path = "/", .initial_delay = handle::Duration(std::chrono::seconds(3))};
  auto probe = ResolveReadiness(timed, "http://127.0.0.1:1", values);
  PLUVO_ASSERT_OK(probe);
  EXPECT_EQ((*probe)->initial_delay, std::chrono::seconds(3));
  auto none = ResolveReadiness(std::nullopt, "http://127.0.0.1:1", values);
  PLUVO_ASSERT_OK(none);
  // No probe is a success with an empty optional, which differs from an error.
  EXPECT_FALSE(none->has_value());
}

class ServiceInstanceTest : public actions::test::RuntimeFixture {
 protected:
  // db answers on a port of its own, web.api on the fixed one once db is ready; db writes the
  // environment it was given into the data directory.
  records::Adapter Demo() {
    // Port 0 asks for any free port. Its readiness is a path and that of web.api a URL with a
    // placeholder, so one start runs both ways of resolving a probe.
    records::Service db = HTTPService({}, 0, {.path = "/"});
    // The environment is written before the server starts, so the file is complete once db is
    // ready. With exec the server replaces the shell and is itself the supervised process.
    db.command = Sh("env > \"$RUNTIME_DATA_DIR/db.env\"; exec python3 '" + kHTTPService +
                    "' \"$RUNTIME_SERVICE_PORT\"");
    return {.actions = {{"noop", Sh("true")}},
            .services = {{"db", db},
                         {"web.api", HTTPService({"db"}, fixed_,
                                                 {.url = "http://127.0.0.1:${RUNTIME_SERVICE_PORT}"
                                                         "/health"})}}};
  }
  // Active and completed rows together, so a row counts whatever its state; an empty result means
  // the start left nothing behind.
  std::vector<store::ServiceRecord> Rows() {
    auto active = rt_->state().ActiveServices(kCtx);
    auto completed = rt_->state().CompletedServices(kCtx, "demo");
    EXPECT_TRUE(active.ok() && completed.ok());
    std::vector<store::ServiceRecord> rows = *active;
    rows.insert(rows.end(), completed->begin(), completed->end());
    return rows;
  }
  // Gives the error text when there is no row instead of failing the test, so it can be called
  // repeatedly inside Eventually.
  std::string RowState(const std::string& id) {
    auto row = rt_->state().GetService(kCtx, id);
    return row.ok() ? row->state : row.error().Message();
  }
  // The "host:port" form in which reservations are looked up, with the default host.
  std::string FixedKey() const { return "127.0.0.1:" + std::to_string(fixed_); }

  // Chosen anew for each test, since every test gets its own fixture object. Knowing the port
  // beforehand lets a test check its reservation even when a start returned no instance.
  int fixed_ = testsupport::FreePort();
  records::Project project_;
};

TEST_F(ServiceInstanceTest, StartsWithDependenciesOnReservedPortsAndStops) {
  project_ = Install(Demo());
  ::setenv("QUORVEL_SIDECAR_TOKEN", "server-secret", 1);
  ::setenv("VESK_INTERNAL_API_TOKEN", "server-secret", 1);
  auto [instance, err] = StartService(*rt_, kCtx, "demo", "web.api");
  ::unsetenv("QUORVEL_SIDECAR_TOKEN");
  ::unsetenv("VESK_INTERNAL_API_TOKEN");
  PLUVO_ASSERT_OK(err);
  EXPECT_EQ(instance.state, "running");
  EXPECT_EQ(instance.target, "web.api");
  const std::string web = "http://127.0.0.1:" + std::to_string(fixed_);
  ASSERT_EQ(instance.endpoints.size(), 2u);
  EXPECT_EQ(instance.endpoints.at("web.api"), web);
  const std::string db = instance.endpoints.at("db");
  EXPECT_NE(db, web);
  const std::string db_port = db.substr(db.rfind(':') + 1);

  httpclient::Client client({.timeout = std::chrono::seconds(5)});
  // This request also leaves the "GET /hello" line that is looked for in the log on disk further
  // down.
  auto answer = client.Do(kCtx, {.url = web + "/hello"});
  PLUVO_ASSERT_OK(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(testsupport::Eventually([&] { return RowState(instance.id) == "running"; }));
  auto row = rt_->state().GetService(kCtx, instance.id);
  PLUVO_ASSERT_OK(row);
  EXPECT_EQ(row->relative_dir, "projects/demo/services/" + instance.id);
  // The names come out sorted because the URLs are collected in a std::map, so the exact text can
  // be compared.
  EXPECT_EQ(row->endpoints_json, R"({"db":")" + db + R"(","web.api":")" + web + R"("})");

  const std::vector<std::string> env =
      strings::Split(ReadText(project_.data_dir + "/db.env"), "\n");
  // db sees the endpoint of web.api although web.api starts after it, because all ports are
  // reserved before any command is prepared. The values without a service name are db's own.
  const std::vector<std::string> wanted = {"RUNTIME_SERVICE_WEB_API_PORT=" + std::to_string(fixed_),
                                           "RUNTIME_SERVICE_WEB_API_ENDPOINT=" + web,
                                           "RUNTIME_SERVICE_DB_PORT=" + db_port,
                                           "RUNTIME_SERVICE_PORT=" + db_port,
                                           "RUNTIME_SERVICE_HOST=127.0.0.1",
                                           "RUNTIME_PROJECT_ID=demo"};
  for (const std::string& want : wanted) {
    EXPECT_THAT(env, Contains(want));
  }
  // Both variables were set in this process during the start, so finding one here would mean that
  // the runtime's own environment reached a service.
  for (const std::string& line : env) {
    EXPECT_FALSE(strings::HasPrefix(line, "QUORVEL_") || strings::HasPrefix(line, "VESK_")) << line;
  }
  auto listed = ListServiceInstances(*rt_, kCtx);
  PLUVO_ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, instance.id);

  // The fixed port stays with the live instance.
  auto [second, refused] = StartService(*rt_, kCtx, "demo", "web.api");
  // db comes first by name and gets a new port before web.api is refused, so this failure also has
  // a reservation to give back.
  EXPECT_EQ(refused.Message(), "service \"web.api\" endpoint: port " + std::to_string(fixed_) +
                                   " is already reserved on 127.0.0.1");
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(rt_->PortReserved(FixedKey()));

  PLUVO_ASSERT_OK(StopService(*rt_, kCtx, instance.id));
  EXPECT_TRUE(testsupport::Eventually([&] { return RowState(instance.id) == "stopped"; }));
  EXPECT_FALSE(rt_->PortReserved(FixedKey()));
  EXPECT_FALSE(rt_->PortReserved("127.0.0.1:" + db_port));
  // The row still exists but says "stopped", so the answer is "not running" and not "not found".
  Error again = StopService(*rt_, kCtx, instance.id);
  EXPECT_TRUE(Is(again, handle::ErrNotRunning())) << again.Message();
  listed = ListServiceInstances(*rt_, kCtx);
  PLUVO_ASSERT_OK(listed);
  EXPECT_THAT(*listed, IsEmpty());

  // A new supervisor knows nothing of the instance: its logs come from disk.
  PLUVO_ASSERT_OK(rt_->Close());
  rt_.reset();
  Open();
  auto log = ServiceLogs(*rt_, kCtx, instance.id, "web.api");
  PLUVO_ASSERT_OK(log);
  EXPECT_THAT(ReadAll(std::move(*log)), HasSubstr("GET /hello"));
  // An empty service name opens the supervisor's own log.
  PLUVO_EXPECT_OK(ServiceLogs(*rt_, kCtx, instance.id, ""));
  EXPECT_EQ(ServiceLogs(*rt_, kCtx, instance.id, "../x").error().Message(),
            R"(invalid service name "../x")");
  // "nope" is a valid name without a file, while the next line asks for an instance without a row;
  // both answer as not found.
  EXPECT_TRUE(Is(ServiceLogs(*rt_, kCtx, instance.id, "nope").error(), handle::ErrNotFound()));
  EXPECT_TRUE(Is(ServiceLogs(*rt_, kCtx, "0000000000000000", "").error(), handle::ErrNotFound()));
  auto inspected = InspectService(*rt_, kCtx, instance.id);
  PLUVO_ASSERT_OK(inspected);
  EXPECT_EQ(inspected->state, "stopped");
  // The new supervisor has no record, so this endpoint was decoded from the row's JSON.
  EXPECT_EQ(inspected->endpoints.at("web.api"), web);
}

TEST_F(ServiceInstanceTest, FailuresBeforeTheRowLeaveNoRowAndNoReservation) {
  // Keeps a port occupied outside the runtime's reservations, so the "held" service finds it
  // unavailable and not "already reserved".
  testsupport::HeldPort taken;
  ASSERT_NE(taken.port(), 0);
  records::Adapter adapter = Demo();
  // The added services fail at different steps. "ftp" and "in-output" have reserved the fixed port
  // when their probe or command is refused, so StartLocked's guard must free it. "held" depends on
  // "ftp", which sorts first and takes the fixed port, so ReserveServiceEndpoints must free it
  // when the second reservation fails. Renaming them could change that order and lose the last
  // case.
  adapter.services["ftp"] = HTTPService({}, fixed_, {.url = "ftp://127.0.0.1/x"});
  adapter.services["in-output"] = HTTPService({"db"}, fixed_, {.path = "/"});
  adapter.services["in-output"].command.cwd = "output";
  adapter.services["held"] = HTTPService({"ftp"}, taken.port(), {.path = "/"});
  project_ = Install(adapter);
  struct Case {
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"nope", R"(service "nope": not found)"},
      {"ftp", R"(prepare service "ftp" readiness: invalid HTTP readiness URL "ftp://127.0.0.1/x")"},
      {"in-output", R"(prepare service "in-output": cwd "output" is only valid for actions)"},
      {"held", "service \"held\" endpoint: port " + std::to_string(taken.port()) +
                   " is unavailable on 127.0.0.1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [instance, err] = StartService(*rt_, kCtx, "demo", c.target);
    // Only the start is compared, as the message for "held" goes on with further text after the
    // colon.
    EXPECT_THAT(err.Message(), testing::StartsWith(c.error));
    // An empty id tells the caller that there is no row to look up.
    EXPECT_TRUE(instance.id.empty());
    EXPECT_THAT(Rows(), IsEmpty());
    EXPECT_FALSE(rt_->PortReserved(FixedKey()));
  }
  auto [missing, err] = StartService(*rt_, kCtx, "other", "db");
  EXPECT_TRUE(Is(err, handle::ErrNotFound())) << err.Message();
}

TEST_F(ServiceInstanceTest, AMissingSupervisorEngineFailsBeforeAnythingIsReserved) {
  project_ = Install({.actions = {{"noop", Sh("true")}}});
  PLUVO_ASSERT_OK(rt_->Close());
  rt_.reset();
  // The path names no file, so preparing the engine fails, which StartLocked does before it
  // reserves ports.
  Open({.process_compose_binary = dir_.Join("missing-process-compose")});
  PLUVO_ASSERT_OK(records::UpdateProjectAdapter(*rt_, kCtx, "demo", Demo()));
  auto [instance, err] = StartService(*rt_, kCtx, "demo", "web.api");
  EXPECT_TRUE(Is(err, handle::ErrRuntimeDependencyUnavailable())) << err.Message();
  EXPECT_THAT(
      err.Message(),
      testing::StartsWith("prepare process-compose engine: runtime dependency unavailable: "));
  EXPECT_THAT(Rows(), IsEmpty());
  EXPECT_FALSE(rt_->PortReserved(FixedKey()));
}

TEST_F(ServiceInstanceTest, AFailedSupervisorStartLeavesAFailedRowAndFreesItsPorts) {
  project_ = Install({.actions = {{"noop", Sh("true")}}});
  PLUVO_ASSERT_OK(rt_->Close());
  rt_.reset();
  const std::string exits = dir_.Join("exiting-process-compose");
  WriteText(exits, "#!/bin/sh\nexit 3\n");
  // The script needs the execute permission to be run as a program.
  fs::permissions(exits, fs::perms::owner_all);
  Open({.process_compose_binary = exits});
  PLUVO_ASSERT_OK(records::UpdateProjectAdapter(*rt_, kCtx, "demo", Demo()));
  auto [instance, err] = StartService(*rt_, kCtx, "demo", "web.api");
  ASSERT_TRUE(err);
  // Unlike the failures before the row, this one returns an instance, whose id leads to the failed
  // row.
  ASSERT_FALSE(instance.id.empty()) << err.Message();
  EXPECT_TRUE(testsupport::Eventually([&] { return RowState(instance.id) == "failed"; }));
  auto row = rt_->state().GetService(kCtx, instance.id);
  PLUVO_ASSERT_OK(row);
  EXPECT_FALSE(row->error.empty());
  EXPECT_FALSE(row->stopped_at.IsZero());
  // The ports already belonged to the instance here, so this checks the release by instance id and
  // not the guard.
  EXPECT_FALSE(rt_->PortReserved(FixedKey()));
}

TEST_F(ServiceInstanceTest, AStopEndsAStartStillWaitingForReadiness) {
  records::Adapter adapter = Demo();
  adapter.services["web.api"].command.args.push_back("503");  // never ready
  project_ = Install(adapter);
  std::pair<ServiceInstance, Error> started;
  // StartService blocks until the service is ready, which never happens here, so it needs a thread
  // of its own. Its result may be read only after the join.
  std::thread starter([&] { started = StartService(*rt_, kCtx, "demo", "web.api"); });
  std::string id;
  // Waiting for a listed row is not enough, since the row exists before the supervisor has the
  // instance. Asking the supervisor too makes sure that the stop meets a live start.
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto live = ListServiceInstances(*rt_, kCtx);
    if (!live.ok() || live->empty()) return false;
    id = (*live)[0].id;
    return rt_->supervisor().Inspect(id).ok();
  }));
  // The start still holds the project lock at this point, so a stop that wanted the same lock
  // would wait for it.
  PLUVO_EXPECT_OK(StopService(*rt_, kCtx, id));
  starter.join();
  EXPECT_TRUE(started.second);
  EXPECT_TRUE(testsupport::Eventually([&] {
    const std::string state = RowState(id);
    // Either end state passes, because the failing start writes "failed" itself while the stop can
    // end in "stopped".
    return state == "stopped" || state == "failed";
  }));
  EXPECT_FALSE(rt_->PortReserved(FixedKey()));
}

TEST_F(ServiceInstanceTest, AStopWaitsWhileTheRowSaysStarting) {
  project_ = Install({.actions = {{"noop", Sh("true")}}});
  // Written straight to the store without a start, so the supervisor never learns of this id and
  // the stop has only the row to go by.
  const store::ServiceRecord starting{.id = "0123456789abcdef",
                                      .project_id = "demo",
                                      .target = "web",
                                      .state = "starting",
                                      .relative_dir = "projects/demo/services/0123456789abcdef",
                                      .endpoints_json = "{}",
                                      .started_at = Time::Now()};
  PLUVO_ASSERT_OK(rt_->state().CreateService(kCtx, starting));

  // The caller gives up: its context's error.
  auto [ctx, cancel] = WithCancel(kCtx);
  Error given_up;
  // The row stays "starting" during this part, so cancelling is the only way out of the wait.
  std::thread stopper([&] { given_up = StopService(*rt_, ctx, starting.id); });
  cancel();
  stopper.join();
  EXPECT_TRUE(Is(given_up, ErrCanceled())) << given_up.Message();

  // The start fails before the supervisor knew the instance: not running.
  Error stopped;
  // The waiter may read the row before or after the update below. It then polls again or returns
  // at once, and both ways end in "not running", so the test does not depend on timing.
  std::thread waiter([&] { stopped = StopService(*rt_, kCtx, starting.id); });
  store::ServiceRecord failed = starting;
  failed.state = "failed";
  failed.stopped_at = Time::Now();
  PLUVO_ASSERT_OK(rt_->state().UpdateService(kCtx, failed));
  waiter.join();
  EXPECT_TRUE(Is(stopped, handle::ErrNotRunning())) << stopped.Message();
  // An id without a row fails on the first load and never enters the wait.
  EXPECT_TRUE(Is(StopService(*rt_, kCtx, "ffffffffffffffff"), handle::ErrNotFound()));
}

}  // namespace
}  // namespace pluvo::runtime::services
