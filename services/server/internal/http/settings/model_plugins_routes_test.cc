// The model plug-in settings routes over loopback HTTP on the real package manager in a
// temporary workspace: listing with start-up issues, the import gate and body limit, the
// failure table, a local package taken through import, disable, uninstall and reinstall,
// the catalog refusal, an unavailable storage and the page files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/http/settings/model_plugin_failure.h"
#include "services/server/internal/http/settings/model_plugins.h"
#include "services/server/internal/http/settings/routes.h"
#include "services/server/internal/service/pluginstore/errors.h"
#include "services/server/internal/service/pluginstore/package_fixtures.h"
#include "services/server/internal/service/pluginstore/service.h"

namespace pluvo::http::settings {
namespace {

namespace fs = std::filesystem;
namespace mp = service::pluginstore;
using nlohmann::json;

// The fallback reason. ModelPluginFailureTest shows it for an empty Error as well as for one the
// table does not know, so a test that sees it learns that the request was refused, not why.
constexpr char kOperationFailed[] = "model_plugin_operation_failed";
constexpr char kOperationFailedMessage[] =
    "插件操作失败，已有配置和数据已保留 / Plugin operation failed; existing configuration and data "
    "retained";

// Page files of one known session, for the handlers that forward to the extensions.
class FakeExtensions : public ModelPluginExtensions {
 public:
  // Sets only the values; the page test still expects an empty configuredSecrets object in the
  // answer, so the default must be written out and not dropped.
  Result<settings::ToolConfiguration> ToolConfiguration(const std::string&) override {
    return settings::ToolConfiguration{.values = {{"region", "eu"}}};
  }
  // Echoes the map it is given, so the answer shows what the handler decoded. It accepts any map,
  // so a refused save can only come from the handler itself.
  Result<settings::ToolConfiguration> SaveToolConfiguration(
      const std::string&, const std::map<std::string, std::string>& values) override {
    return settings::ToolConfiguration{.values = values};
  }
  Result<pluvo::json::Raw> Management(const Context&, const std::string&) override {
    return Error("plugin management unavailable");
  }
  Result<pluvo::json::Raw> InvokeControl(const Context&, const std::string&, const std::string&,
                                         const pluvo::json::Raw&) override {
    return Error("unknown plugin management action");
  }
  // Returns the bare operation object; the page test expects it one level down, as
  // {"operation":{"id":"op-1"}}, so the wrapping is the handler's work.
  Result<pluvo::json::Raw> ControlOperation(const std::string&, const std::string&) override {
    return pluvo::json::Raw(R"({"id":"op-1"})");
  }
  Result<pluvo::json::Raw> CancelControl(const std::string&, const std::string&) override {
    return Error("control operation belongs to another plugin");
  }
  Result<UISession> OpenUI(const std::string&) override { return Error("no custom page"); }
  // Fails for each session, which lets the page test see a touch turned into a 400 with the
  // fallback reason.
  Error TouchUI(const std::string&, const std::string&) override {
    return Error("plugin page session expired");
  }
  // Has no result, so closing a session nobody opened still answers 200 with null data.
  void CloseUI(const std::string&, const std::string&) override {}
  // The path arrives without a leading slash and may span several segments:
  // /plugin-ui/s1/img/logo.svg has to reach this as "img/logo.svg". Both kinds of error are
  // expected to become the same empty 404.
  Result<std::string> UIAsset(const std::string& session, const std::string& path) override {
    if (session != "s1") return Error("unknown page session");
    if (path == "app.js") return std::string("export {}");
    if (path == "img/logo.svg") return std::string("<svg/>");
    return Error("page file not found");
  }
};

// SetUp is left out on purpose of order: each test calls StartServer itself, after it has laid out
// files under dir_ that the service should find when it opens its storage.
class ModelPluginRoutesTest : public ::testing::Test {
 protected:
  // Builds the whole chain from service to router, server and client. With the defaults there is
  // no catalog address and no extensions, which is the state the handlers must also cope with.
  void StartServer(std::string catalog_url = "",
                   std::shared_ptr<ModelPluginExtensions> extensions = nullptr) {
    std::shared_ptr<mp::Service> service = mp::NewRegistry(dir_.path(), catalog_url, false, {});
    // Both callbacks are bound before Start and agree to everything: this one answers true, and
    // the one given to Bind returns an empty Error, which stands for success.
    service->BindRetirement(
        [](const Context&, const mp::Installation&) -> Result<bool> { return true; });
    PLUVO_ASSERT_OK(service->Bind([](const mp::Installation&) { return Error(); }));
    service->Start();
    // Kept in the fixture because TearDown closes it and the trust test builds a second handler
    // group on the same service.
    service_ = service;

    routes::Handlers handlers;
    handlers.feature_routes.push_back(Routes(NewModelPlugins(service_, std::move(extensions))));
    httpserver::Router router;
    routes::Register(router, handlers);
    // Registration problems are collected in the router, so they are checked once here, before a
    // server is put on top of it.
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // The httplib default for both is 5 seconds, which a large upload or a busy machine could
    // exceed and so fail a test for no reason of its own.
    client_->set_read_timeout(60, 0);
    client_->set_write_timeout(60, 0);
  }

