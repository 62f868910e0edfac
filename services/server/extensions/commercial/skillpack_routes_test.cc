// The skill-pack routes over loopback HTTP, with the real prompt-pack service in a temporary
// workspace, the real account service and the business service faked on loopback.
#include "services/server/extensions/commercial/skillpack_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/commercialruntime/testing/fake_business.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/log_capture.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/repository/packs/repositories.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/promptpacks/archive/archive.h"
#include "services/server/internal/service/promptpacks/archive/codec/codec.h"

namespace pluvo::extensions::commercial {
namespace {

namespace fs = std::filesystem;
namespace promptpacks = service::promptpacks;
using commercialruntime::testing::FakeBusinessService;
using commercialruntime::testing::PackEnvelope;
using commercialruntime::testing::TestAccount;
using nlohmann::json;

// Drives the marketplace, publisher and team routes over real HTTP and checks both what the client
// sees and what reaches the faked business service. A test signs in if it needs to, registers the
// routes, which also starts the server, and then sends requests through one helper that flattens
// the reply into status, JSON and raw text. Packs to install are made by exporting a local pack
// and storing the bytes under a release id that the fake serves. Installs run in the background,
// so their outcome is polled for, and a gate on the fake's downloads can hold one open while other
// requests are made.
struct Answer {
  int status = 0;
  json body;
  std::string raw;
  std::string disposition;
};

// SetUp prepares storage, the fake and the account but starts no route server. A test must call
// Register before Call, and usually signs in first.
class SkillPackRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the schemas must exist before the repository is used, the fake gets its
  // handlers before it starts listening, and the account needs the URL of the running fake.
  void SetUp() override {
    auto db = repository::OpenSQLite(ctx_, workspace_.path() + "/settings.db");
    PLUVO_ASSERT_OK(db);
    db_ = *db;
    PLUVO_ASSERT_OK(repository::EnsureSettingsRepositorySchemas(ctx_, *db_));
    repo_ = std::make_shared<repository::packs::PackRepository>(db_);
    packs_ = std::make_shared<promptpacks::PromptPackService>(repo_, Error(),
                                                              workspace_.path() + "/packs");
    ServeFake();
    fake_.Start();
    account_ = std::make_unique<TestAccount>(fake_.url());
  }
  // Runs from the outside in. Opening the gate first releases a download that may still be
  // waiting; the server then goes before the services its handlers point into, and the database is
  // closed once its users are gone. The null checks cover a SetUp that stopped early and a
  // marketplace that was never built.
  void TearDown() override {
    Open();
    server_.reset();
    if (marketplace_) marketplace_->Close();
    marketplace_.reset();
    publisher_.reset();
    packs_.reset();
    repo_.reset();
    if (db_) {
      PLUVO_EXPECT_OK(db_->Close());
    }
  }

