// The Settings group over loopback HTTP through the real route table: runtime projects over
// the real runtime manager and library with the process-compose stand-in, the preference
// routes over the settings service, answers without dependencies, and the settings error
// table row by row.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/settings/routes.h"
#include "services/server/internal/http/settings/settings.h"
#include "services/server/internal/service/credentials/errors.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/runtime_test_fixture.h"
#include "services/server/internal/service/settings/errors.h"
#include "services/server/internal/service/settings/settings.h"
#include "services/server/internal/service/settings/settings_test_support.h"

namespace pluvo::http::settings {
namespace {

using nlohmann::json;
namespace rm = service::runtimemanager;
namespace st = service::settings;

// Serves as the list route and as the prefix of the per-project routes: the tests append an id and
// then "/install", "/install/cancel", "/service" or "/service/logs". The HTTP verb picks the
// direction, so POST on "/service" starts the service and DELETE on the same path stops it.
constexpr char kProjects[] = "/api/v1/settings/runtime/projects";

// The runtime manager as the handlers call it.
class Projects final : public SettingsRuntimeProjects {
 public:
  // Shares ownership of the manager with the fixture: the handlers reach it through this adapter,
  // while the fixture keeps its own pointer to close it after the server is gone.
  explicit Projects(std::shared_ptr<rm::Manager> m) : m_(std::move(m)) {}
  // This override and those below forward the manager's result unchanged. The error chain thus
  // reaches the settings error table whole, which matters because the runtime rows recognise their
  // errors by identity.
  Result<Status> CancelRuntimeProjectInstallation(const Context& c, std::string_view id) override {
    return m_->CancelRuntimeProjectInstallation(c, id);
  }
  Result<Status> InstallRuntimeProject(const Context& c, std::string_view id) override {
    return m_->InstallRuntimeProject(c, id);
  }
  Result<Status> StartRuntimeProject(const Context& c, std::string_view id) override {
    return m_->StartRuntimeProject(c, id);
  }
  Result<Status> StopRuntimeProject(const Context& c, std::string_view id) override {
    return m_->StopRuntimeProject(c, id);
  }
  Result<Status> UninstallRuntimeProject(const Context& c, std::string_view id) override {
    return m_->UninstallRuntimeProject(c, id);
  }
  Result<rm::RuntimeProjectList> ListRuntimeProjects(const Context& c) override {
    return m_->ListRuntimeProjects(c);
  }
  Result<rm::RuntimeProjectLogs> ReadRuntimeProjectLogs(const Context& c,
                                                        std::string_view id) override {
    return m_->ReadRuntimeProjectLogs(c, id);
  }

 private:
  std::shared_ptr<rm::Manager> m_;
};

// What a test keeps of one HTTP answer. Status 0 stands for a request that got no answer at all,
// and an empty retry_after for an answer without that header.
struct Answer {
  int status = 0;
  json body;
  std::string retry_after;
};

// Turns a transport failure into the default Answer, so the caller's status check fails instead of
// an empty result being dereferenced. The false passed to parse turns exceptions off: a body that
// is not JSON becomes a discarded value rather than a throw.
Answer Read(const httplib::Result& res) {
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false),
          res->get_header_value("Retry-After")};
}

