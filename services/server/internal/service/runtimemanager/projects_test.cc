// Runtime projects through the manager over the real runtime library: a catalog project is
// installed, its service started under the process-compose stand-in, its log read, stopped
// and uninstalled; refusals keep their error kinds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/runtime/records/adapter.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/project_status.h"
#include "services/server/internal/service/runtimemanager/runtime_test_fixture.h"

namespace pluvo::service::runtimemanager {
namespace {

namespace fs = std::filesystem;
namespace rtc = runtime::catalog;
namespace rts = runtime::services;
using testing::WriteDemoCatalog;
using testing::WriteFixtureFile;

// A background context never ends by itself, so a call in these tests ends early only through the
// manager, such as a stop overtaking a start.
const Context kCtx = Context::Background();

// Maps success to "(ok)", so a single EXPECT_EQ can check both that a call was refused and with
// which words, or that it was accepted. The value of a successful result is not shown.
template <typename T>
std::string ErrText(const Result<T>& got) {
  return got.ok() ? "(ok)" : got.error().Message();
}

class RuntimeProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_ = dir_.Join("catalog");
    // The log size has to stay above kRuntimeLogTailLimit: the log check of the first test expects
    // a truncated tail and a missing first line, which a shorter log would not give.
    WriteDemoCatalog(catalog_, dir_.Join("source"), 200000);
    // "slow" never becomes ready: its service sleeps while the probe waits.
    WriteFixtureFile(catalog_ + "/slow/project.json",
                     R"({"id":"slow","runtimeProjectId":"acme.slow","name":"Slow","version":"1.0",)"
                     R"("repository":")" +
                         dir_.Join("source") +
                         R"(","environment":"native","install":[],"primaryService":"web"})");
    WriteFixtureFile(catalog_ + "/slow/adapter.json",
                     R"({"services":{"web":{"command":{"executable":"sleep","args":["300"]},)"
                     R"("endpoint":{"port":0},"readiness":{"path":"/"}}}})");
    local_ = testing::OpenFixtureRuntime(dir_.Join("rt"), catalog_,
                                         testing::WriteFakeProcessCompose(dir_.Join("pc")));
    ASSERT_NE(local_, nullptr);
    manager_ = std::make_shared<Manager>(nullptr, local_);
  }
  void TearDown() override { PLUVO_EXPECT_OK(manager_->Close(kCtx)); }

  // Finds one project in the full list, comparing ids exactly. ASSERT macros need a function
  // returning void, so a missing id is recorded as a non-fatal failure and an empty status is
  // returned; its state is then "" and its flags say nothing about the project.
  RuntimeProjectStatus Status(const std::string& id) {
    Result<RuntimeProjectList> list = manager_->ListRuntimeProjects(kCtx);
    EXPECT_TRUE(list.ok()) << ErrText(list);
    if (list.ok()) {
      for (const RuntimeProjectStatus& s : list->projects) {
        if (s.id == id) return s;
      }
    }
    ADD_FAILURE() << "no status of " << id;
    return {};
  }

  // Installs id and waits until a status shows the installation succeeded.
  void Install(const std::string& id) {
    // The call only begins the installation. Its answer already carries the operation, while the
    // result has to be polled from later statuses.
    Result<RuntimeProjectStatus> started = manager_->InstallRuntimeProject(kCtx, id);
    PLUVO_ASSERT_OK(started);
    ASSERT_TRUE(started->operation.has_value());
    EXPECT_EQ(started->operation->kind, "install");
    EXPECT_TRUE(started->installing);
    RuntimeProjectStatus done;
    // The wait ends on anything other than "queued" or "running", so a failed installation ends it
    // as well. The next assertion can then print install_error at once instead of the poll running
    // into its time limit.
    ASSERT_TRUE(testsupport::Eventually([&] {
      done = Status(id);
      return done.install_state != "queued" && done.install_state != "running";
    }));
    ASSERT_EQ(done.install_state, "succeeded") << done.install_error;
    EXPECT_TRUE(done.installed);
    // "ready" means installed but not running; a start moves it to "running" and a stop brings it
    // back.
    EXPECT_EQ(done.state, "ready");
    EXPECT_EQ(done.installed_version, "1.0");
  }

  // Asks the runtime library directly instead of the manager, so the count is a second witness to
  // what the manager's statuses claim. A listing that fails counts as zero.
  size_t LiveInstances() {
    Result<std::vector<rts::ServiceInstance>> live = local_->ListServiceInstances(kCtx);
    return live.ok() ? live->size() : 0;
  }

  // Declared first and therefore destroyed last: the directory is still there while the manager
  // and the runtime give up their references.
  testsupport::TempDir dir_;
  std::string catalog_;
  std::shared_ptr<LocalRuntime> local_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(RuntimeProjectsTest, AProjectInstallsRunsShowsItsLogTailStopsAndUninstalls) {
  RuntimeProjectStatus fresh = Status("demo");
  EXPECT_FALSE(fresh.installed);
  EXPECT_FALSE(fresh.operation.has_value());
  // The details come from the catalog entry. "slow" has none in its project.json, and the JSON
  // then carries null rather than an empty array, a difference that readers of the JSON can see.
  EXPECT_EQ(fresh.details, std::vector<std::string>{"local"});
  EXPECT_NE(json::MarshalChecked(Status("slow")).value().find("\"details\":null"),
            std::string::npos);

  Install("demo");
  // Installing an installed project starts nothing.
  Result<RuntimeProjectStatus> again = manager_->InstallRuntimeProject(kCtx, "demo");
  PLUVO_ASSERT_OK(again);
  EXPECT_TRUE(again->installed);
  EXPECT_FALSE(again->operation.has_value());

  // Unlike the installation, a start answers only when the service is up, so running and the
  // address are checked without polling.
  Result<RuntimeProjectStatus> started = manager_->StartRuntimeProject(kCtx, "demo");
  PLUVO_ASSERT_OK(started);
  EXPECT_TRUE(started->running);
  EXPECT_EQ(started->state, "running");
  // The adapter asks for port 0, so the port is not known beforehand and only the text on both
  // sides of it can be compared.
  ASSERT_TRUE(started->open_url.starts_with("http://127.0.0.1:")) << started->open_url;
  EXPECT_TRUE(started->open_url.ends_with("/view?tab=1")) << started->open_url;
  // Starting a running project starts nothing.
  PLUVO_ASSERT_OK(manager_->StartRuntimeProject(kCtx, "demo"));
  // Still one instance after two starts: the second answered the project's status without
  // launching another service.
  EXPECT_EQ(LiveInstances(), 1u);
  // The endpoint comes without a trailing slash, which is why appending the open path, itself
  // starting with a slash, gives exactly open_url.
  Result<std::string> endpoint = manager_->ResolveServiceEndpoint(kCtx, "demo", "", false);
  PLUVO_ASSERT_OK(endpoint);
  EXPECT_EQ(*endpoint + "/view?tab=1", started->open_url);

  // The result needs some value before the first read. It also makes the failure message useful,
  // since the last error seen is printed when the wait gives up.
  Result<RuntimeProjectLogs> logs = Error("not read yet");
  ASSERT_TRUE(testsupport::Eventually([&] {
    // Polled because nothing here fixes when the service's final log line can be read; seeing
    // "last" shows that the tail covers the end of the log.
    logs = manager_->ReadRuntimeProjectLogs(kCtx, "demo");
    return logs.ok() && logs->text.find("last") != std::string::npos;
  })) << ErrText(logs);
  EXPECT_TRUE(logs->truncated);
  EXPECT_EQ(logs->state, "running");
  EXPECT_LE(logs->text.size(), kRuntimeLogTailLimit);
  EXPECT_EQ(logs->text.find("first line"), std::string::npos);
  // A whole line here is 99 times 'x' and a line feed. A tail cut inside a line would start with
  // fewer, so this shows that the partial line was dropped and the text begins at a line boundary.
  EXPECT_TRUE(logs->text.starts_with(std::string(99, 'x') + "\n"));
  // EF BF BD is U+FFFD in UTF-8, which RuntimeLogText puts in place of a byte that is not valid
  // UTF-8. The text stays valid for a JSON answer without losing the line around it.
  EXPECT_NE(logs->text.find("last \xEF\xBF\xBD line\n"), std::string::npos);

  // A running project has to be stopped first; the message says just that, using the display name
  // "Demo" and not the id. The English prefix is the error kind.
  EXPECT_EQ(ErrText(manager_->UninstallRuntimeProject(kCtx, "demo")),
            "runtime settings are invalid: 请先停止 Demo，再卸载");
  // The stop waits for the service to end, so the instance is already gone when the call returns.
  Result<RuntimeProjectStatus> stopped = manager_->StopRuntimeProject(kCtx, "demo");
  PLUVO_ASSERT_OK(stopped);
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(stopped->state, "ready");
  EXPECT_EQ(LiveInstances(), 0u);
  // Stopping a stopped project answers its status.
  PLUVO_ASSERT_OK(manager_->StopRuntimeProject(kCtx, "demo"));
  // Logs are read only from a running project, and the refusal says that Demo is not running at
  // present.
  EXPECT_EQ(ErrText(manager_->ReadRuntimeProjectLogs(kCtx, "demo")),
            "runtime settings are invalid: Demo 当前未运行");

  // Removal runs in the background like an installation and shares its install_state field, but
  // installing stays false; operation->kind tells the two apart.
  Result<RuntimeProjectStatus> removing = manager_->UninstallRuntimeProject(kCtx, "demo");
  PLUVO_ASSERT_OK(removing);
  ASSERT_TRUE(removing->operation.has_value());
  EXPECT_EQ(removing->operation->kind, "uninstall");
  EXPECT_FALSE(removing->installing);
  RuntimeProjectStatus removed;
  ASSERT_TRUE(testsupport::Eventually([&] {
    // Kept in removed because the status with the finished removal is handed out a single time.
    // Calling Status again for the checks below would find the operation gone.
    removed = Status("demo");
    return removed.install_state == "succeeded" || removed.install_state == "failed";
  }));
  EXPECT_EQ(removed.install_state, "succeeded") << removed.install_error;
  EXPECT_FALSE(removed.installed);
  EXPECT_EQ(removed.installed_version, "");
  EXPECT_EQ(removed.state, "");
  ASSERT_TRUE(removed.operation.has_value());
  EXPECT_EQ(removed.operation->kind, "uninstall");
  // The finished removal shows once; the next status is the catalog's own.
  EXPECT_FALSE(Status("demo").operation.has_value());
}

