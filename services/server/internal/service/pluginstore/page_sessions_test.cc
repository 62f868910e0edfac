/*
 * Tests page sessions and their HTTP answers together, through a real local server whose route
 * calls UIAsset and WritePageFile. A manual clock drives expiry and a fake package manager counts
 * leases, so each test can check that a session's end, or a refused opening, leaves the right
 * number behind. No sweep runs by itself here; the tests call it where they need one.
 */
#include "services/server/internal/service/pluginstore/page_sessions.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/testing/manual_clock.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/service/pluginstore/page_files.h"
#include "services/server/internal/service/pluginstore/tool_fixtures.h"

namespace pluvo::service::pluginstore {
namespace {

using testing::FakeToolPlugins;

constexpr char kPagePlugin[] = "acme.pages";

void WritePageFixtureFile(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A package directory with a page's files: a script, a directory, a link to a file outside
// the package, a file one byte over the bound and a named pipe, all listed in the manifest.
Installation PagePluginRecord(const std::string& id, const std::string& directory) {
  Installation record = testing::ToolPluginRecord(id, {testing::FixtureTool("lookup")});
  record.directory = directory;
  record.manifest.ui->management_page = generationengine::pluginrpc::ManagementPage{
      .api_version = 1,
      .entry = "ui/index.js",
      .module = "./Page",
      .files = {"ui/index.js", "ui/style.css", "ui/assets", "ui/link.js", "ui/big.js",
                "ui/pipe.js"}};
  return record;
}

// The order of the fields matters. They are destroyed in reverse, so the server, whose route
// shares pages_, goes before the clock. The destructor of PluginPages still reads the clock while
// it drops its sessions.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path package = dir_.Join("package");
    WritePageFixtureFile(package / "ui/index.js", "export default 1;");
    WritePageFixtureFile(package / "ui/style.css", "body{}");
    // This file exists but is not listed, so its 404 can only come from the manifest check.
    WritePageFixtureFile(package / "ui/unlisted.js", "secret");
    std::filesystem::create_directories(package / "ui/assets");
    WritePageFixtureFile(dir_.Join("outside.js"), "outside");
    std::filesystem::create_symlink(dir_.Join("outside.js"), package / "ui/link.js");
    // 16777217 bytes, one more than the largest file that is served.
    WritePageFixtureFile(package / "ui/big.js", std::string(kMaxPageFileBytes + 1, 'x'));
    // Nothing ever writes to this pipe, so a read that blocked on it would hang the test.
    ASSERT_EQ(::mkfifo((package / "ui/pipe.js").c_str(), 0600), 0);
    plugins_->Put(PagePluginRecord(kPagePlugin, package));
    // A second plug-in without a management page, used for refused openings and for sessions that
    // belong to someone else.
    plugins_->Put(testing::ToolPluginRecord("acme.plain", {testing::FixtureTool("lookup")}));

    httpserver::Router router;
    router.Get("/plugin-ui/:session/*asset",
               [pages = pages_](httpserver::Request& req, httpserver::ResponseWriter& w) {
                 const std::string asset(PageAssetPath(req.Param("asset")));
                 // The route gives one fixed content type to whatever it serves, which is enough
                 // because the tests only fetch a script successfully.
                 WritePageFile(w, pages->UIAsset(req.Param("session"), asset),
                               "text/javascript; charset=utf-8");
               });
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  httplib::Result Get(const UISession& page, const std::string& asset) {
    // base_path already ends in a slash, so the asset is appended as listed.
    return client_->Get(page.base_path + asset);
  }

  testsupport::TempDir dir_;
  testsupport::ManualClock clock_;
  std::shared_ptr<FakeToolPlugins> plugins_ = std::make_shared<FakeToolPlugins>();
  std::shared_ptr<PluginPages> pages_ = std::make_shared<PluginPages>(plugins_, clock_);
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PageServerTest, ServesOnlyDeclaredRegularFilesWithTheSandboxPolicy) {
  Result<UISession> page = pages_->OpenUI(kPagePlugin);
  PLUVO_ASSERT_OK(page);
  // 32 random bytes written as hexadecimal give 64 digits.
  EXPECT_EQ(page->id.size(), 64u);
  EXPECT_EQ(page->base_path, "/plugin-ui/" + page->id + "/");
  EXPECT_EQ(page->entry, "ui/index.js");
  EXPECT_EQ(page->module, "./Page");
  EXPECT_EQ(page->api_version, 1);
  EXPECT_EQ(plugins_->Leases(kPagePlugin), 1);

  httplib::Result served = Get(*page, "ui/index.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "export default 1;");
  EXPECT_EQ(served->get_header_value("Content-Security-Policy"), "sandbox allow-scripts");
  EXPECT_EQ(served->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(served->get_header_value("Referrer-Policy"), "no-referrer");

  // All of these but the first and the last are declared in the manifest, so they get past the
  // list and are refused when the file is read. The last one leads to a listed file but is spelled
  // differently.
  const struct {
    std::string asset;
    const char* why;
  } refused[] = {
      {"ui/unlisted.js", "not in the manifest"},
      {"ui/assets", "a directory"},
      {"ui/link.js", "a symbolic link"},
      {"ui/big.js", "16 MiB plus one byte"},
      {"ui/pipe.js", "a named pipe"},
      {"ui/../ui/index.js", "not the listed text"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    httplib::Result res = Get(*page, c.asset);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "");
    // An empty value shows that the refusal left before the page headers were set.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "");
  }
  // An id of the right length that was never issued gets the same answer as a refused file.
  httplib::Result unknown = client_->Get("/plugin-ui/" + std::string(64, 'a') + "/ui/index.js");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(PageServerTest, TheSixtyFifthPageIsRefusedAndKeepsNoLease) {
  std::vector<UISession> open;
  // Sessions are not shared between openings: the same plug-in opened 64 times holds 64 leases.
  for (size_t i = 0; i < kMaxPageSessions; ++i) {
    Result<UISession> page = pages_->OpenUI(kPagePlugin);
    PLUVO_ASSERT_OK(page);
    open.push_back(*page);
  }
  Result<UISession> extra = pages_->OpenUI(kPagePlugin);
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().Message(), "too many open plugin pages");
  // Still 64 and not 65, so the refused opening gave back the lease it had taken before it met the
  // bound.
  EXPECT_EQ(plugins_->Leases(kPagePlugin), static_cast<int>(kMaxPageSessions));

  pages_->CloseUI(kPagePlugin, open.front().id);
  EXPECT_EQ(plugins_->Leases(kPagePlugin), static_cast<int>(kMaxPageSessions) - 1);
  // One close brings the count to 63, which leaves room for exactly this opening.
  PLUVO_EXPECT_OK(pages_->OpenUI(kPagePlugin));
}

TEST_F(PageServerTest, IdlePagesExpireAndTheSweepGivesTheirLeaseBack) {
  Result<UISession> kept = pages_->OpenUI(kPagePlugin);
  Result<UISession> idle = pages_->OpenUI(kPagePlugin);
  PLUVO_ASSERT_OK(kept);
  PLUVO_ASSERT_OK(idle);

  // Both sessions would expire at second 90. The touch at 60 moves kept to 150; at 90 the sweep
  // drops idle, whose limit is reached exactly, and one lease remains.
  clock_.Advance(std::chrono::seconds(60));
  PLUVO_EXPECT_OK(pages_->TouchUI(kPagePlugin, kept->id));
  clock_.Advance(std::chrono::seconds(30));
  pages_->ExpireUISessions(false);
  EXPECT_EQ(plugins_->Leases(kPagePlugin), 1);

  Error touched = pages_->TouchUI(kPagePlugin, idle->id);
  EXPECT_EQ(touched.Message(), "plugin page session expired");
  httplib::Result gone = Get(*idle, "ui/index.js");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  httplib::Result alive = Get(*kept, "ui/index.js");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);

  // Reading a file does not extend a session.
  clock_.Advance(std::chrono::seconds(61));
  // The clock is now at 151, past the 150 set by the touch. Had the read at 90 extended the
  // session, it would have lasted until 180 and this touch would succeed.
  EXPECT_EQ(pages_->TouchUI(kPagePlugin, kept->id).Message(), "plugin page session expired");
}

TEST_F(PageServerTest, SessionsBelongToTheirPluginAndEndWithIt) {
  Result<UISession> page = pages_->OpenUI(kPagePlugin);
  PLUVO_ASSERT_OK(page);

  // The id is valid but is presented for another plug-in, and gets the same message as an expired
  // one. The close that follows is ignored, so the lease count stays at 1.
  EXPECT_EQ(pages_->TouchUI("acme.plain", page->id).Message(), "plugin page session expired");
  pages_->CloseUI("acme.plain", page->id);
  EXPECT_EQ(plugins_->Leases(kPagePlugin), 1);
  PLUVO_EXPECT_OK(pages_->TouchUI(kPagePlugin, page->id));

  // A changed copy of the record is put back, which is how the fake sees the plug-in being
  // disabled.
  Installation disabled = *plugins_->Lookup(kPagePlugin);
  disabled.mode = std::string(kModeDisabled);
  plugins_->Put(disabled);
  // The touch is refused at once, although the session keeps its lease until the sweep on the next
  // line removes it.
  EXPECT_EQ(pages_->TouchUI(kPagePlugin, page->id).Message(), "plugin page session expired");
  pages_->ExpireUISessions(false);
  EXPECT_EQ(plugins_->Leases(kPagePlugin), 0);
  httplib::Result gone = Get(*page, "ui/index.js");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

TEST_F(PageServerTest, RefusedOpeningsHoldNoLease) {
  Result<UISession> plain = pages_->OpenUI("acme.plain");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), "plugin has no custom page");
  // OpenUI had acquired the plug-in before it found no page, so zero shows that this lease was
  // returned.
  EXPECT_EQ(plugins_->Leases("acme.plain"), 0);

  Result<UISession> missing = pages_->OpenUI("acme.missing");
  EXPECT_FALSE(missing.ok());

  Result<UISession> page = pages_->OpenUI(kPagePlugin);
  PLUVO_ASSERT_OK(page);
  ToolHooks hooks;
  pages_->FillHooks(&hooks);
  // The session is neither expired nor unusable; it ends because the hook passes all on.
  hooks.expire_ui_sessions(true);
  EXPECT_EQ(plugins_->Leases(kPagePlugin), 0);
  // Once the package manager is closed, even a plug-in with a valid page cannot be opened.
  plugins_->Close();
  EXPECT_FALSE(pages_->OpenUI(kPagePlugin).ok());
}

}  // namespace
}  // namespace pluvo::service::pluginstore