  // The prompt-pack and team endpoints of the business service.
  void ServeFake() {
    auto& s = fake_.server();
    s.Get("/api/v1/prompt-packs/catalog", [](const httplib::Request&, httplib::Response& res) {
      PackEnvelope(res, json::array({{{"id", "acme"},
                                      {"name", "Acme"},
                                      {"description", nullptr},
                                      {"price", 0},
                                      {"currency", nullptr},
                                      {"originalAuthorName", "me"},
                                      {"currentReleaseId", "rel-1"}}}));
    });
    // The captured path segment is the release id. Await holds the reply while the gate is closed,
    // and a release with no stored bytes becomes a 404, as "rel-none" does in the publishing test.
    s.Get(R"(/api/v1/prompt-packs/releases/([^/]+)/artifact)",
          [this](const httplib::Request& req, httplib::Response& res) {
            std::optional<std::string> archive = artifacts_.Await(req.matches[1]);
            if (!archive) {
              res.status = 404;
              return;
            }
            res.set_content(*archive, "application/vnd.quorvel.prompt-pack");
          });
    // Echoes the target it was sent, so a test can tell which scope the route filled in; the
    // publication id and version are fixed.
    s.Post("/api/v1/prompt-packs/publication-targets",
           [](const httplib::Request& req, httplib::Response& res) {
             json body = json::parse(req.body);
             PackEnvelope(res, {{"publicationId", "pub-1"},
                                {"version", "1.0.0"},
                                {"target", body["target"]},
                                {"sourcePackageIds", json::array()}});
           });
    commercialruntime::testing::ServeUploadSlot(fake_);
    s.Post("/api/v1/prompt-packs/uploads/inspect",
           [](const httplib::Request&, httplib::Response& res) {
             PackEnvelope(res, {{"package", {{"id", "pub-1"}, {"name", "P"}, {"description", ""}}},
                                {"existingPackage", nullptr}});
           });
    // The package id "paid" stands for a refusal and other ids succeed with null data, so the
    // {"claimed":true} a test reads is made by the route and not copied from here.
    s.Post(R"(/api/v1/prompt-packs/([^/]+)/claim-free)",
           [](const httplib::Request& req, httplib::Response& res) {
             if (req.matches[1] == "paid") {
               res.status = 403;
               return;
             }
             PackEnvelope(res, nullptr);
           });
    s.Get("/api/v1/teams", [](const httplib::Request&, httplib::Response& res) {
      PackEnvelope(res, json::array({{{"id", "team-1"}, {"name", "Team"}}}));
    });
    s.Delete(R"(/api/v1/teams/([^/]+)/members/([^/]+))",
             [](const httplib::Request&, httplib::Response& res) {
               PackEnvelope(res, {{"removed", true}});
             });
    // The edit-copy test depends on rel-7 being the current release: a copy installed at rel-6
    // counts as stale against it.
    s.Get(R"(/api/v1/prompt-packs/teams/([^/]+)/packages)",
          [](const httplib::Request&, httplib::Response& res) {
            PackEnvelope(res, json::array({{{"id", "team-pack"},
                                            {"name", "T"},
                                            {"originalAuthorName", "a"},
                                            {"status", "ACTIVE"},
                                            {"canPublish", true},
                                            {"currentReleaseId", "rel-7"}}}));
          });
    commercialruntime::testing::ServeRefresh(fake_);
  }

  // Keeps the built services, null or not, so tests can assert on them and TearDown can close the
  // marketplace. router.Err() is checked before serving, so a route that failed to register shows
  // up here and not as a puzzling status later.
  void Register(SkillPackRouteHost host) {
    httpserver::Router router;
    SkillPackServices built = RegisterSkillPackRoutes(router, host);
    marketplace_ = built.marketplace;
    publisher_ = built.publisher;
    PLUVO_ASSERT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
  }
  void Register() {
    Register({.account = account_->service.get(),
              .base_url = fake_.url(),
              .prompt_packs = packs_,
              .workspace_dir = workspace_.path()});
  }

  // A request that gets no reply returns status 0, so the caller's status check fails without a
  // crash. A method other than POST or DELETE is sent as GET, and a POST without a body sends an
  // empty one.
  Answer Call(const std::string& method, const std::string& path,
              const std::optional<std::string>& body = std::nullopt) {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(std::chrono::seconds(20));
    httplib::Result res = [&] {
      if (method == "POST") return client.Post(path, body.value_or(""), "application/json");
      if (method == "DELETE") {
        // Having no body and sending "{}" are kept apart, because the member removal route refuses
        // the first and accepts the second.
        return body.has_value() ? client.Delete(path, *body, "application/json")
                                : client.Delete(path);
      }
      return client.Get(path);
    }();
    Answer out;
    if (!res) return out;
    out.status = res->status;
    out.raw = res->body;
    out.disposition = res->get_header_value("Content-Disposition");
    // Parsing is told not to throw, since a downloaded artifact is not JSON; such a reply gives a
    // discarded value here and is compared through raw.
    out.body = json::parse(res->body, nullptr, false);
    return out;
  }