// Uses "slow" to hold a start open while other calls arrive. The order matters: the state must
// read "starting" before the other calls are made, and the stop must come before start.get(),
// which would otherwise wait on a probe that never succeeds.
TEST_F(RuntimeProjectsTest, AStopDuringAStartAnswersTheStatusAndAConcurrentStartIsBusy) {
  Install("slow");
  // launch::async forces a thread of its own. A deferred launch would run only inside start.get(),
  // so the "starting" state would never be seen.
  auto start =
      std::async(std::launch::async, [&] { return manager_->StartRuntimeProject(kCtx, "slow"); });
  ASSERT_TRUE(testsupport::Eventually([&] { return Status("slow").state == "starting"; }));
  // Even with the start flag set, the call neither waits for the running start nor begins another;
  // it says the service is starting and to retry later. The third argument is the name used in the
  // message, in place of the catalog's "Slow".
  EXPECT_EQ(ErrText(manager_->ResolveServiceEndpoint(kCtx, "slow", "慢服务", true)),
            "慢服务 服务正在启动，请稍后重试");
  // Another start finds the operation lock taken and is refused instead of waiting.
  Result<RuntimeProjectStatus> busy = manager_->StartRuntimeProject(kCtx, "demo");
  // "demo" is not installed in this test, yet the answer is busy and not the request to install it
  // first, so the operation lock is tried before the installation is checked.
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(Is(busy.error(), kErrBusy)) << busy.error().Message();
  // The stop overtakes the start, which then answers the project's status.
  PLUVO_ASSERT_OK(manager_->StopRuntimeProject(kCtx, "slow"));
  // A start that was overtaken is no error: it answers the state the stop left, installed and not
  // running.
  Result<RuntimeProjectStatus> answered = start.get();
  PLUVO_ASSERT_OK(answered);
  EXPECT_FALSE(answered->running);
  EXPECT_EQ(answered->state, "ready");
  EXPECT_EQ(LiveInstances(), 0u);
}