  // Takes things down from the outside in. Handlers call into the service, so the client and the
  // server go before Close. The null check covers a test that ended before StartServer had set
  // service_.
  void TearDown() override {
    client_.reset();
    server_.reset();
    if (service_) {
      PLUVO_EXPECT_OK(service_->Close(Context::Background()));
    }
  }

  // Depends on dir_ alone, so a test can put files or links there before StartServer.
  std::string PluginDir() const { return dir_.path() + "/.quorvel-pluvo/model-plugins"; }

  // Folds the HTTP status and the Cache-Control header into the parsed envelope, so one json value
  // carries all a test compares. A transport failure is recorded as a test failure and gives an
  // empty object; a body that is not JSON gives an object with just the two added keys.
  static json Answer(const httplib::Result& res) {
    if (!res) {
      ADD_FAILURE() << "no answer";
      return json::object();
    }
    // The false turns parse exceptions off; bad input then yields a discarded value, which the
    // next line replaces.
    json envelope = json::parse(res->body, nullptr, false);
    if (envelope.is_discarded()) envelope = json::object();
    envelope["status"] = res->status;
    envelope["cacheControl"] = res->get_header_value("Cache-Control");
    return envelope;
  }

  json List() { return Answer(client_->Get(kBase))["data"]; }

  // Sends the archive as the raw body, not as a form. An empty trust leaves the header out
  // altogether; a header that is present but empty is tried by the direct handler test further
  // down.
  json Import(const std::string& archive, const std::string& trust = "local-code") {
    httplib::Headers headers;
    if (!trust.empty()) headers.emplace("X-Model-Plugin-Trust", trust);
    return Answer(
        client_->Post(std::string(kBase) + "/import", headers, archive, "application/zip"));
  }

  json Post(const std::string& path, const std::string& body = "") {
    return Answer(client_->Post(std::string(kBase) + path, body, "application/json"));
  }

  // The latest operation of the plug-in once it has finished.
  json FinishedOperation(const std::string& id) {
    // Lives outside the lambda so that the match survives the polling. After a timeout it is still
    // null, and comparing its state or action with a string then fails.
    json found;
    EXPECT_TRUE(testsupport::Eventually([&] {
      const json list = List();
      for (const json& op : list["operations"]) {
        // Skips operations still in progress, so while a new one is queued an older finished one
        // of the same plug-in can match. Tests that run several operations in a row therefore also
        // poll the plug-in or check the action.
        if (op["pluginId"] == id && (op["state"] == "completed" || op["state"] == "failed")) {
          found = op;
          return true;
        }
      }
      return false;
    })) << List().dump().substr(0, 400);
    return found;
  }

  // Reads the list anew on each call, which makes it usable inside Eventually. A plug-in that is
  // not listed gives null, whose fields compare unequal to any string.
  json Plugin(const std::string& id) {
    const json list = List();
    for (const json& p : list["plugins"]) {
      if (p["manifest"]["id"] == id) return p;
    }
    return json();
  }

  // Has no trailing slash: an appended path starts with its own, or is empty for the list.
  static constexpr char kBase[] = "/api/v1/settings/model-plugins";