  // A local pack with one skill, exported under id and release as the business service
  // would deliver it.
  std::string MakeArtifact(const std::string& local_id, const std::string& package_id,
                           const std::string& slug = "s") {
    // The local pack stays in the store after the export, and some tests use only that side
    // effect. With local_id "local.src" and slug "s", the entry written below gets the id
    // "local.src/skill/s".
    PLUVO_EXPECT_OK(
        packs_->CreatePack(ctx_, promptpacks::Pack{.id = local_id, .name = "Pack " + local_id}));
    PLUVO_EXPECT_OK(
        repo_->UpsertEntry(repository::packs::PackEntryModel{.id = local_id + "/skill/" + slug,
                                                             .pack_id = local_id,
                                                             .kind = "skill",
                                                             .slug = slug,
                                                             .name = "Skill",
                                                             .title = "Skill",
                                                             .description = "About",
                                                             .body = "Body\n",
                                                             .metadata = "{}",
                                                             .source = "pack"}));
    // The same export the preparation route uses. The archive carries package_id, not local_id, so
    // installing it creates a separate pack beside the local one.
    auto exported = packs_->ExportPublicationSnapshot(ctx_, local_id, package_id, "1.0.0", {});
    EXPECT_TRUE(exported.ok()) << exported.error().Message();
    return exported.ok() ? exported->data : "";
  }
  void Artifact(const std::string& release, std::string bytes) {
    artifacts_.Put(release, std::move(bytes));
  }
  // While the gate is closed the fake holds artifact downloads back, which keeps an install
  // running for as long as a test needs.
  void Close() { artifacts_.Close(); }
  void Open() { artifacts_.Open(); }
  // Waits for an install to settle by polling the list, since the POST that starts one answers
  // before it has finished. If none settles in time, the expectation fails and a null value is
  // returned.
  json FinalOperation(const std::string& id) {
    json out;
    EXPECT_TRUE(testsupport::Eventually([&] {
      Answer list = Call("GET", "/api/v1/skill-marketplace/installations");
      if (list.status != 200) return false;
      for (const json& op : list.body["data"]) {
        std::string status = op["status"];
        // Everything except the three running states counts as final, so succeeded, failed and
        // cancelled all end the wait and the caller checks which one it got.
        if (op["id"] == id && status != "downloading" && status != "verifying" &&
            status != "installing") {
          out = op;
          return true;
        }
      }
      return false;
    }));
    return out;
  }

  Context ctx_ = Context::Background();
  // Declared ahead of the database and the pack service, so it is destroyed after them and the
  // directory outlives the files they keep in it.
  testsupport::TempDir workspace_;
  std::shared_ptr<sqldb::DB> db_;
  std::shared_ptr<repository::packs::PackRepository> repo_;
  std::shared_ptr<promptpacks::PromptPackService> packs_;
  FakeBusinessService fake_;
  std::unique_ptr<TestAccount> account_;
  std::shared_ptr<commercialruntime::marketplace::Service> marketplace_;
  std::shared_ptr<commercialruntime::publisher::Service> publisher_;
  std::unique_ptr<httpserver::testing::TestServer> server_;