class SettingsRoutesTest : public ::testing::Test {
 protected:
  // Puts the group behind the full route table and starts a loopback server on it. Each test calls
  // it before its first request, because client_ is null until then.
  void Serve(Settings group) {
    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(std::move(group)));
    httpserver::Router router;
    routes::Register(router, handlers);
    // Registration errors are read from the router here, so a bad route is reported before a
    // server runs on the table.
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    // The port is known once the server exists, so the client has to be built after it.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Sixty seconds and zero microseconds. Requests block until answered, and the start request
    // below is expected to report a running service in its own answer, so it needs room to wait.
    client_->set_read_timeout(60, 0);
  }
  // The order matters: the client goes first, then the server, so that no handler can call into
  // the manager while it closes. The manager is set by DemoProjects alone and stays null in tests
  // that do not use it.
  void TearDown() override {
    client_.reset();
    server_.reset();
    if (manager_) {
      PLUVO_EXPECT_OK(manager_->Close(Context::Background()));
    }
  }

  // A manager over a runtime whose catalog has the demo project.
  std::shared_ptr<SettingsRuntimeProjects> DemoProjects() {
    const std::string catalog = dir_.Join("catalog");
    rm::testing::WriteDemoCatalog(catalog, dir_.Join("source"), 200000);
    auto local = rm::testing::OpenFixtureRuntime(
        dir_.Join("rt"), catalog, rm::testing::WriteFakeProcessCompose(dir_.Join("pc")));
    // A non-fatal check, since googletest's fatal assertions return without a value and cannot be
    // used in a function that returns one.
    EXPECT_NE(local, nullptr);
    manager_ = std::make_shared<rm::Manager>(nullptr, local);
    return std::make_shared<Projects>(manager_);
  }

  // Fetches the project list anew on each call and picks the entry with id "demo". When there is
  // none the result is an empty object, not null, because json::value() with a default throws on
  // anything but an object.
  json Demo() {
    Answer list = Read(client_->Get(kProjects));
    EXPECT_EQ(list.status, 200);
    for (const json& p : list.body["data"]["projects"]) {
      if (p["id"] == "demo") return p;
    }
    return json::object();
  }

  // Declared first and therefore destroyed last: the catalog, the source and the runtime directory
  // stay on disk until the manager, server and client members are gone.
  testsupport::TempDir dir_;
  std::shared_ptr<rm::Manager> manager_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// Walks one project through its whole life over HTTP. Each step relies on the state the previous
// one left, so the steps cannot be reordered.
TEST_F(SettingsRoutesTest, ARuntimeProjectInstallsRunsLogsStopsAndUninstallsOverHTTP) {
  Serve(NewSettings(nullptr, nullptr, nullptr, nullptr, nullptr, {.projects = DemoProjects()}));
  const std::string demo = std::string(kProjects) + "/demo";
  EXPECT_EQ(Demo()["installed"], false);

  // The answer comes while the installation is still running, as "installing" true shows; its
  // outcome has to be polled from the list.
  Answer installing = Read(client_->Post(demo + "/install"));
  ASSERT_EQ(installing.status, 200) << installing.body;
  EXPECT_EQ(installing.body["data"]["installing"], true);
  json installed;
  // Polling stops at either end state, so a failed installation ends the wait at once and the
  // assertion after it prints the project instead of a bare timeout.
  ASSERT_TRUE(testsupport::Eventually([&] {
    installed = Demo();
    return installed.value("installState", "") == "succeeded" ||
           installed.value("installState", "") == "failed";
  }));
  ASSERT_EQ(installed["installState"], "succeeded") << installed;
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["state"], "ready");

  Answer started = Read(client_->Post(demo + "/service"));
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body["data"]["running"], true);
  EXPECT_NE(started.body["data"].value("openURL", ""), "");

  Answer logs;
  // Output can arrive after the start request was answered, hence the polling. The status is
  // tested first so that the text is not read from an error answer.
  ASSERT_TRUE(testsupport::Eventually([&] {
    logs = Read(client_->Get(demo + "/service/logs"));
    return logs.status == 200 &&
           logs.body["data"]["text"].get<std::string>().find("last") != std::string::npos;
  })) << logs.body;
  EXPECT_EQ(logs.body["data"]["truncated"], true);
  EXPECT_EQ(logs.body["data"]["state"], "running");

  Answer stopped = Read(client_->Delete(demo + "/service"));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.body["data"]["running"], false);

  // DELETE on "/install" begins the removal and names it in "operation"; the end is again seen by
  // polling.
  Answer removing = Read(client_->Delete(demo + "/install"));
  ASSERT_EQ(removing.status, 200) << removing.body;
  EXPECT_EQ(removing.body["data"]["operation"]["kind"], "uninstall");
  json removed;
  // The lambda keeps the document that ended the wait, since a further request would no longer
  // carry the finished operation. "succeeded" was also the end state of the installation, so the
  // checks of "installed" and the operation kind tell the two apart.
  ASSERT_TRUE(testsupport::Eventually([&] {
    removed = Demo();
    return removed.value("installState", "") == "succeeded";
  })) << removed;
  EXPECT_EQ(removed["installed"], false);
  EXPECT_EQ(removed["operation"]["kind"], "uninstall");
  // The finished removal is answered once.
  EXPECT_FALSE(Demo().contains("operation"));
}