  // Declared first and so destroyed last, after the members that may still use files in it.
  testsupport::TempDir dir_{"model-plugin-routes"};
  std::shared_ptr<mp::Service> service_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// A large package goes to files as it arrives and is installed from there: the process holds
// a few MiB of it at a time, and every byte of it is installed.
TEST_F(ModelPluginRoutesTest, LargePackageIsImportedWithoutBeingHeldInMemory) {
  StartServer();
  const std::string path = dir_.path() + "/large.zip";
  std::string archive_digest;
  std::string data_digest;
  {
    // The inner scope frees the entries and the zip before the peak is reset, and only the two
    // digests leave it. Test copies still alive would raise the baseline and could hide memory the
    // server takes.
    std::vector<mp::testing::ZipEntry> entries = mp::testing::LocalEchoEntries();
    std::string data(size_t{64} << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
      // i * 7 alone repeats every 251 bytes; adding i / 65536 moves the pattern on by one per 64
      // KiB block. Index 0 gives 0 and index 65536 gives 458753 % 251 = 176, so neighbouring
      // blocks that change places alter the digest.
      data[i] = static_cast<char>((i * 7 + i / 65536) % 251);
    }
    data_digest = crypto::Sha256Hex(data);
    // The digest is taken above because this move empties data.
    entries.push_back({.name = "data.bin", .data = std::move(data)});
    const std::string zip = mp::testing::WriteZip(entries);
    archive_digest = crypto::Sha256Hex(zip);
    mp::testing::WriteText(path, zip);
  }
  // Reads the peak resident size of this process, in KiB, from Linux procfs. substr(6) skips
  // "VmHWM:", and stoul passes over the blanks and stops at the unit, so "VmHWM:   20480 kB" gives
  // 20480. Without such a line the result is 0.
  auto peak_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0ul;
  };
  // Writing 5 sets the peak back to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  // The server runs in this same process, so its memory counts. After the reset the peak can only
  // rise, which keeps the unsigned subtraction below from wrapping.
  const size_t before = peak_kib();

  httpserver::testing::RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  // A raw client lets the body follow in pieces, so the test itself never holds the package whole.
  // Connection: close has the server end the connection after its answer, which marks the end for
  // ReadAll.
  ASSERT_TRUE(client.Send(std::string("POST ") + kBase +
                          "/import HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "X-Model-Plugin-Trust: local-code\r\nContent-Length: " +
                          std::to_string(fs::file_size(path)) + "\r\n\r\n"));
  std::ifstream file(path, std::ios::binary);
  std::string piece(1 << 20, '\0');
  // The last read usually comes up short and fails, yet gcount still holds the remaining bytes;
  // without that second condition the tail would not be sent. The read after it gets 0 bytes and
  // ends the loop.
  while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount()) {
    ASSERT_TRUE(client.Send(std::string_view(piece.data(), static_cast<size_t>(file.gcount()))));
  }
  EXPECT_THAT(client.ReadAll(std::chrono::seconds(30)), ::testing::StartsWith("HTTP/1.1 200"));
  // The 200 only says that the import was queued. Waiting here brings the installation, and not
  // just the upload, into the peak measured next.
  EXPECT_EQ(FinishedOperation("local.echo")["state"], "completed");
  // KiB divided by 1024 gives MiB. The data entry alone is 64 MiB, so a step that held it whole
  // would break the limit of 24.
  EXPECT_LT((peak_kib() - before) / 1024, 24u) << "peak resident MiB over the start";

  EXPECT_EQ(Plugin("local.echo")["sha256"], archive_digest);
  std::string installed;
  // Searches the whole tree, so the test does not depend on the directory layout of an installed
  // package. It has to follow the peak check, since it reads the 64 MiB file into memory. If no
  // file is found, the empty string fails the digest comparison.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(PluginDir())) {
    if (entry.path().filename() == "data.bin") installed = mp::testing::ReadText(entry.path());
  }
  EXPECT_EQ(crypto::Sha256Hex(installed), data_digest);
}