  commercialruntime::testing::ReleaseArtifacts artifacts_;
};

// The bodies sent are just "{}", yet the answer is 401 and not 400: the sign-in check comes ahead
// of any look at the body.
TEST_F(SkillPackRoutesTest, SignedOutOnlyTheCatalogAnswers) {
  Register();
  Answer catalog = Call("GET", "/api/v1/skill-marketplace/catalog");
  EXPECT_EQ(catalog.status, 200);
  EXPECT_EQ(catalog.body["data"][0]["id"], "acme");

  Answer install = Call("POST", "/api/v1/skill-marketplace/installations",
                        R"({"packageId":"acme","releaseId":"rel-1","update":false})");
  EXPECT_EQ(install.status, 401);
  EXPECT_EQ(install.body["message"], "登录已失效，请重新登录");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/skill-publisher/packages"},
           {"POST", "/api/v1/skill-publisher/preparations"},
           {"POST", "/api/v1/skill-publisher/releases"},
           {"GET", "/api/v1/skill-publisher/releases/rel-1/artifact"}}) {
    Answer a =
        Call(method, path, method == "GET" ? std::nullopt : std::optional<std::string>("{}"));
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body["message"], "登录已失效，请重新登录") << path;
  }

  const std::vector<std::pair<std::string, std::string>> team_routes = {
      {"GET", "/api/v1/skill-teams"},
      {"POST", "/api/v1/skill-teams"},
      {"GET", "/api/v1/skill-teams/team-1"},
      {"GET", "/api/v1/skill-teams/team-1/members"},
      {"POST", "/api/v1/skill-teams/team-1/members/resolve"},
      {"POST", "/api/v1/skill-teams/team-1/members"},
      {"DELETE", "/api/v1/skill-teams/team-1/members/u1"},
      {"POST", "/api/v1/skill-teams/team-1/members/u1/role"},
      {"POST", "/api/v1/skill-teams/team-1/owner"},
      {"POST", "/api/v1/skill-teams/team-1/leave"},
      {"POST", "/api/v1/skill-teams/team-1/packages/p1/maintenance"},
      {"POST", "/api/v1/skill-teams/team-1/packages/p1/edit-copy"},
      {"GET", "/api/v1/skill-teams/team-1/packages"},
  };
  for (const auto& [method, path] : team_routes) {
    Answer a =
        Call(method, path, method == "GET" ? std::nullopt : std::optional<std::string>("{}"));
    EXPECT_EQ(a.status, 401) << method << " " << path;
  }
  // A 401 alone would not show that the request stayed local; the zero count shows the team list
  // was not forwarded.
  EXPECT_EQ(fake_.Count("GET /api/v1/teams"), 0);
}