TEST_F(SettingsRoutesTest, UnknownRuntimeProjectsAnswer400) {
  // A real manager is needed here: without a projects dependency the answer would be 503 before
  // any id is looked at.
  Serve(NewSettings(nullptr, nullptr, nullptr, nullptr, nullptr, {.projects = DemoProjects()}));
  const std::string nope = std::string(kProjects) + "/nope";
  // Covers the six routes that take a project id. The requests are sent while this list is being
  // built, in the order written.
  const std::vector<Answer> answers = {
      Read(client_->Post(nope + "/install")),   Read(client_->Post(nope + "/install/cancel")),
      Read(client_->Delete(nope + "/install")), Read(client_->Post(nope + "/service")),
      Read(client_->Delete(nope + "/service")), Read(client_->Get(nope + "/service/logs")),
  };
  for (const Answer& a : answers) {
    EXPECT_EQ(a.status, 400) << a.body;
    // The text before the colon is that of the sentinel the 400 row matches; the rest is the
    // detail wrapped around it.
    EXPECT_EQ(a.body["message"], "runtime settings are invalid: 未知的本地生成项目");
  }
}

TEST_F(SettingsRoutesTest, PreferencesModelPlatformsAndTheDraftsFolder) {
  auto store = std::make_shared<st::testing::MemoryAppSettingStore>();
  auto service = std::make_shared<st::Settings>(nullptr, store);
  Serve(NewSettings(service, nullptr, nullptr, nullptr, nullptr, {}));
  struct Case {
    std::string value;
    int status;
  };
  // The value is itself JSON text inside a JSON string, so dump() does the escaping. The accepted
  // version 1 goes first and the refused version 2 second, which lets the read below show that the
  // refused write left the stored value alone.
  for (const Case& c :
       {Case{R"({"state":{},"version":1})", 200}, Case{R"({"state":{},"version":2})", 400}}) {
    Answer put = Read(client_->Put("/api/v1/settings/ui-preferences/app.theme.v1",
                                   json{{"value", c.value}}.dump(), "application/json"));
    EXPECT_EQ(put.status, c.status) << put.body;
    if (c.status == 200) {
      EXPECT_EQ(put.body["data"], (json{{"saved", true}}));
    }
  }
  Answer prefs = Read(client_->Get("/api/v1/settings/ui-preferences"));
  EXPECT_EQ(prefs.status, 200);
  // Compared as a string: the preference comes back as the text that was saved, not as a parsed
  // object.
  EXPECT_EQ(prefs.body["data"]["app.theme.v1"], R"({"state":{},"version":1})");
  Answer unknown_key = Read(client_->Put("/api/v1/settings/ui-preferences/app.theme.v1",
                                         R"({"value":"{}","extra":1})", "application/json"));
  EXPECT_EQ(unknown_key.status, 400);

  // A path that exists but is a regular file, so the refusal is about its kind and not about a
  // missing path.
  const std::string file = dir_.Join("file.txt");
  rm::testing::WriteFixtureFile(file, "x");
  Answer draft = Read(client_->Put("/api/v1/settings/jianying-draft",
                                   json{{"draftsRoot", file}}.dump(), "application/json"));
  EXPECT_EQ(draft.status, 400);
  EXPECT_NE(draft.body["message"].get<std::string>().find("drafts root is not a directory: "),
            std::string::npos)
      << draft.body;
  Answer folder = Read(client_->Put("/api/v1/settings/jianying-draft",
                                    json{{"draftsRoot", dir_.path()}}.dump(), "application/json"));
  EXPECT_EQ(folder.status, 200) << folder.body;
  // Compared with the answer of the PUT rather than with dir_.path(), so the test does not depend
  // on the form in which the service reports the path.
  EXPECT_EQ(Read(client_->Get("/api/v1/settings/jianying-draft")).body["data"]["draftsRoot"],
            folder.body["data"]["draftsRoot"]);
  EXPECT_EQ(Read(client_->Get("/api/v1/settings/model-platforms")).status, 200);
}