TEST_F(RuntimeProjectsTest, RefusalsCarryTheirKinds) {
  using Op = std::function<Error()>;
  // The manager's calls return different Result types, so each case reduces its call to the Error,
  // which is empty after a success.
  struct Case {
    const char* what;
    Op op;
    std::string want;
  };
  // Ids are matched by case, so "Demo" is as unknown as "nope", while " demo " with spaces still
  // finds the project and is only told to install it. Cancelling with nothing active and
  // uninstalling what is not installed are accepted, so both can be repeated without harm.
  const Case cases[] = {
      {"install unknown", [&] { return manager_->InstallRuntimeProject(kCtx, "nope").error(); },
       "runtime settings are invalid: 未知的本地生成项目"},
      {"case differs", [&] { return manager_->InstallRuntimeProject(kCtx, "Demo").error(); },
       "runtime settings are invalid: 未知的本地生成项目"},
      {"start unknown", [&] { return manager_->StartRuntimeProject(kCtx, "nope").error(); },
       "runtime settings are invalid: 未知的本地生成项目"},
      {"logs unknown", [&] { return manager_->ReadRuntimeProjectLogs(kCtx, "nope").error(); },
       "runtime settings are invalid: 未知的本地生成项目"},
      {"start not installed", [&] { return manager_->StartRuntimeProject(kCtx, " demo ").error(); },
       "runtime settings are invalid: 请先安装 Demo"},
      {"endpoint not installed",
       [&] { return manager_->ResolveServiceEndpoint(kCtx, "demo", "", true).error(); },
       "Demo 尚未安装，请在本地生成工具中安装"},
      {"cancel with nothing active",
       [&] { return manager_->CancelRuntimeProjectInstallation(kCtx, "demo").error(); }, "(ok)"},
      {"uninstall not installed",
       [&] { return manager_->UninstallRuntimeProject(kCtx, "demo").error(); }, "(ok)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = c.op();
    EXPECT_EQ(err ? err.Message() : "(ok)", c.want);
  }
  // A manager made without a runtime refuses to list projects, with a kind of its own, but can
  // still be closed.
  Manager without(nullptr, nullptr);
  EXPECT_EQ(ErrText(without.ListRuntimeProjects(kCtx)),
            "runtime is unavailable: pluvo-server 未能初始化 Runtime");
  PLUVO_EXPECT_OK(without.Close(kCtx));
}

// Shows both values of the last argument of ResolveServiceEndpoint: false reports that the service
// has not been started, true starts it and returns the address once it is up.
TEST_F(RuntimeProjectsTest, AnEndpointAskedWithStartStartsAStoppedProject) {
  Install("demo");
  // A given name replaces the catalog's in the message, hence "ComfyUI" for the project Demo.
  EXPECT_EQ(ErrText(manager_->ResolveServiceEndpoint(kCtx, "demo", "ComfyUI", false)),
            "ComfyUI 服务尚未启动");
  Result<std::string> endpoint = manager_->ResolveServiceEndpoint(kCtx, "demo", "", true);
  PLUVO_ASSERT_OK(endpoint);
  EXPECT_TRUE(endpoint->starts_with("http://127.0.0.1:")) << *endpoint;
  EXPECT_FALSE(endpoint->ends_with("/"));
  EXPECT_EQ(LiveInstances(), 1u);
  PLUVO_EXPECT_OK(manager_->StopRuntimeProject(kCtx, "demo"));
}

TEST(RuntimeProjectOpenURL, TakesOnlyARelativeOpenPath) {
  // The endpoint ends in a slash so that the cases show the joining: "/view?tab=1" and
  // "view?tab=1" both give one slash between port and path.
  rts::ServiceInstance running{.id = "i",
                               .project_id = "acme.demo",
                               .target = "web",
                               .state = "running",
                               .endpoints = {{"web", "http://127.0.0.1:8188/"}}};
  struct Case {
    std::string open_path;
    std::string state;
    std::string want;
  };
  // The refused paths are blank, carry a scheme, start with "//", which a browser reads as another
  // host, or hold a fragment. The last case has a good path but an instance that is still
  // starting, and so gets no address either.
  const Case cases[] = {
      {"/view?tab=1", "running", "http://127.0.0.1:8188/view?tab=1"},
      {"view?tab=1", "running", "http://127.0.0.1:8188/view?tab=1"},
      {"/", "running", "http://127.0.0.1:8188/"},
      {"  ", "running", ""},
      {"http://example.org/x", "running", ""},
      {"//example.org/x", "running", ""},
      {"/x#top", "running", ""},
      {"/view", "starting", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_path + " " + c.state);
    rtc::CatalogProject project{.id = "demo",
                                .runtime_project_id = "acme.demo",
                                .primary_service = "web",
                                .open_path = c.open_path};
    running.state = c.state;
    EXPECT_EQ(RuntimeProjectOpenURL(running, project), c.want);
  }
  rtc::CatalogProject project{.primary_service = "web", .open_path = "/"};
  running.state = "running";
  running.endpoints = {{"web", "http://0.0.0.0:8188"}};
  EXPECT_EQ(RuntimeProjectOpenURL(running, project), "") << "not a loopback endpoint";
}

TEST(ApplyRuntimeInstallation, CopiesTheOperationAndFallsBackToTheCurrentProgress) {
  // The kind is empty and no event list is given, so both fallbacks are taken: the kind becomes
  // "install", and the current progress, phase "source", becomes the single event. The error loses
  // its surrounding white space.
  runtime::records::Installation inst{.id = "op1",
                                      .kind = "",
                                      .state = "running",
                                      .progress = {.phase = "source", .message = "下载中"},
                                      .error = "  boom \n"};
  RuntimeProjectStatus status;
  ApplyRuntimeInstallation(status, inst);
  EXPECT_TRUE(status.installing);
  ASSERT_TRUE(status.operation.has_value());
  EXPECT_EQ(status.operation->kind, "install");
  EXPECT_EQ(status.install_error, "boom");
  ASSERT_EQ(status.install_events.size(), 1u);
  EXPECT_EQ(status.install_events[0].phase, "source");

  // The state is still "running", so installing is false here because of the kind alone. With the
  // progress emptied there is nothing left to make an event from.
  inst.kind = "uninstall";
  inst.progress = {};
  RuntimeProjectStatus removal;
  ApplyRuntimeInstallation(removal, inst);
  EXPECT_FALSE(removal.installing);
  EXPECT_TRUE(removal.install_events.empty());
}

TEST(ReadRuntimeLogTail, ReadsTheTailOfFilesAndPipes) {
  testsupport::TempDir dir;
  struct Case {
    size_t size;
    bool truncated;
  };
  // Exactly the limit is still a whole log; one byte more is the first truncated size.
  for (const Case& c :
       {Case{10, false}, Case{kRuntimeLogTailLimit, false}, Case{kRuntimeLogTailLimit + 1, true},
        Case{3 * kRuntimeLogTailLimit, true}}) {
    SCOPED_TRACE(c.size);
    std::string data;
    // The repeating alphabet makes a tail taken at a wrong offset compare unequal, unless it is
    // off by a multiple of 26. At one byte over the limit the leading 'a' is lost and the tail
    // starts with 'b'.
    for (size_t i = 0; i < c.size; ++i) data.push_back(static_cast<char>('a' + i % 26));
    const std::string want = data.substr(data.size() - std::min(data.size(), kRuntimeLogTailLimit));
    const std::string path = dir.Join("log" + std::to_string(c.size));
    WriteFixtureFile(path, data);
    UniqueFd file(::open(path.c_str(), O_RDONLY));
    auto tail = ReadRuntimeLogTail(file.get(), kRuntimeLogTailLimit);
    PLUVO_ASSERT_OK(tail);
    EXPECT_EQ(tail->first, want);
    EXPECT_EQ(tail->second, c.truncated);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]);
    // A pipe holds a limited amount, so writing and reading on one thread could block for ever.
    // The writer also owns the write end: closing it gives the reader its end of file, without
    // which the tail could not be known.
    std::thread writer([fd = fds[1], &data] {
      for (size_t off = 0; off < data.size();) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    auto piped = ReadRuntimeLogTail(read_end.get(), kRuntimeLogTailLimit);
    // Joined before the assertions, since a fatal one returns from the test and destroying a
    // joinable thread ends the process.
    writer.join();
    PLUVO_ASSERT_OK(piped);
    EXPECT_EQ(piped->first, want);
    EXPECT_EQ(piped->second, c.truncated);
  }
}

TEST(RuntimeLogText, DropsTheFirstPartialLineOnlyWhenTruncated) {
  struct Case {
    std::string tail;
    bool truncated;
    std::string want;
  };
  // A truncated tail without a line feed is kept whole, as dropping the partial line would leave
  // nothing. Each invalid byte is replaced on its own, so FF FE becomes two replacement
  // characters.
  const Case cases[] = {
      {"partial\nwhole\n", true, "whole\n"},
      {"partial\nwhole\n", false, "partial\nwhole\n"},
      {"no line feed", true, "no line feed"},
      {"bad \xff\xfe\nok", false, "bad \xEF\xBF\xBD\xEF\xBF\xBD\nok"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimeLogText(c.tail, c.truncated), c.want) << c.tail;
}

}  // namespace
}  // namespace pluvo::service::runtimemanager