TEST_F(SkillPackRoutesTest, InstallsGoThroughThePromptPackImporter) {
  account_->SignIn();
  Register();
  // Exported from "local.src" but under the id "acme", so the install creates a new pack.
  // "local.src" stays in the store and is the pack the clash case further down runs into.
  Artifact("rel-1", MakeArtifact("local.src", "acme"));
  Answer start = Call("POST", "/api/v1/skill-marketplace/installations",
                      R"({"packageId":"acme","releaseId":"rel-1","update":false})");
  ASSERT_EQ(start.status, 200) << start.raw;
  // The 200 above only says that the install was accepted; success is read from the finished
  // operation.
  json done = FinalOperation(start.body["data"]["id"]);
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  auto pack = packs_->GetPack(ctx_, "acme");
  PLUVO_ASSERT_OK(pack);
  EXPECT_EQ(pack->release_id, "rel-1");
  EXPECT_NE(pack->source, "local");
  // Spooled below the workspace and removed again.
  const fs::path spool = fs::path(workspace_.path()) / ".quorvel-pluvo";
  EXPECT_TRUE(fs::is_directory(spool));
  EXPECT_TRUE(fs::is_empty(spool));

  // An update replaces the release and names the installed entries it leaves in place.
  Artifact("rel-2", MakeArtifact("local.next", "acme", "t"));
  // rel-2 holds skill "t" only, while "s" was installed with rel-1. The update does not delete "s"
  // but reports it as its slug followed by its entry id, "s · acme/skill/s".
  Answer renew = Call("POST", "/api/v1/skill-marketplace/installations",
                      R"({"packageId":"acme","releaseId":"rel-2","update":true})");
  ASSERT_EQ(renew.status, 200) << renew.raw;
  json updated = FinalOperation(renew.body["data"]["id"]);
  EXPECT_EQ(updated["status"], "succeeded") << updated.dump();
  EXPECT_EQ(updated["retainedEntries"], json::array({"s · acme/skill/s"}));
  EXPECT_EQ(packs_->GetPack(ctx_, "acme")->release_id, "rel-2");

  // A pack made on this machine under the package's id stays as it is.
  Artifact("rel-8", MakeArtifact("local.other", "local.src"));
  Answer clash = Call("POST", "/api/v1/skill-marketplace/installations",
                      R"({"packageId":"local.src","releaseId":"rel-8","update":false})");
  // The start is still accepted with 200: the clash is found while installing, so it appears in
  // the operation's status and error.
  ASSERT_EQ(clash.status, 200) << clash.raw;
  json refused = FinalOperation(clash.body["data"]["id"]);
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["error"], "本机已有该技能包，当前内容已保留。");
  EXPECT_EQ(packs_->GetPack(ctx_, "local.src")->source, "local");

  // An artifact that is not a pack file fails and leaves nothing behind.
  Artifact("rel-3", "not a pack");
  Answer junk = Call("POST", "/api/v1/skill-marketplace/installations",
                     R"({"packageId":"junk","releaseId":"rel-3","update":false})");
  EXPECT_EQ(FinalOperation(junk.body["data"]["id"])["status"], "failed");
  EXPECT_TRUE(Is(packs_->GetPack(ctx_, "junk").error(), promptpacks::ErrPackNotFound()));
  EXPECT_TRUE(fs::is_empty(spool));

  // Members that climb out of the archive are the importer's to refuse: nothing lands
  // outside the pack store.
  auto zip = promptpacks::archive::WriteZip(
      {{"pack.json", R"({"id":"evil","name":"Evil","version":"1.0.0"})"},
       {"../../outside.skill.md", "---\nname: x\n---\nbody\n"},
       {"skills/../../../outside2.skill.md", "body"}});
  PLUVO_ASSERT_OK(zip);
  // Encoded as a proper pack file, unlike the "not a pack" bytes above, so the importer gets as
  // far as the member names.
  Artifact("rel-4", promptpacks::codec::Encode(*zip));
  Answer evil = Call("POST", "/api/v1/skill-marketplace/installations",
                     R"({"packageId":"evil","releaseId":"rel-4","update":false})");
  ASSERT_EQ(evil.status, 200) << evil.raw;
  // Called only to wait until the install is over, because the file checks below would prove
  // nothing while it is still running. The status is deliberately not asserted; what counts is
  // where files ended up.
  FinalOperation(evil.body["data"]["id"]);
  const fs::path root = fs::path(workspace_.path());
  for (const fs::path& p :
       {root.parent_path() / "outside.skill.md",
        root.parent_path().parent_path() / "outside2.skill.md", root / "outside.skill.md"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  // The fixed paths above could miss a file that landed under another name, so the top level of
  // the workspace is also held to a short list of expected names.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(root)) top.insert(e.path().filename().string());
  for (const std::string& name : top) {
    // rfind with position 0 is a prefix test, which also lets through the side files SQLite may
    // keep next to the database, such as settings.db-wal.
    EXPECT_TRUE(name == "packs" || name == ".quorvel-pluvo" || name.rfind("settings.db", 0) == 0)
        << name;
  }
}

TEST_F(SkillPackRoutesTest, InstallRequestsAreCheckedAndOneRunsAtATime) {
  account_->SignIn();
  Register();
  httpserver::testing::LogCapture logs;
  // One body for each rule of the strict reader: an undeclared key, a value of the wrong type, and
  // a second JSON value after the first.
  for (const std::string body : {R"({"packageId":"acme","releaseId":"rel-1","extra":1})",
                                 R"({"packageId":"acme","releaseId":"rel-1","update":"yes"})",
                                 R"({"packageId":"acme"} {})"}) {
    Answer a = Call("POST", "/api/v1/skill-marketplace/installations", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body["message"], "安装参数无效") << body;
  }
  // Well-formed JSON, so decoding passes and the service itself refuses the 65-character id. The
  // client then gets the general 502 text, and the actual reason is found only in the log.
  Answer long_id = Call("POST", "/api/v1/skill-marketplace/installations",
                        R"({"packageId":")" + std::string(65, 'a') + R"(","releaseId":"rel-1"})");
  EXPECT_EQ(long_id.status, 502);
  EXPECT_EQ(long_id.body["message"], "技能包操作暂未完成，请刷新后重试");
  bool logged = false;
  for (const log::Record& r : logs.All("request failed")) {
    logged = logged || httpserver::testing::LogCapture::Attr(r, "error").find("技能包标识无效") !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged);

  Answer claimed = Call("POST", "/api/v1/skill-marketplace/packages/free/claim");
  EXPECT_EQ(claimed.status, 200);
  EXPECT_EQ(claimed.body["data"], (json{{"claimed", true}}));
  Answer paid = Call("POST", "/api/v1/skill-marketplace/packages/paid/claim");
  EXPECT_EQ(paid.status, 403);
  EXPECT_EQ(paid.body["message"], "当前账号没有此技能包的权限");

  Artifact("rel-1", MakeArtifact("local.src", "acme"));
  // Closed before the first install starts; otherwise that install could finish before the next
  // requests arrive, and they would not find it running.
  Close();
  Answer first = Call("POST", "/api/v1/skill-marketplace/installations",
                      R"({"packageId":"acme","releaseId":"rel-1"})");
  ASSERT_EQ(first.status, 200);
  // Asking again for the same package and release joins the running install, which is why the
  // operation id is equal. A different package is refused instead, with the reason checked in the
  // log at the end.
  Answer same = Call("POST", "/api/v1/skill-marketplace/installations",
                     R"({"packageId":"acme","releaseId":"rel-1"})");
  EXPECT_EQ(same.body["data"]["id"], first.body["data"]["id"]);
  Answer second = Call("POST", "/api/v1/skill-marketplace/installations",
                       R"({"packageId":"other","releaseId":"rel-9"})");
  EXPECT_EQ(second.status, 502);
  Answer unknown = Call("DELETE", "/api/v1/skill-marketplace/installations/nope");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body["message"], "技能包操作暂未完成，请刷新后重试");
  Answer cancel = Call("DELETE", "/api/v1/skill-marketplace/installations/" +
                                     first.body["data"]["id"].get<std::string>());
  EXPECT_EQ(cancel.status, 200);
  // The gate is still closed here, so the cancelled state must be reached without the download
  // ever delivering its bytes.
  EXPECT_EQ(FinalOperation(first.body["data"]["id"])["status"], "cancelled");
  Open();
  bool busy_logged = false;
  for (const log::Record& r : logs.All("request failed")) {
    busy_logged =
        busy_logged || httpserver::testing::LogCapture::Attr(r, "error")
                               .find("请等待当前技能包安装完成，或先取消安装") != std::string::npos;
  }
  EXPECT_TRUE(busy_logged);
}