TEST_F(SettingsRoutesTest, AbsentDependenciesAnswerUnavailable) {
  Serve(NewSettings(nullptr, nullptr, nullptr, nullptr, nullptr, {}));
  struct Case {
    Answer got;
    int status;
    std::string message;
  };
  // The requests run while the array is built, so the server must already be up. The answers
  // differ by handler: the runtime and drafts routes give 503, the preferences 500 with a message
  // of their own, and the model platforms succeed.
  const Case cases[] = {
      {Read(client_->Get(kProjects)), 503, "runtime is unavailable: Runtime 未装配"},
      {Read(client_->Post(std::string(kProjects) + "/demo/install")), 503,
       "runtime is unavailable: Runtime 未装配"},
      {Read(client_->Get("/api/v1/settings/ui-preferences")), 500,
       "could not read workspace preferences"},
      {Read(client_->Get("/api/v1/settings/jianying-draft")), 503,
       std::string(response::kUnavailableMessage)},
      {Read(client_->Get("/api/v1/settings/model-platforms")), 200, "成功"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.got.body;
    EXPECT_EQ(c.got.body["message"], c.message);
  }
  // Index 4 is the model platforms row, so it has to follow that row if the array changes. Without
  // a service the list is empty, not missing.
  EXPECT_EQ(cases[4].got.body["data"], (json{{"platforms", json::array()}}));
}

TEST(WriteSettingsError, AnswersTheFirstMatchingRow) {
  // Its own text differs from the message of the busy row, so the case below proves that the row's
  // fixed message replaces the chain's.
  const Error wrapped_busy = Errorf("%w: 请先等待当前 Runtime 操作结束", rm::kErrBusy);
  struct Case {
    Error err;
    int status;
    std::string message;
    std::string retry_after = "";
  };
  // Rows built from a bare Error(text) exercise recognition by text, those using a named error
  // recognition by identity. Most 4xx rows expect the chain's full text, wrapping included; a 503
  // row expects the general unavailable message unless the table shows the text or sets its own.
  const Case cases[] = {
      {Errorf("x: %w", st::ErrGenerationSetupNotFound), 404, "x: 供应商配置不存在或此版本未启用"},
      {st::ErrGenerationSetupInvalid, 400, "供应商配置无效，请检查填写内容"},
      {st::ErrGenerationSetupBusy, 409, "供应商仍有排队或未结束的任务，请完成后再修改配置"},
      {st::ErrGenerationSetupUnavailable, 503, std::string(response::kUnavailableMessage)},
      {service::credentials::ErrProviderNotFound, 404, "api key provider not found"},
      {service::credentials::ErrSignInOnly, 400, "该供应商需要登录，不能手动保存 API Key"},
      {Errorf("login: %w", Error("provider connections are closing or closed")), 503,
       std::string(response::kUnavailableMessage)},
      {Error("provider login challenge is required"), 400, "provider login challenge is required"},
      {Error("ComfyUI connection not found"), 404, "ComfyUI connection not found"},
      {Error("ComfyUI connection is invalid"), 400, "ComfyUI connection is invalid"},
      {Error("ComfyUI connection already exists"), 409, "ComfyUI connection already exists"},
      {Errorf("load: %w", rm::kErrStoreUnavailable), 503,
       std::string(response::kUnavailableMessage)},
      {Error("model connection settings are invalid"), 400,
       "model connection settings are invalid"},
      // A key named for a profile the settings do not hold is the request's fault.
      {Errorf("deleting key: %w", service::providerconnection::models::ErrProfileNotFound), 400,
       "deleting key: model connection is not configured"},
      {Error("模型连接配置已更新，请重新加载后编辑"), 409, "模型连接配置已更新，请重新加载后编辑"},
      {Errorf("%w: x",
              Error("请先安装并启用自定义兼容 API 插件 / Install and enable the custom compatible "
                    "API plugin first")),
       503,
       "请先安装并启用自定义兼容 API 插件 / Install and enable the custom compatible API plugin "
       "first: x"},
      {Error("Pi login input is invalid or no longer requested"), 400,
       "Pi login input is invalid or no longer requested"},
      {Error("Pi login attempt was not found"), 404, "Pi login attempt was not found"},
      {Error("Pi account service is unavailable"), 503, std::string(response::kUnavailableMessage)},
      {Error("Pi MCP not found"), 404, "Pi MCP not found"},
      {Error("Pi MCP configuration conflicts with an existing server"), 409,
       "Pi MCP configuration conflicts with an existing server"},
      {Error("Pi MCP is unavailable"), 503, std::string(response::kUnavailableMessage)},
      {Errorf("%w: drafts root is not a directory: /f", st::ErrJianyingDraftSettingsInvalid), 400,
       "jianying draft settings are invalid: drafts root is not a directory: /f"},
      {Errorf("%w: 未知的本地生成项目", rm::access::kErrInvalid), 400,
       "runtime settings are invalid: 未知的本地生成项目"},
      {Errorf("%w: 已有本地生成服务", rm::kErrCannotChange), 409,
       "runtime workspace cannot be changed: 已有本地生成服务"},
      {wrapped_busy, 503, "Runtime 正在处理其他本地生成操作，请稍后重试", "1"},
      {Errorf("%w: Runtime 未装配", rm::access::kErrUnavailable), 503,
       "runtime is unavailable: Runtime 未装配"},
      {Error("runtime request failed"), 503, "runtime request failed"},
      {Error("disk on fire"), 500, "internal error"},
      // An earlier row wins over a later one in the same chain.
      {Join(st::ErrGenerationSetupInvalid, wrapped_busy), 400,
       "供应商配置无效，请检查填写内容\nruntime is busy: 请先等待当前 Runtime 操作结束"},
  };
  httpserver::Router router;
  // The handler holds cases by reference and runs while the server is up. The array is declared
  // before the server and so outlives it. The path parameter is the row index, which the loop
  // below keeps in range.
  router.Get("/err/:i", [&cases](httpserver::Request& req, httpserver::ResponseWriter& w) {
    WriteSettingsError(req, w, cases[std::stoul(std::string(req.Param("i")))].err);
  });
  httpserver::testing::TestServer server(router.AsHandler());
  httplib::Client client("127.0.0.1", server.port());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].message);
    Answer a = Read(client.Get("/err/" + std::to_string(i)));
    EXPECT_EQ(a.status, cases[i].status);
    EXPECT_EQ(a.body["message"], cases[i].message);
    // A 503 whose row sets no Retry-After carries the default one.
    EXPECT_EQ(a.retry_after, cases[i].retry_after.empty() && cases[i].status == 503
                                 ? std::string(response::kUnavailableRetryAfter)
                                 : cases[i].retry_after);
  }
}

}  // namespace
}  // namespace pluvo::http::settings