TEST_F(ModelPluginRoutesTest, ListHoldsTheBuiltinAndALinkedRecordAsAnIssue) {
  fs::create_directories(PluginDir() + "/linked.record");
  mp::testing::WriteText(dir_.path() + "/elsewhere.json", "{}");
  // The link leads to a file that exists, so the issue is not simply about a missing record. It
  // must be in place before the server starts, because the test is about start-up issues.
  fs::create_symlink(dir_.path() + "/elsewhere.json",
                     PluginDir() + "/linked.record/installation.json");
  StartServer();

  json list = List();
  ASSERT_TRUE(list["plugins"].is_array()) << list.dump();
  std::vector<std::string> ids;
  for (const json& p : list["plugins"]) ids.push_back(p["manifest"]["id"]);
  // Asks only for the built-in plug-in, so other listed ones do not break the test. The issues are
  // compared whole instead, which also rules out extra fields such as a path.
  EXPECT_THAT(ids, ::testing::Contains("quorvel.quorvel"));
  EXPECT_EQ(list["issues"],
            json::parse(R"([{"pluginId":"linked.record","code":"record_unavailable"}])"));
  EXPECT_EQ(list["operations"], json::array());
}

TEST_F(ModelPluginRoutesTest, RefusedRequestsAnswerTheirReasonAndNeverTheErrorText) {
  StartServer();
  const std::string echo = mp::testing::WriteZip(mp::testing::LocalEchoEntries());
  std::string future_manifest =
      mp::testing::ReadText(mp::testing::LocalEchoDir() + "/manifest.json");
  json manifest = json::parse(future_manifest);
  manifest["schemaVersion"] = 5;
  std::vector<mp::testing::ZipEntry> future_entries = mp::testing::LocalEchoEntries();
  // Replaces the data and keeps the entry's name, so it relies on the fixture listing
  // manifest.json first.
  future_entries[0].data = manifest.dump();

  struct Case {
    std::string name;
    std::function<json()> request;
    std::string reason;
  };
  // The lambdas refer to the locals above, which outlive the loop. The value "local-codes" begins
  // with the accepted one, so a comparison by prefix would let it pass.
  const std::vector<Case> cases = {
      {"import without the trust header", [&] { return Import(echo, ""); }, kOperationFailed},
      {"import with another trust value", [&] { return Import(echo, "local-codes"); },
       kOperationFailed},
      {"import of a newer manifest schema",
       [&] { return Import(mp::testing::WriteZip(future_entries)); },
       "model_plugin_host_incompatible"},
      {"import of something that is no archive", [&] { return Import("not a zip"); },
       "model_plugin_package_invalid"},
      {"install body with an unknown key",
       [&] { return Post("/install", R"({"id":"a.b","version":"1.0.0","channel":"beta"})"); },
       kOperationFailed},
      {"install without a body", [&] { return Post("/install"); }, kOperationFailed},
      {"disable of a plug-in that is not installed", [&] { return Post("/no.such/disable"); },
       "model_plugin_lifecycle_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = c.request();
    EXPECT_EQ(answer["status"], 400) << answer.dump().substr(0, 400);
    EXPECT_EQ(answer["reason"], c.reason);
    if (c.reason == kOperationFailed) {
      EXPECT_EQ(answer["message"], kOperationFailedMessage);
    }
    EXPECT_TRUE(answer["data"].is_null());
  }
  // Nothing of the refused imports was staged or published.
  EXPECT_FALSE(fs::exists(PluginDir() + "/local.echo"));
  // Each refusal, the disable included, has to come before anything is queued; a failed operation
  // in the list would break this.
  EXPECT_EQ(List()["operations"], json::array());
}

TEST_F(ModelPluginRoutesTest, LocalPackageIsImportedDisabledUninstalledAndNotReinstalled) {
  StartServer();
  json queued = Import(mp::testing::WriteZip(mp::testing::LocalEchoEntries()));
  ASSERT_EQ(queued["status"], 200) << queued.dump();
  EXPECT_EQ(queued["data"]["action"], "import");
  // The answer describes work that is still to be done, which is why every later step waits before
  // it looks at the result.
  EXPECT_EQ(queued["data"]["state"], "queued");
  EXPECT_EQ(queued["data"]["pluginId"], "local.echo");

  EXPECT_EQ(FinishedOperation("local.echo")["state"], "completed");
  json plugin = Plugin("local.echo");
  EXPECT_EQ(plugin["mode"], "enabled");
  EXPECT_EQ(plugin["state"], "ready");

  json disable = Post("/local.echo/disable");
  ASSERT_EQ(disable["status"], 200) << disable.dump();
  EXPECT_EQ(disable["data"]["action"], "disable");
  // Waits on the plug-in first: right after the request, FinishedOperation could still match the
  // completed import and prove nothing about the disable.
  ASSERT_TRUE(testsupport::Eventually([&] { return Plugin("local.echo")["state"] == "disabled"; }));
  EXPECT_EQ(FinishedOperation("local.echo")["state"], "completed");

  ASSERT_EQ(Post("/local.echo/uninstall")["status"], 200);
  // Disabling shows in state, uninstalling in mode, so this waits on the other field.
  ASSERT_TRUE(
      testsupport::Eventually([&] { return Plugin("local.echo")["mode"] == "uninstalled"; }));
  EXPECT_EQ(FinishedOperation("local.echo")["action"], "uninstall");
  std::vector<std::string> retained;
  for (const auto& entry : fs::directory_iterator(PluginDir() + "/.retained")) {
    retained.push_back(entry.path().filename().string());
  }
  // ElementsAre with one matcher demands exactly one entry, so a second copy or a stray file fails
  // too. Only the start of the name is fixed.
  EXPECT_THAT(retained, ::testing::ElementsAre(::testing::StartsWith("local.echo-")));

  ASSERT_EQ(Post("/local.echo/reinstall")["status"], 200);
  // The reinstall request is accepted, and its failure appears later in the operation. Until then
  // the finished uninstall is what FinishedOperation may return, hence the outer polling on the
  // action.
  ASSERT_TRUE(testsupport::Eventually([&] {
    json op = FinishedOperation("local.echo");
    return op["action"] == "reinstall" && op["state"] == "failed";
  }));
  EXPECT_EQ(Plugin("local.echo")["mode"], "uninstalled");
}

TEST_F(ModelPluginRoutesTest, CatalogUnavailableIsNeverKept) {
  // A loopback port where no catalog is expected to answer, so the failure needs no outside
  // network.
  StartServer("http://127.0.0.1:9/c.json");
  json answer = Answer(client_->Get(std::string(kBase) + "/catalog"));
  EXPECT_EQ(answer["status"], 503);
  EXPECT_EQ(answer["reason"], "model_plugin_catalog_unavailable");
  EXPECT_EQ(answer["message"], "官方插件目录暂不可用 / Official plugin catalog unavailable");
  // With no-store a client asks again after the outage instead of showing a stored failure.
  EXPECT_EQ(answer["cacheControl"], "no-store");
}

TEST_F(ModelPluginRoutesTest, UnavailableStorageRefusesEveryRouteBeforeItsCall) {
  fs::create_directories(dir_.path() + "/.quorvel-pluvo");
  // A regular file at this path keeps the directory from being created or opened. StartServer must
  // still succeed: bad storage is reported per request and does not stop the server.
  mp::testing::WriteText(PluginDir(), "a file where the plug-in directory belongs");
  StartServer();
  for (const std::string path : {"", "/catalog"}) {
    SCOPED_TRACE(path);
    json answer = Answer(client_->Get(std::string(kBase) + path));
    EXPECT_EQ(answer["status"], 503) << answer.dump();
    EXPECT_EQ(answer["reason"], "model_plugins_unavailable");
    EXPECT_EQ(answer["message"], "模型插件暂不可用 / Model plugins unavailable");
  }
  EXPECT_EQ(Answer(client_->Get(std::string(kBase) + "/catalog"))["cacheControl"], "no-store");
  // "PK" is no valid archive and would otherwise earn a 400, so the 503 shows that the readiness
  // check comes before the package is looked at.
  EXPECT_EQ(Import("PK")["status"], 503);
}

TEST_F(ModelPluginRoutesTest, PageFilesAndExtensionHandlers) {
  StartServer("", std::make_shared<FakeExtensions>());
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // The content type has to follow from the file extension, as the extensions return bare bytes. A
  // missing file and an unknown session look alike from outside.
  const std::vector<Case> cases = {
      {"/plugin-ui/s1/app.js", 200, "text/javascript; charset=utf-8", "export {}"},
      {"/plugin-ui/s1/img/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"/plugin-ui/s1/missing.css", 404, "", ""},
      {"/plugin-ui/unknown/app.js", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Result res = client_->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (c.status != 200) continue;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    // Scripts may run, but without allow-same-origin the page gets an opaque origin and cannot use
    // the cookies or storage of the application's own origin.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "sandbox allow-scripts");
  }

  json config = Answer(client_->Get(std::string(kBase) + "/local.echo/tool-configuration"));
  EXPECT_EQ(config["data"], json::parse(R"({"values":{"region":"eu"},"configuredSecrets":{}})"));
  json saved = Answer(client_->Put(std::string(kBase) + "/local.echo/tool-configuration",
                                   R"({"values":{"a":"b"}})", "application/json"));
  EXPECT_EQ(saved["data"]["values"], json::parse(R"({"a":"b"})"));
  // The number 1 is no string, and the fake would save any map, so the refusal must come from
  // decoding the body and not from a silent conversion.
  json bad = Answer(client_->Put(std::string(kBase) + "/local.echo/tool-configuration",
                                 R"({"values":{"a":1}})", "application/json"));
  EXPECT_EQ(bad["reason"], kOperationFailed);
  json latest = Answer(client_->Get(std::string(kBase) + "/local.echo/management-operation"));
  EXPECT_EQ(latest["data"], json::parse(R"({"operation":{"id":"op-1"}})"));
  json closed = Answer(client_->Delete(std::string(kBase) + "/local.echo/ui-session/none"));
  EXPECT_EQ(closed["status"], 200);
  EXPECT_TRUE(closed["data"].is_null());
  json touched = Answer(
      client_->Put(std::string(kBase) + "/local.echo/ui-session/none", "", "application/json"));
  EXPECT_EQ(touched["status"], 400);
  EXPECT_EQ(touched["reason"], kOperationFailed);
}

TEST_F(ModelPluginRoutesTest, WithoutExtensionsTheirRoutesFailAndPagesAreNotFound) {
  StartServer();
  // The same empty 404 as for an unknown session, so a missing extension host is not visible on
  // this route.
  httplib::Result page = client_->Get("/plugin-ui/unknown/x.js");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(page->body, "");
  for (const std::string path :
       {"/quorvel.quorvel/tool-configuration", "/quorvel.quorvel/management",
        "/quorvel.quorvel/management-operation"}) {
    SCOPED_TRACE(path);
    json answer = Answer(client_->Get(std::string(kBase) + path));
    // 400 and not 503: the service itself is ready, and only the part behind these routes is
    // absent.
    EXPECT_EQ(answer["status"], 400);
    EXPECT_EQ(answer["reason"], kOperationFailed);
  }
  EXPECT_EQ(Post("/quorvel.quorvel/ui-session")["reason"], kOperationFailed);
}

// The declared length alone refuses the body: the answer comes before the client sent
// more than the first mebibyte the server reads before any handler runs.
TEST_F(ModelPluginRoutesTest, ImportOneByteOverTheLimitIsRefusedUnread) {
  StartServer();
  httpserver::testing::RawClient client(server_->port());
  ASSERT_TRUE(client.connected());
  // Declares 134217728 + 1 = 134217729 bytes but sends only "PK" and 1 MiB. The trust value is
  // correct, so the length is left as the cause. A server waiting for the rest would give no
  // answer within the 10 seconds below.
  ASSERT_TRUE(client.Send(std::string("POST ") + kBase +
                          "/import HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "X-Model-Plugin-Trust: local-code\r\nContent-Length: " +
                          std::to_string(kMaxModelPluginImportBytes + 1) + "\r\n\r\nPK" +
                          std::string(1024 * 1024, 'x')));
  const std::string answer = client.ReadAll(std::chrono::seconds(10));
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400"));
  // Matches raw bytes, so it also depends on the JSON having no blank after the colon.
  EXPECT_THAT(answer, ::testing::HasSubstr(std::string("\"reason\":\"") + kOperationFailed));
  EXPECT_THAT(answer, ::testing::HasSubstr(kOperationFailedMessage));
}

// Records whether the handler read the body.
class WatchedBody : public httpserver::internal::BodySource {
 public:
  // Hands over the same two bytes that the request declares as its length.
  bool Read(const std::function<bool(const char*, size_t)>& receive) override {
    read = true;
    return receive("PK", 2);
  }
  bool read = false;
};

// Keeps the bytes in memory despite its name, so the test can check the raw status line and body.
class DiscardingSink : public httpserver::internal::ResponseSink {
 public:
  bool Send(std::string_view bytes) override {
    sent.append(bytes);
    return true;
  }
  bool Flush() override { return true; }
  void Broken() override {}
  std::string sent;
};

// A field value with a trailing blank never reaches a handler over the wire (the parser
// drops the blanks around a value), so the handler is called directly.
TEST_F(ModelPluginRoutesTest, ImportTrustIsComparedExactlyAndTheBodyStaysUnread) {
  // Needed although no request goes over HTTP: without a ready service the handler would answer
  // 503 and the trust check would not be reached.
  StartServer();
  for (const std::string trust : {"local-code ", " local-code", "Local-Code", ""}) {
    SCOPED_TRACE("[" + trust + "]");
    WatchedBody body;
    httpserver::Headers headers;
    headers.Add("X-Model-Plugin-Trust", trust);
    // The 2 bytes are well below the limit of 16, so size cannot be the reason for a refusal. The
    // body is passed by pointer and has to outlive the request.
    httpserver::Request req(httpserver::internal::RequestInit{
        .method = "POST",
        .path = std::string(kBase) + "/import",
        .headers = headers,
        .context = Context::Background(),
        .content_length = 2,
        .body_limit = 16,
        .body = &body,
    });
    DiscardingSink sink;
    httpserver::ResponseWriter w(httpserver::internal::ResponseInit{.sink = &sink});
    NewModelPlugins(service_).HandleImport(req, w);
    // Ends the response before the sink is examined. Its error is dropped because the checks look
    // at the bytes themselves.
    w.Finish().Ignore();
    EXPECT_FALSE(body.read);
    EXPECT_THAT(sink.sent, ::testing::StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(sink.sent, ::testing::HasSubstr(kOperationFailed));
  }
}

TEST(ModelPluginFailureTest, FirstKnownErrorOfTheChainPicksTheRow) {
  struct Case {
    std::string name;
    Error err;
    std::string reason;
  };
  // The Join cases name the lower row first and still expect the higher one, so the order of the
  // table decides and not the order within the chain. The reinstall identity error is built here
  // from plain text, so that row is found by its message and not by a shared error value.
  const std::vector<Case> cases = {
      {"no error", Error(), kOperationFailed},
      {"unknown error", Error("disk on fire"), kOperationFailed},
      {"wrapped storage", Errorf("queue: %w", mp::ErrStorageUnavailable()),
       "model_plugins_unavailable"},
      {"storage before record", Join(mp::ErrRecordUnavailable(), mp::ErrStorageUnavailable()),
       "model_plugins_unavailable"},
      {"record", mp::ErrRecordUnavailable(), "model_plugin_record_unavailable"},
      {"catalog", Errorf("catalog: %w", mp::ErrCatalogUnavailable()),
       "model_plugin_catalog_unavailable"},
      {"version", mp::ErrVersionNotFound(), "model_plugin_version_unavailable"},
      {"download", mp::ErrDownloadFailed(), "model_plugin_download_failed"},
      {"verification", mp::ErrVerificationFailed(), "model_plugin_package_invalid"},
      {"lifecycle", mp::ErrLifecycleChanged(), "model_plugin_lifecycle_conflict"},
      {"update", mp::ErrUpdateIncompatible(), "model_plugin_update_incompatible"},
      {"reinstall identity",
       Errorf("reinstall: %w",
              Error("reinstallation requires the original package identity and contract")),
       "model_plugin_reinstall_identity"},
      {"backup", mp::ErrBackupUnavailable(), "model_plugin_backup_unavailable"},
      {"retained conflict", mp::ErrRetainedDataConflict(), "model_plugin_retained_data_conflict"},
      {"activation", Errorf("publish: %w", mp::ErrActivationFailed()),
       "model_plugin_activation_failed"},
      {"lifecycle before activation", Join(mp::ErrActivationFailed(), mp::ErrLifecycleChanged()),
       "model_plugin_lifecycle_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelPluginFailureFor(c.err).reason, c.reason);
  }
}

}  // namespace
}  // namespace pluvo::http::settings