TEST_F(SkillPackRoutesTest, PublishingChecksTheLocalPackAndDownloadsAsOneFile) {
  account_->SignIn();
  Register();
  // The returned archive is dropped on purpose; the call is made for the local pack it leaves in
  // the store.
  MakeArtifact("local.mine", "unused");
  // A pack imported from a file is not the user's to publish.
  std::string imported_file = MakeArtifact("local.tmp", "shop");
  PLUVO_ASSERT_OK(packs_->InstallData(ctx_, "shop.qvpack", imported_file));

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // The first two bodies decode and are refused because of the pack they name. The last two fail
  // in decoding, so they get the general parameter message although "local.mine" could be
  // published.
  const std::vector<Case> cases = {
      {R"({"packageId":"shop","target":{}})", 403, "只能发布自己创建的本地技能包"},
      {R"({"packageId":"local.nothing","target":{}})", 404, "本地技能包不存在"},
      {R"({"packageId":"local.mine","target":{},"extra":true})", 400, "发布参数无效"},
      {R"({"packageId":"local.mine"} {})", 400, "发布参数无效"},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/v1/skill-publisher/preparations", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.raw;
    EXPECT_EQ(a.body["message"], c.message) << c.body;
  }
  Answer prep = Call("POST", "/api/v1/skill-publisher/preparations",
                     R"({"packageId":"local.mine","target":{}})");
  ASSERT_EQ(prep.status, 200) << prep.raw;
  EXPECT_EQ(prep.body["data"]["target"]["scope"], "market");
  // Shows what was forwarded as well as what was answered: the empty team and publication ids are
  // left out, and only the default scope is sent.
  EXPECT_EQ(json::parse(fake_.Last("POST /api/v1/prompt-packs/publication-targets").body)["target"],
            (json{{"scope", "market"}}));
  // A non-empty upload shows that the preparation really exported the pack and sent its bytes to
  // the upload slot.
  EXPECT_FALSE(fake_.Last("PUT /bucket/obj-1").body.empty());

  // Not a valid pack, which does not matter here: the download route passes the bytes on without
  // reading them as one.
  Artifact("rel-5", "released archive bytes");
  Answer download = Call("GET", "/api/v1/skill-publisher/releases/rel-5/artifact");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.raw, "released archive bytes");
  EXPECT_EQ(download.disposition, "attachment; filename=skill-package.qvpack");
  Answer missing = Call("GET", "/api/v1/skill-publisher/releases/rel-none/artifact");
  // The fake's 404 is not passed through, since the answer writer singles out only a lost sign-in
  // and a refusal; the rest becomes 502.
  EXPECT_EQ(missing.status, 502);
}

TEST_F(SkillPackRoutesTest, TeamRoutesCheckTheirInputBeforeForwarding) {
  account_->SignIn();
  Register();
  Answer teams = Call("GET", "/api/v1/skill-teams");
  EXPECT_EQ(teams.status, 200);
  EXPECT_EQ(teams.body["data"], json::parse(R"([{"id":"team-1","name":"Team"}])"));
  EXPECT_EQ(fake_.Last("GET /api/v1/teams").body, "");

  Answer no_body = Call("DELETE", "/api/v1/skill-teams/team-1/members/u1");
  EXPECT_EQ(no_body.status, 400);
  EXPECT_EQ(no_body.body["message"], "团队操作参数无效");
  Answer plus = Call("DELETE", "/api/v1/skill-teams/team-1/members/a+b", "{}");
  EXPECT_EQ(plus.status, 400);
  EXPECT_EQ(plus.body["message"], "成员标识无效");
  // Neither refused removal was forwarded: the missing body and the "a+b" member id were both
  // stopped in the route.
  EXPECT_EQ(fake_.Count("DELETE /api/v1/teams/"), 0);
  Answer removed = Call("DELETE", "/api/v1/skill-teams/team-1/members/u1", "{}");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body["data"], (json{{"removed", true}}));
  // A bad team id gives 502 where a bad member id gives 400, so the two are not refused in the
  // same way.
  EXPECT_EQ(Call("GET", "/api/v1/skill-teams/.bad/members").status, 502);

  // A maintenance copy forks the installed team package at its current release.
  std::string archive = MakeArtifact("local.team", "team-pack");
  // Installed at rel-6 while the fake names rel-7 as current, so the first edit-copy request below
  // must fail.
  PLUVO_ASSERT_OK(
      packs_->InstallDataWithProvenance(ctx_, "marketplace.qvpack", archive,
                                        promptpacks::InstallProvenance{.create_only = true,
                                                                       .package_id = "team-pack",
                                                                       .release_id = "rel-6",
                                                                       .version = "1.0.0"}));
  Answer stale = Call("POST", "/api/v1/skill-teams/team-1/packages/team-pack/edit-copy", "{}");
  EXPECT_EQ(stale.status, 502);
  // The same archive is installed again with rel-6 named as the release it replaces; only the
  // recorded release and version change, and that is enough for the copy to be allowed.
  PLUVO_ASSERT_OK(packs_->InstallDataWithProvenance(
      ctx_, "marketplace.qvpack", archive,
      promptpacks::InstallProvenance{.previous_release_id = "rel-6",
                                     .package_id = "team-pack",
                                     .release_id = "rel-7",
                                     .version = "1.0.1"}));
  // The edit-copy route takes an empty object only, so a single unknown key is refused although
  // the pack is now current.
  Answer keyed =
      Call("POST", "/api/v1/skill-teams/team-1/packages/team-pack/edit-copy", R"({"x":1})");
  EXPECT_EQ(keyed.status, 400);
  EXPECT_EQ(keyed.body["message"], "维护副本参数无效");
  Answer copy = Call("POST", "/api/v1/skill-teams/team-1/packages/team-pack/edit-copy", "{}");
  ASSERT_EQ(copy.status, 200) << copy.raw;
  std::string pack_id = copy.body["data"]["packId"];
  auto forked = packs_->GetPack(ctx_, pack_id);
  PLUVO_ASSERT_OK(forked);
  // The fork counts as a local pack, the kind a user may edit and publish, while the installed
  // team package remains a separate pack.
  EXPECT_EQ(forked->source, "local");
}

// A body larger than any skill-pack route takes is answered once the route's limit has
// arrived: the server does not hold it up to its default limit while the client goes on.
TEST_F(SkillPackRoutesTest, ABodyPastTheRouteLimitIsAnsweredAtTheLimit) {
  account_->SignIn();
  Register();
  struct Case {
    std::string method;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/skill-marketplace/installations", "安装参数无效"},
      {"POST", "/api/v1/skill-publisher/releases", "发布参数无效"},
      {"POST", "/api/v1/skill-teams/team-1/members", "团队操作参数无效"},
      {"DELETE", "/api/v1/skill-teams/team-1/members/u1", "团队操作参数无效"},
  };
  // Declared at 8 MiB, of which a little more than the limit is sent before the client waits.
  const std::string sent(kSkillPackMaxBodyBytes + 64 * 1024, ' ');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httpserver::testing::RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.method + " " + c.path +
                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: 8388608\r\n\r\n"));
    client.Send(sent);  // the server may stop reading once it has answered
    std::string answer = client.ReadUntil(c.message, std::chrono::seconds(30));
    // Another prefix test: the reply must begin with the 400 status line, so a 400 appearing later
    // in the text does not count.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.message), std::string::npos) << answer.substr(0, 400);
  }
}

TEST_F(SkillPackRoutesTest, AFailedAccountLeavesEveryRouteUnavailable) {
  // Must exist before Register, because the warnings checked at the end are logged while the
  // routes are being built.
  httpserver::testing::LogCapture logs;
  Register({.account = nullptr,
            .account_error = Error("initializing Quorvel account service: bad base URL"),
            .base_url = fake_.url(),
            .prompt_packs = packs_,
            .workspace_dir = workspace_.path()});
  EXPECT_EQ(marketplace_, nullptr);
  EXPECT_EQ(publisher_, nullptr);
  // Nobody is signed in and the "{}" bodies lack their fields, yet 503 is expected: the check for
  // a missing service comes ahead of both.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/skill-marketplace/catalog"},
           {"POST", "/api/v1/skill-marketplace/packages/acme/claim"},
           {"POST", "/api/v1/skill-marketplace/installations"},
           {"GET", "/api/v1/skill-marketplace/installations"},
           {"DELETE", "/api/v1/skill-marketplace/installations/x"}}) {
    Answer a =
        Call(method, path, method == "GET" ? std::nullopt : std::optional<std::string>("{}"));
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body["message"], "技能包服务暂不可用，请检查服务地址后重启") << path;
  }
  // Each route family has its own 503 message, so the publisher and team routes are checked apart
  // from the marketplace.
  Answer publish = Call("GET", "/api/v1/skill-publisher/packages");
  EXPECT_EQ(publish.status, 503);
  EXPECT_EQ(publish.body["message"], "技能包发布服务暂不可用");
  Answer team = Call("GET", "/api/v1/skill-teams");
  EXPECT_EQ(team.status, 503);
  EXPECT_EQ(team.body["message"], "团队服务暂不可用");
  auto warning = logs.Find("Skill marketplace unavailable");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(httpserver::testing::LogCapture::Attr(*warning, "error"),
            "initializing Quorvel account service: bad base URL");
  // Exactly one record, although a publisher request was refused in between: the warning belongs
  // to registration and is not repeated for requests.
  EXPECT_EQ(logs.All("Skill publisher unavailable").size(), 1u);
  // No request at all reached the business service, neither while the routes were built nor while
  // they answered.
  EXPECT_TRUE(fake_.seen().empty());
}

}  // namespace
}  // namespace pluvo::extensions::commercial
