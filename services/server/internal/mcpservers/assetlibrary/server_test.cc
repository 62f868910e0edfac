// The asset library server over a real library on SQLite with real files: tool calls in
// memory through the MCP server, and the official MCP SDK client over loopback HTTP through
// the bridge-checked endpoint and the route factory.
#include "services/server/internal/mcpservers/assetlibrary/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "packages/base/filepath.h"
#include "packages/base/subprocess.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/config/asset_storage.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/mcpservers/assetlibrary/factory.h"
#include "services/server/internal/repository/media/media_asset_repository.h"
#include "services/server/internal/service/assetcatalog/assetuse/asset_use.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"
#include "services/server/internal/service/assetcatalog/media_processor.h"
#include "services/server/internal/service/assetstorage/s3_storage.h"
#include "services/server/internal/service/assetstorage/testing/s3rver.h"
#include "services/server/internal/service/catalogfiles/import_source.h"
#include "services/server/internal/service/imagepreview/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"

namespace pluvo::mcpservers::assetlibrary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using repository::projects::testing::TestEngine;

// The bearer token that the route group is built with in the endpoint test and that the clients
// there send back. It is also passed to the SDK script as an argument.
const std::string kToken = "asset-bridge-token";
// The endpoint test spells this id and the session id out in its query strings, and the import
// directory test spells out "s1" in its expected path, so a change here has to be made there too.
const std::string kProject = "active-db";
const std::string kSession = "s1";

// Reads in binary so that images and clips come back byte for byte. A file that cannot be opened
// yields an empty string, not an error; run_client relies on this and reports "no report" when the
// script wrote nothing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True only for a zero status from system(): a failing command and a shell that could not be
// started both answer false.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Holds one library, one media facade and one FactoryDependencies for a test. Build makes servers
// straight from these for calls in memory, while the endpoint test hands deps to
// AssetLibraryFactory; both therefore work on the same database, files and run state.
class AssetLibraryServerTest : public service::assetcatalog::testing::LibraryTest {
 protected:
  // The base fixture has to come first, since db_, dir_ and root_ are inherited and everything
  // below is built on them.
  void SetUp() override {
    LibraryTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone. Without this
    // check the rest would run on a fixture that was never completed.
    if (IsSkipped() || HasFatalFailure()) return;
    library = std::make_shared<service::assetcatalog::Library>(Options());
    auto repo = std::make_shared<repository::media::MediaAssetRepository>(db_);
    auto projects = std::make_shared<repository::projects::WorkspaceRepository>(db_);
    // The facade renders image covers through the server's preview service, as in serve.
    deps.previews = service::imagepreview::NewService(dir_.path() + "/previews", 2000, 80);
    // deps.previews has to be set before this, because the shared pointer is copied into the
    // facade's options here; assigning it later would leave the facade with a null one.
    auto media = std::make_shared<service::media::MediaAssets>(
        service::media::MediaAssets::NewMediaAssetsFromRepository(
            repo, root_ + "/library", root_, projects, Error(),
            {.ffmpeg_path = "/usr/bin/ffmpeg", .image_previews = deps.previews}));
    // Ties the facade to the same library object the tools get, so a file saved through StoreFile
    // can be looked up by a tool call under the id it returned.
    media->SetLibrary(library);
    facade = media;
    // Lies outside the two directories an import may read. The import test depends on that when it
    // expects outside.txt to be refused.
    fixtures = dir_.path() + "/fixtures";
    fs::create_directories(fixtures);
    project_dir = root_ + "/projects/" + kProject;
    // This and project_dir's "work" are the directories AssetImportSource names for a project
    // session. Both are created here because the tests write their import files straight into
    // them.
    session_tmp = service::workspacepaths::ProjectAgentSessionDir(project_dir, kSession) + "/tmp";
    fs::create_directories(project_dir + "/work");
    fs::create_directories(session_tmp);

    deps.library = library;
    deps.use = std::make_shared<service::assetcatalog::assetuse::Service>();
    deps.media = facade;
    // Any id is turned into a path without a look at the disk, so a project with no directory of
    // its own gets an answer too.
    deps.project_dir = [this](const Context&, std::string_view id) -> Result<std::string> {
      return root_ + "/projects/" + std::string(id);
    };
    deps.workspace_dir = root_;
    // The stand-alone answer to "which run is active": the session must be kSession and the
    // project must equal active_project, which is empty for a global session. An empty active
    // means that no run exists.
    deps.active_run = [this](const Context&, std::string_view session,
                             std::string_view project) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      if (session != kSession || project != active_project || active.empty()) return std::nullopt;
      return active;
    };
  }

  // A server as the factory builds it, bound to the run active now.
  assetlibrary::Options ServerOptions(const std::string& project) {
    // Copied under the lock and then captured by value in authorize. That copy binds the server to
    // its run: a later change of active makes the comparison fail for servers that already exist.
    std::string run;
    {
      std::lock_guard lock(mu);
      // Building a server also switches the project for which deps.active_run answers, so the last
      // Build wins. Servers built earlier keep working, because authorize compares the run and not
      // the project: a project server and a global one can be used side by side in one test.
      active_project = project;
      run = active;
    }
    return assetlibrary::Options{.library = library,
                                 .project_id = project,
                                 .session_id = kSession,
                                 .use = deps.use,
                                 .media = facade,
                                 .previews = deps.previews,
                                 .authorize = [this, run](const Context&) -> Error {
                                   // Taken anew on each call, so a test that changes active must
                                   // release mu before it calls a tool. std::mutex is not
                                   // recursive, and holding it across the call would deadlock.
                                   std::lock_guard lock(mu);
                                   return active == run ? Error()
                                                        : Error("Agent run is no longer active");
                                 },
                                 .import_source =
                                     [this, project](const Context& ctx) {
                                       // The directories are worked out at the time of the call
                                       // from the fixture's deps, with the project captured by
                                       // value, so a later Build for another project does not
                                       // redirect this server's imports.
                                       return AssetImportSource(ctx, deps, project, kSession);
                                     }};
  }

  // Uses EXPECT_TRUE since the ASSERT macros need a function returning void; on failure the caller
  // receives a null pointer.
  std::shared_ptr<pluvo::mcp::sdk::Server> Build(const std::string& project) {
    auto server = NewServer(ServerOptions(project), "memory");
    EXPECT_TRUE(server.ok());
    return server.ok() ? *server : nullptr;
  }

  // The result of one tools/call.
  static json Call(pluvo::mcp::sdk::Server& server, const std::string& tool, const json& args) {
    // A new connection for each call, without an initialize exchange first. Nothing is carried
    // from one Call to the next except what the library and the fixture hold.
    auto conn = server.Connect(nullptr);
    json request = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", args}}}};
    std::optional<std::string> reply = conn->Handle(Context::Background(), request.dump());
    // No reply gives a null value, and so does a reply that has no "result" member, as with a
    // JSON-RPC error. ErrorText copes with that null, whereas Structured and value() need an
    // object and throw on it.
    return reply ? json::parse(*reply)["result"] : json();
  }
  // Answers a text even when the call succeeded: "(no error) " followed by the whole result. A
  // comparison with an expected error then fails with the actual answer in the test log, not with
  // an exception on a missing field.
  static std::string ErrorText(const json& result) {
    if (!result.is_object() || result.value("isError", false) != true) {
      return "(no error) " + result.dump();
    }
    return result["content"][0]["text"];
  }
  // A result without structured content gives null. Indexing that null gives further nulls, so a
  // later comparison fails and does not crash.
  static json Structured(const json& result) { return result.value("structuredContent", json()); }

  // Stores the file under its last path component and returns the asset id, or "" when saving
  // failed. The "upload" passed last is what search_assets later reports as the asset's source.
  std::string StoreFile(const std::string& path, const std::string& mime,
                        const std::string& project = kProject) {
    Result<service::media::MediaAsset> saved = facade->SaveBytesForProject(
        Slurp(path), fs::path(path).filename().string(), mime, "", project, "upload");
    EXPECT_TRUE(saved.ok()) << saved.error().Message();
    return saved.ok() ? saved->id : "";
  }
  // Draws a red 1282x1282 frame and cuts width x height from its top left corner, so neither side
  // may exceed 1282. StoreImage("wide.png", 1281, 10) ends in crop=1281:10:0:0. The name is placed
  // between single quotes in a shell command and must not contain one.
  std::string StoreImage(const std::string& name, int width, int height,
                         const std::string& project = kProject) {
    const std::string path = fixtures + "/" + name;
    // The colour source rounds to even sizes: the exact size comes from the filter.
    const std::string size = std::to_string(width) + ":" + std::to_string(height);
    // The conversion to rgb24 stands before the crop because a format with subsampled colour would
    // make the crop round odd sizes down, and 1281 would become 1280, which is within the preview
    // bound.
    EXPECT_TRUE(Shell(
        "ffmpeg -v error -y -f lavfi -i color=c=red:s=1282x1282 -vf format=rgb24,crop=" + size +
        ":0:0 -frames:v 1 '" + path + "'"));
    return StoreFile(path, "image/png", project);
  }

  // Guards active and active_project. The lambdas of SetUp and ServerOptions read them while a
  // request is handled, which in the endpoint test is not done by the test body itself.
  std::mutex mu;
  // The id of the run that is going on; empty means none. Tests end a run by storing another id
  // here.
  std::string active = "r1";
  std::string active_project = kProject;
  std::shared_ptr<service::assetcatalog::Library> library;
  std::shared_ptr<service::media::MediaAssets> facade;
  FactoryDependencies deps;
  std::string fixtures;
  std::string project_dir;
  std::string session_tmp;
};

// Apart from the two empty reads at the start and the accepted limits at the end, this is a table
// of refusals. The error text is compared whole, since it is what the agent sees.
TEST_P(AssetLibraryServerTest, ScopesAreResolvedAndWritesAreRefusedReadOnly) {
  auto project = Build(kProject);
  auto global = Build("");
  ASSERT_TRUE(project && global);

  // An empty library: empty lists, never null, and no cursor.
  json search = Structured(Call(*project, "search_assets", json::object()));
  // No scope was passed: a project server reads its project by default, and the global server
  // below reads the whole library.
  EXPECT_EQ(search["scope"], "project");
  EXPECT_EQ(search["items"], json::array());
  EXPECT_FALSE(search.contains("nextCursor"));
  json browse = Structured(Call(*global, "browse_asset_library", json::object()));
  EXPECT_EQ(browse["scope"], "global");
  EXPECT_EQ(browse["items"], json::array());
  EXPECT_EQ(browse["ancestors"], json::array());
  EXPECT_FALSE(browse.contains("nextCursor"));

  // The arguments of the four refused writes are well formed, so that the refusal comes from the
  // library being read-only and not from a check of the input.
  const json folder = {
      {"scope", "project"}, {"parentFolderId", ""}, {"name", "n"}, {"operationId", "op-1"}};
  const json update_folder = {
      {"scope", "project"}, {"folderId", "f1"}, {"expectedRevision", 1}, {"operationId", "op-1"}};
  // The extra pair of braces makes "items" an array holding one object. With one pair fewer,
  // nlohmann::json would turn the name and value pairs into a plain object.
  const json update = {
      {"scope", "global"},
      {"items", {{{"assetId", "a1"}, {"expectedRevision", 1}, {"patch", json::object()}}}},
      {"operationId", "op-1"}};
  const json move = {{"scope", "global"},
                     {"items", {{{"assetId", "a1"}, {"expectedRevision", 1}}}},
                     {"destinationFolderId", ""},
                     {"operationId", "op-1"}};
  struct Case {
    std::string name;
    std::shared_ptr<pluvo::mcp::sdk::Server> server;
    std::string tool;
    json args;
    std::string error;
  };
  const std::string read_only = "read_only: this operation is unavailable";
  const std::string unnamed = "scope_mismatch: specify project or global";
  // The rows also fix the order of the checks. An empty scope in create_asset_folder answers
  // scope_mismatch and the id "op." answers invalid_input, though the same call with good values
  // answers read_only: scope and operation id are judged before the library is asked. Unlike a
  // read, a write gets no default scope.
  const Case cases[] = {
      {"create", project, "create_asset_folder", folder, read_only},
      {"update folder", project, "update_asset_folder", update_folder, read_only},
      {"update", project, "update_assets", update, read_only},
      {"move", global, "move_assets", move, read_only},
      {"write without scope", project, "move_assets",
       json{{"scope", ""},
            {"items", json::array()},
            {"destinationFolderId", ""},
            {"operationId", "op-1"}},
       unnamed},
      {"create, empty scope", project, "create_asset_folder",
       json{{"scope", ""}, {"parentFolderId", ""}, {"name", "n"}, {"operationId", "op-1"}},
       unnamed},
      {"project on a global server",
       global,
       "search_assets",
       {{"scope", "project"}},
       "scope_mismatch: no current project"},
      {"other scope", project, "get_asset", {{"scope", "all"}, {"assetId", "a1"}}, unnamed},
      {"operation id", project, "create_asset_folder",
       json{{"scope", "project"}, {"parentFolderId", ""}, {"name", "n"}, {"operationId", "op."}},
       "invalid_input: valid operationId and session required"},
      {"limit 51",
       project,
       "search_assets",
       {{"limit", 51}},
       "invalid_input: invalid search filter or limit"},
      {"limit -1",
       project,
       "search_assets",
       {{"limit", -1}},
       "invalid_input: invalid search filter or limit"},
      {"query too long",
       project,
       "search_assets",
       {{"query", std::string(1001, 'q')}},
       "invalid_input: invalid search filter or limit"},
      {"bad folder", project, "search_assets", {{"folderId", "bad/id"}}, "invalid_input: folderId"},
      {"browse 101",
       project,
       "browse_asset_library",
       {{"limit", 101}},
       "invalid_input: browse parameters"},
      {"legacy work root",
       project,
       "browse_asset_library",
       {{"root", "legacy-work"}},
       "invalid_input: check scope, IDs, names, revisions and destination"},
      {"folder that is none",
       project,
       "browse_asset_library",
       {{"folderId", "nowhere"}},
       "asset_missing: item or local content unavailable"},
      {"asset id", project, "get_asset", {{"assetId", "CON.png"}}, "invalid_input: assetId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Call(*c.server, c.tool, c.args)), c.error);
  }
  // Exactly 1000 bytes of query, and the limits' edges, are accepted.
  EXPECT_FALSE(Call(*project, "search_assets", {{"query", std::string(1000, 'q')}, {"limit", 50}})
                   .value("isError", false));
  EXPECT_FALSE(Call(*project, "browse_asset_library", {{"limit", 100}}).value("isError", false));
}

TEST_P(AssetLibraryServerTest, SearchListsOnlyReadyAssetsAndGetAnswersTheCheckedLocalFile) {
  const std::string ready = StoreImage("ready.png", 64, 48);
  const std::string missing = StoreImage("missing.png", 64, 48);
  // With this third asset the counts below differ by scope and tool: the project search finds 1
  // (ready), browsing the project finds 2 (ready and missing), and the global search finds 2
  // (ready and elsewhere).
  const std::string elsewhere = StoreImage("elsewhere.png", 8, 8, "other-db");
  ASSERT_FALSE(ready.empty() || missing.empty() || elsewhere.empty());
  // Written straight into the table while the stored file stays where it is, so the status alone
  // is what keeps the asset out of the search.
  ExecAll({"UPDATE library_assets SET status = 'missing' WHERE id = '" + missing + "'"});
  auto server = Build(kProject);

  json search = Structured(Call(*server, "search_assets", json::object()));
  ASSERT_EQ(search["items"].size(), 1u) << search.dump();
  EXPECT_EQ(search["items"][0]["assetId"], ready);
  EXPECT_EQ(search["items"][0]["scope"], "project");
  EXPECT_EQ(search["items"][0]["source"], "upload");
  // Browsing lists every asset that is not trashed.
  json browse = Structured(Call(*server, "browse_asset_library", json::object()));
  EXPECT_EQ(browse["items"].size(), 2u) << browse.dump();
  // The global scope sees the whole library.
  EXPECT_EQ(Structured(Call(*server, "search_assets", {{"scope", "global"}}))["items"].size(), 2u);

  json with_file =
      Structured(Call(*server, "get_asset", {{"assetId", ready}, {"includeLocalFile", true}}));
  // Must be fatal: without the member, the next line would try to turn null into a string and
  // throw.
  ASSERT_TRUE(with_file.contains("localFile")) << with_file.dump();
  const std::string path = with_file["localFile"]["path"];
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(with_file["localFile"]["sizeBytes"], fs::file_size(path));
  // A SHA-256 in hexadecimal has 64 digits.
  EXPECT_EQ(with_file["localFile"]["sha256"].get<std::string>().size(), 64u);
  // The local file is opt-in: without includeLocalFile the member is absent, not null.
  EXPECT_FALSE(Structured(Call(*server, "get_asset", {{"assetId", ready}})).contains("localFile"));
  // An asset of another project gets the same text as an id that does not exist, so the answer
  // does not tell the agent which of the two it met. Asking in global scope, as below, is the way
  // to reach it.
  EXPECT_EQ(ErrorText(Call(*server, "get_asset", {{"assetId", elsewhere}})),
            "asset_missing: item or local content unavailable");
  EXPECT_FALSE(Call(*server, "get_asset", {{"assetId", elsewhere}, {"scope", "global"}})
                   .value("isError", false));
}

TEST_P(AssetLibraryServerTest, PreviewsAreBoundedAndTheImageFollowsTheText) {
  // Exactly kMaxPreviewDimension on both sides, so still shown. The next image is one pixel over
  // on one side and tiny on the other: it is refused on its width, not on its area.
  const std::string square = StoreImage("square.png", 1280, 1280);
  const std::string wide = StoreImage("wide.png", 1281, 10);
  const std::string clip_path = fixtures + "/clip.mp4";
  // Fatal, since the later checks need a real clip: one second of ten 320x240 frames, from which a
  // poster can be taken.
  ASSERT_TRUE(
      Shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=10:duration=1 "
            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
            clip_path + "'"));
  const std::string clip = StoreFile(clip_path, "video/mp4");
  const std::string sound_path = fixtures + "/tone.m4a";
  ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a aac '" +
                    sound_path + "'"));
  const std::string sound = StoreFile(sound_path, "audio/mp4");
  auto server = Build(kProject);

  json image = Call(*server, "preview_asset", {{"assetId", square}});
  ASSERT_EQ(image["content"].size(), 2u) << image.dump();
  EXPECT_EQ(image["content"][0]["type"], "text");
  // The text block carries the structured content as JSON for clients that read text alone. Both
  // are compared as parsed values, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(image["content"][0]["text"].get<std::string>()),
            image["structuredContent"]);
  EXPECT_EQ(image["content"][1]["type"], "image");
  // The source is a PNG; what reaches the model is the rendered preview, which is a JPEG.
  EXPECT_EQ(image["content"][1]["mimeType"], "image/jpeg");
  EXPECT_FALSE(image["content"][1].contains("text"));
  EXPECT_EQ(image["structuredContent"]["previewKind"], "image");

  // An image over the bound is no tool error. The call succeeds with previewKind "unavailable" and
  // a message, so the agent still gets the asset's data.
  json too_wide = Structured(Call(*server, "preview_asset", {{"assetId", wide}}));
  EXPECT_EQ(too_wide["previewKind"], "unavailable");
  EXPECT_EQ(too_wide["message"], "preview_too_large");

  json poster = Call(*server, "preview_asset", {{"assetId", clip}});
  ASSERT_EQ(poster["content"].size(), 2u) << poster.dump();
  EXPECT_EQ(poster["structuredContent"]["previewKind"], "video_poster");
  EXPECT_EQ(poster["structuredContent"]["message"], "仅展示视频封面，不能据此判断完整视频内容。");
  // The data is base64, in which the first three bytes of a JPEG, FF D8 FF, become "/9j/". rfind
  // with position 0 tests for a prefix.
  EXPECT_EQ(poster["content"][1]["data"].get<std::string>().rfind("/9j/", 0), 0u) << "not a JPEG";

  json audio = Call(*server, "preview_asset", {{"assetId", sound}});
  // Text alone: a type without an embedded preview is described and pointed to get_asset, with no
  // second content block.
  EXPECT_EQ(audio["content"].size(), 1u);
  EXPECT_EQ(audio["structuredContent"]["previewKind"], "unsupported");
  EXPECT_EQ(audio["structuredContent"]["message"],
            "该类型不内嵌预览；可用 get_asset(includeLocalFile=true) 取得可信文件信息。");
}

// Cloud content is previewed through the cover the library's metadata queue made for it.
TEST_P(AssetLibraryServerTest, ACloudImageIsPreviewedThroughItsCoverOnceItIsMade) {
  // Declared before the peer and thus destroyed after it, so the peer's data directory outlives
  // the peer.
  testsupport::TempDir data{"pluvo-s3-asset-mcp"};
  // The peer finds its script beside its header's __FILE__, which a compiler cache may
  // write relative to the build root: it is started from there.
  const fs::path cwd = fs::current_path();
  fs::current_path(PLUVO_BUILD_ROOT);
  Result<std::unique_ptr<service::assetstorage::testing::S3rverPeer>> peer =
      service::assetstorage::testing::S3rverPeer::Start(data.path(), "pluvo");
  // Put back before the result is checked. A failing assertion leaves the test at once, and the
  // working directory belongs to the whole process, so later tests would start in the wrong place.
  fs::current_path(cwd);
  PLUVO_ASSERT_OK(peer);
  auto store = std::make_shared<service::assetstorage::S3Storage>(
      config::assetstorage::Config{.backend = "s3",
                                   .processor = "local",
                                   .endpoint = (*peer)->Endpoint(),
                                   .region = "us-east-1",
                                   .bucket = "pluvo",
                                   .prefix = "assets",
                                   .access_key_id = "S3RVER",
                                   .secret_access_key = "S3RVER"});
  auto media = facade;
  // Has to happen before StoreImage: only content stored after the switch goes to the S3 store,
  // which the "s3" storage kind below confirms. The processor makes covers through the same facade
  // that the server uses.
  library->ConfigureStorage(store,
                            std::make_shared<service::assetcatalog::LocalProcessor>(
                                store, [media](const Context& ctx, const std::string& source,
                                               const std::string& kind, const std::string& cover) {
                                  return media->PrepareLibraryCover(ctx, source, kind, cover);
                                }));
  const std::string image = StoreImage("cloud.png", 300, 200);
  ASSERT_FALSE(image.empty());
  auto server = Build(kProject);

  // The metadata queue has not run, so there is no cover yet. The preview answers with text and a
  // message saying so; it does not wait for a cover or make one itself.
  json pending = Call(*server, "preview_asset", {{"assetId", image}});
  EXPECT_EQ(pending["content"].size(), 1u);
  EXPECT_EQ(pending["structuredContent"]["asset"]["storageKind"], "s3");
  EXPECT_EQ(pending["structuredContent"]["previewKind"], "unavailable");
  EXPECT_EQ(pending["structuredContent"]["message"],
            "preview_unavailable: cover is pending or unavailable");

  PLUVO_ASSERT_OK(library->QueueIncompleteMetadata(ctx_, 2));
  // Queuing alone makes no cover: processing has to follow it, and processing first would find
  // nothing queued for this image. After both, the same preview call carries a picture.
  PLUVO_ASSERT_OK(library->ProcessMetadata(ctx_, 10));
  json covered = Call(*server, "preview_asset", {{"assetId", image}});
  ASSERT_EQ(covered["content"].size(), 2u) << covered.dump();
  EXPECT_EQ(covered["structuredContent"]["previewKind"], "image");
  EXPECT_EQ(covered["content"][1]["mimeType"], "image/jpeg");
}

TEST_P(AssetLibraryServerTest, ImportsAreBoundedToTheRunsDirectoriesAndUseLinksToTheProject) {
  const std::string exact = session_tmp + "/exact.bin";
  const std::string over = session_tmp + "/over.bin";
  // The stream creates an empty file, the comma passes the path on, and truncate stretches it to
  // 200 x 1,048,576 = 209,715,200 bytes without writing them. This is the largest size an import
  // accepts; the next file is one byte longer.
  ASSERT_EQ(::truncate((std::ofstream(exact), exact).c_str(), 209'715'200), 0);
  ASSERT_EQ(::truncate((std::ofstream(over), over).c_str(), 209'715'201), 0);
  const std::string note = project_dir + "/work/note.txt";
  // The unnamed stream is closed at the end of the statement, so the text is on disk before an
  // import reads it.
  std::ofstream(note) << "hello";
  const std::string link = project_dir + "/work/link.txt";
  // The link sits in an allowed directory and points to an allowed file, so it can be refused only
  // for being a link.
  fs::create_symlink(note, link);
  const std::string outside = fixtures + "/outside.txt";
  std::ofstream(outside) << "outside";
  auto server = Build(kProject);

  json files = json::array();
  // The order matters: expected[] below is matched to these files by index.
  for (const std::string& p : {exact, over, link, outside, note}) files.push_back({{"path", p}});
  json imported = Structured(Call(
      *server, "import_assets", {{"scope", "global"}, {"files", files}, {"operationId", "imp-1"}}));
  ASSERT_EQ(imported["items"].size(), 5u) << imported.dump();
  EXPECT_EQ(imported["operationId"], "imp-1");
  // Two files were applied and three failed. A bad file fails as an item of its own and leaves the
  // others and the call intact.
  EXPECT_EQ(imported["status"], "partial");
  const std::string not_allowed =
      "source_not_allowed: use a regular file in the current Agent work or session temporary "
      "directory; symlinks are not supported";
  // An empty string marks a file that must be imported; any other is the exact error of that item.
  const std::string expected[] = {"", "file_too_large: each import must be at most 200 MiB",
                                  not_allowed, not_allowed, ""};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const json& item = imported["items"][i];
    EXPECT_EQ(item["path"], files[i]["path"]);
    if (expected[i].empty()) {
      EXPECT_EQ(item["status"], "applied");
      EXPECT_EQ(item["asset"]["scope"], "global");
    } else {
      EXPECT_EQ(item["status"], "failed");
      EXPECT_EQ(item["error"], expected[i]);
    }
  }
  EXPECT_EQ(imported["items"][0]["asset"]["sizeBytes"], 209'715'200);
  // A global import on a project server is linked to the project all the same.
  const std::string note_id = imported["items"][4]["asset"]["assetId"];
  // No scope is given, so this is a project read, which would answer asset_missing if the import
  // had not made the link.
  EXPECT_FALSE(Call(*server, "get_asset", {{"assetId", note_id}}).value("isError", false));

  // The same call again reaches the library under the same ids.
  json again = Structured(
      Call(*server, "import_assets",
           {{"scope", "global"}, {"files", {{{"path", note}}}}, {"operationId", "imp-2"}}));
  json replay = Structured(
      Call(*server, "import_assets",
           {{"scope", "global"}, {"files", {{{"path", note}}}}, {"operationId", "imp-2"}}));
  EXPECT_EQ(again["items"][0]["asset"]["assetId"], replay["items"][0]["asset"]["assetId"]);

  // A refused policy fails the call as a whole. There is no list of items, although two of the
  // files would be accepted on their own.
  EXPECT_EQ(ErrorText(Call(*server, "import_assets",
                           {{"scope", "project"},
                            {"files", files},
                            {"policy", "replace"},
                            {"operationId", "imp-3"}})),
            "invalid_input: check scope, IDs, names, revisions and destination");

  // use_assets links a library asset of another project and answers the same id.
  const std::string foreign = StoreImage("foreign.png", 8, 8, "other-db");
  json use = Structured(Call(*server, "use_assets",
                             {{"scope", "global"},
                              {"assetIds", {foreign, "no-such-asset"}},
                              {"purpose", "reference"},
                              {"operationId", "use-1"}}));
  ASSERT_EQ(use["items"].size(), 2u) << use.dump();
  EXPECT_EQ(use["status"], "partial");
  // The project's id equals the library id because the asset is linked and not copied. The unknown
  // id beside it fails as an item, which makes the status "partial".
  EXPECT_EQ(use["items"][0]["projectAssetId"], foreign);
  EXPECT_EQ(use["items"][0]["added"], false);
  EXPECT_EQ(use["items"][1]["error"], "asset_missing: item or local content unavailable");
  EXPECT_FALSE(Call(*server, "get_asset", {{"assetId", foreign}}).value("isError", false));
  const std::string invalid = "invalid_input: purpose, target or assets";
  // The purpose "candidate" needs a target. Without one the input is invalid; with one, as in the
  // next call, the input passes and the tool then answers that this purpose is not available here.
  EXPECT_EQ(ErrorText(Call(*server, "use_assets",
                           {{"scope", "project"},
                            {"assetIds", {foreign}},
                            {"purpose", "candidate"},
                            {"operationId", "use-2"}})),
            invalid);
  EXPECT_EQ(ErrorText(Call(*server, "use_assets",
                           {{"scope", "project"},
                            {"assetIds", {foreign}},
                            {"purpose", "candidate"},
                            {"target", {{"documentId", "d"}, {"sectionId", "s"}}},
                            {"operationId", "use-2"}})),
            "not_available: use the generation workbench to select resource candidates");
  EXPECT_EQ(ErrorText(Call(*server, "use_assets",
                           {{"scope", "project"},
                            {"assetIds", json(std::vector<std::string>(21, foreign))},
                            {"purpose", "reference"},
                            {"operationId", "use-2"}})),
            invalid);
}

// A run replaced part-way: the library's first change ends it here.
TEST_P(AssetLibraryServerTest, ARunEndingPartWayStopsUseAndFailsTheRemainingImports) {
  // Both assets belong to another project, so using them here has to create links. The first link
  // changes the library's revision, and that is the event that ends the run.
  const std::string first = StoreImage("first.png", 8, 8, "other-db");
  const std::string second = StoreImage("second.png", 8, 8, "other-db");
  const std::string a = project_dir + "/work/a.txt";
  const std::string b = project_dir + "/work/b.txt";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  // Each call builds a new server whose run lasts as long as the library's revision is the one
  // read at that moment. The check after the first change therefore fails, without any timing
  // between threads.
  auto ending_server = [&] {
    assetlibrary::Options options = ServerOptions(kProject);
    // If the revision cannot be read, start becomes -1; the check further down also refuses when
    // its own reading fails.
    const int64_t start = library->Revision(Context::Background()).value_or(-1);
    options.authorize = [this, start](const Context& ctx) -> Error {
      Result<int64_t> now = library->Revision(ctx);
      return now.ok() && *now == start ? Error() : Error("Agent run is no longer active");
    };
    auto server = NewServer(std::move(options), "memory");
    EXPECT_TRUE(server.ok());
    return *server;
  };

  // With the revision at N when the server is built, the check at the start passes, linking the
  // first asset moves the revision past N, and the check before the second fails. The whole call
  // then ends with authorize's own text. The temporary server lives until the end of this
  // statement, long enough for the call.
  EXPECT_EQ(ErrorText(Call(*ending_server(), "use_assets",
                           {{"scope", "global"},
                            {"assetIds", {first, second}},
                            {"purpose", "reference"},
                            {"operationId", "use-1"}})),
            "Agent run is no longer active");
  // Built with the ordinary check on the run id, since the servers above refuse as soon as the
  // revision has moved. It shows what the stopped call left behind: the first link stays, and the
  // second was never made.
  auto fresh = Build(kProject);
  EXPECT_FALSE(Call(*fresh, "get_asset", {{"assetId", first}}).value("isError", false))
      << "the link made before the run ended is gone";
  EXPECT_EQ(ErrorText(Call(*fresh, "get_asset", {{"assetId", second}})),
            "asset_missing: item or local content unavailable");

  // Imports treat the same event differently from use_assets: the call succeeds, keeps the file
  // already applied and reports the rest as failed items, here with the general
  // catalog_unavailable text.
  json imported = Structured(Call(
      *ending_server(), "import_assets",
      {{"scope", "project"}, {"files", {{{"path", a}}, {{"path", b}}}}, {"operationId", "imp-1"}}));
  ASSERT_EQ(imported["items"].size(), 2u) << imported.dump();
  EXPECT_EQ(imported["status"], "partial");
  EXPECT_EQ(imported["items"][0]["status"], "applied");
  EXPECT_EQ(imported["items"][1]["error"], "catalog_unavailable: operation could not be completed");
}

TEST_P(AssetLibraryServerTest, ACursorOfAnEarlierRevisionAndATrashedProjectAreRefused) {
  // Two assets with a limit of 1 leave a second page, which is what makes the first answer carry a
  // cursor.
  StoreImage("one.png", 8, 8);
  StoreImage("two.png", 8, 8);
  auto server = Build(kProject);
  json page = Structured(Call(*server, "search_assets", {{"limit", 1}}));
  ASSERT_EQ(page["items"].size(), 1u);
  const std::string cursor = page.value("nextCursor", "");
  ASSERT_FALSE(cursor.empty());
  // The cursor holds as long as the library has not changed; this page has the second asset.
  EXPECT_EQ(Structured(Call(*server, "search_assets", {{"limit", 1}, {"cursor", cursor}}))["items"]
                .size(),
            1u);
  // A new asset moves the library to another revision. The cursor that worked a moment ago is now
  // refused with a conflict, and the agent has to start its search again.
  StoreImage("three.png", 8, 8);
  EXPECT_EQ(ErrorText(Call(*server, "search_assets", {{"limit", 1}, {"cursor", cursor}})),
            "catalog_conflict: refresh revisions and check destination name");

  // Building the server succeeds for such a project; the refusal comes when a tool resolves the
  // scope.
  auto gone = Build("gone");
  EXPECT_EQ(ErrorText(Call(*gone, "search_assets", json::object())),
            "asset_missing: item or local content unavailable");
  // A legacy project reads, but its imports are refused.
  auto legacy = Build("legacy");
  EXPECT_FALSE(Call(*legacy, "search_assets", json::object()).value("isError", false));
  // The file "x" is never created. The answer is still read_only and not an item's error, so the
  // project is judged before the files are looked at.
  EXPECT_EQ(ErrorText(Call(*legacy, "import_assets",
                           {{"scope", "project"},
                            {"files", {{{"path", project_dir + "/work/x"}}}},
                            {"operationId", "imp-1"}})),
            "read_only: this operation is unavailable");
}

TEST_P(AssetLibraryServerTest, AfterTheRunEndsEveryToolFails) {
  // Bound to "r1", the run that is active at this point.
  auto server = Build(kProject);
  {
    std::lock_guard lock(mu);
    // The block around this releases mu before the tools are called, because authorize takes the
    // same mutex.
    active = "r2";
  }
  // Each row becomes a JSON array of two elements: call[0] is the tool's name and call[1] its
  // arguments. The ids and paths name nothing real, yet the answer is the same for each row,
  // because the run is checked before anything is looked up.
  const json calls[] = {
      {"import_assets",
       {{"scope", "project"}, {"files", {{{"path", "/x"}}}}, {"operationId", "o"}}},
      {"search_assets", json::object()},
      {"browse_asset_library", json::object()},
      {"get_asset", {{"assetId", "a1"}}},
      {"preview_asset", {{"assetId", "a1"}}},
      {"use_assets",
       {{"scope", "project"},
        {"assetIds", {"a1"}},
        {"purpose", "reference"},
        {"operationId", "o"}}},
      {"create_asset_folder",
       {{"scope", "project"}, {"parentFolderId", ""}, {"name", "n"}, {"operationId", "o"}}},
      {"update_asset_folder",
       {{"scope", "project"}, {"folderId", "f"}, {"expectedRevision", 1}, {"operationId", "o"}}},
      {"update_assets", {{"scope", "project"}, {"items", json::array()}, {"operationId", "o"}}},
      {"move_assets",
       {{"scope", "project"},
        {"items", json::array()},
        {"destinationFolderId", ""},
        {"operationId", "o"}}},
  };
  // Ties the table to the server: a tool added without a row here fails the test, so the run check
  // cannot be left untested for it.
  ASSERT_EQ(server->Tools().size(), std::size(calls));
  for (const json& call : calls) {
    SCOPED_TRACE(call[0].get<std::string>());
    // At the start of a tool the failure has this fixed text, not the message of the authorize
    // function.
    EXPECT_EQ(ErrorText(Call(*server, call[0], call[1])),
              "run_unavailable: active Agent run required");
  }
}

// The official SDK client through the bridge check and the route factory; the web
// target's server lacks the local tools.
TEST_P(AssetLibraryServerTest, TheEndpointServesTheSDKClientForTheSessionsActiveRun) {
  const std::string image = StoreImage("seen.png", 32, 32);
  const std::string note = project_dir + "/work/note.txt";
  std::ofstream(note) << "hello";
  // The routes build their servers from deps, so the run is looked up through deps.active_run here
  // and not through ServerOptions.
  const http::mcproutes::MCP group = http::mcproutes::MCP::New(kToken, nullptr, nullptr, nullptr)
                                         .WithAssetLibrary(AssetLibraryFactory(deps));
  httpserver::testing::TestServer http(
      [group](httpserver::Request& req, httpserver::ResponseWriter& w) {
        // Stands for a signed-in web account: the header puts an account into the request's
        // context before the handler runs, and the tool list at the end of this test is shorter
        // for it.
        if (req.Header().Get("X-Test-Account") == "1") {
          req.SetContext(domain::WithAccount(req.Context(), "acct-1"));
        }
        group.HandleInternalAssetLibraryMCP(req, w);
      });

  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The streamable HTTP transport of MCP asks a client to accept both plain JSON and an event
  // stream.
  const httplib::Headers accept = {{"Accept", "application/json, text/event-stream"}};
  httplib::Client client("127.0.0.1", http.port());
  struct Case {
    std::string name;
    std::string query;
    httplib::Headers headers;
    int status;
  };
  const httplib::Headers bearer = {{"Accept", "application/json, text/event-stream"},
                                   {"Authorization", "Bearer " + kToken}};
  // The query of the first row is complete, so its 401 can only come from the missing token. The
  // other rows carry the token and vary the query. In the last one, a run id that is not the
  // active one still gets 200: the parameter has to be present, but the session's active run is
  // what is served.
  const Case cases[] = {
      {"no token", "?projectId=active-db&sessionId=s1&runId=r1", accept, 401},
      {"no run id", "?projectId=active-db&sessionId=s1", bearer, 400},
      {"no session", "?projectId=active-db&runId=r1", bearer, 400},
      {"bad project", "?projectId=a.b&sessionId=s1&runId=r1", bearer, 400},
      {"other project", "?projectId=other-db&sessionId=s1&runId=r1", bearer, 400},
      {"any run id of the active session", "?projectId=active-db&sessionId=s1&runId=old", bearer,
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result res = client.Post("/mcp" + c.query, c.headers, ping, "application/json");
    // Without a response there is nothing to dereference, so a failed connection has to end the
    // test here.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 401) {
      EXPECT_EQ(json::parse(res->body)["message"], "unauthorized asset library mcp request");
    }
  }

  // Runs the SDK client script as a child process. The calls go in through one file and the report
  // comes back through another, both in a directory that lives as long as this function. Failures
  // come back as an object with an "error" member, so callers check for that first.
  auto run_client = [&](const std::string& query, const json& calls) {
    testsupport::TempDir dir;
    const std::string out = dir.path() + "/out.json";
    const std::string calls_file = dir.path() + "/calls.json";
    std::ofstream(calls_file) << calls.dump();
    Result<std::unique_ptr<Subprocess>> child = Subprocess::Start(
        Context::Background(), {.path = std::string(PLUVO_ASSETLIBRARY_TESTDATA) + "/sdk_calls.cjs",
                                .args = {"--npm", PLUVO_NPM_DIR, "--url", http.url("/mcp" + query),
                                         "--token", kToken, "--calls", calls_file, "--out", out},
                                .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
    if (!child.ok()) return json{{"error", child.error().Message()}};
    // Reads until the child's output ends or fails, and drops the lines. This keeps the child from
    // blocking on a full pipe and waits for it before the report file is read.
    while (true) {
      Result<std::optional<std::string>> line = (*child)->ReadLine(1 << 20);
      if (!line.ok() || !line->has_value()) break;
    }
    (*child)->Close();
    // Parsing without exceptions gives a discarded value for an empty or broken file, which the
    // next line turns into an error report.
    json report = json::parse(Slurp(out), nullptr, false);
    return report.is_discarded() ? json{{"error", "no report"}} : report;
  };
  {
    std::lock_guard lock(mu);
    active_project = kProject;
  }
  // One read, one answer with a picture and one write, in this order. The search comes before the
  // import, so its first item can only be the stored image and not the imported note.
  json report = run_client(
      "?projectId=active-db&sessionId=s1&runId=r1",
      json::array(
          {{{"name", "search_assets"}, {"arguments", json::object()}},
           {{"name", "preview_asset"}, {"arguments", {{"assetId", image}}}},
           {{"name", "import_assets"},
            {"arguments",
             {{"scope", "project"}, {"files", {{{"path", note}}}}, {"operationId", "i1"}}}}}));
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["server"]["name"], "quorvel_pluvo_asset_library");
  EXPECT_EQ(report["instructions"].get<std::string>().rfind("Quorvel Pluvo 素材库 MCP：", 0), 0u);
  std::vector<std::string> names;
  for (const json& tool : report["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["annotations"]["openWorldHint"], false);
    EXPECT_EQ(tool["annotations"]["destructiveHint"], false);
  }
  // The order is part of the check, and the two lines after it rely on it: tools[1] is
  // search_assets and tools[0] is import_assets.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "import_assets", "search_assets", "browse_asset_library", "get_asset",
                       "preview_asset", "use_assets", "create_asset_folder", "update_asset_folder",
                       "update_assets", "move_assets"}));
  EXPECT_EQ(report["tools"][1]["annotations"]["readOnlyHint"], true);
  // A writing tool leaves the hint out; it does not send false.
  EXPECT_FALSE(report["tools"][0]["annotations"].contains("readOnlyHint"));
  ASSERT_EQ(report["results"].size(), 3u);
  EXPECT_EQ(report["results"][0]["structuredContent"]["items"][0]["assetId"], image);
  EXPECT_EQ(report["results"][1]["content"][1]["type"], "image");
  EXPECT_EQ(report["results"][2]["structuredContent"]["status"], "completed")
      << report["results"][2].dump();

  // A global session: no use_assets. The web target: neither import nor use.
  {
    std::lock_guard lock(mu);
    // An empty project makes deps.active_run answer for the query below, which names no project.
    active_project = "";
  }
  json global = run_client("?sessionId=s1&runId=r1", json::array());
  ASSERT_FALSE(global.contains("error")) << global.dump();
  // Ten tools less use_assets, which needs a project to link to. No calls are passed, since the
  // list is all that is wanted.
  EXPECT_EQ(global["tools"].size(), 9u);
  httplib::Headers web = bearer;
  web.emplace("X-Test-Account", "1");
  httplib::Result listed = client.Post(
      "/mcp?sessionId=s1&runId=r1", web,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})", "application/json");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  // The answer may be plain JSON or an event stream. For "event: message" followed by "data:
  // {...}", the cut starts 6 characters after the start of "data: ", at the brace; the line breaks
  // left at the end do not disturb the parser.
  std::string body = listed->body;
  if (body.rfind("event:", 0) == 0 || body.find("data: ") != std::string::npos) {
    body = body.substr(body.find("data: ") + 6);
  }
  json tools = json::parse(body, nullptr, false);
  ASSERT_FALSE(tools.is_discarded()) << listed->body;
  std::vector<std::string> web_names;
  for (const json& tool : tools["result"]["tools"]) web_names.push_back(tool["name"]);
  EXPECT_EQ(std::count(web_names.begin(), web_names.end(), "import_assets"), 0);
  EXPECT_EQ(std::count(web_names.begin(), web_names.end(), "use_assets"), 0);
  // Ten tools less import_assets and use_assets. The count shows that nothing else is missing or
  // added.
  EXPECT_EQ(web_names.size(), 8u);
}

TEST_P(AssetLibraryServerTest, ImportDirectoriesAreTheSessionsOwnRelativeToTheirBase) {
  using service::assetcatalog::LocalImportSource;
  Result<LocalImportSource> project =
      AssetImportSource(Context::Background(), deps, kProject, kSession);
  PLUVO_ASSERT_OK(project);
  EXPECT_EQ(project->base_dir, project_dir);
  // The paths are relative to base_dir and spelled out in full here, so that a change in the
  // session directory's layout shows up.
  EXPECT_EQ(project->directories,
            (std::vector<std::string>{"work", ".quorvel-pluvo/agent-sessions/s1/tmp"}));
  // 200 MiB, the same bound that the import test meets with exact.bin and over.bin.
  EXPECT_EQ(project->max_bytes, 209'715'200);
  Result<LocalImportSource> global = AssetImportSource(Context::Background(), deps, "", kSession);
  PLUVO_ASSERT_OK(global);
  // Without a project the base is the workspace root, and the directories are checked by their
  // properties and not by their full text.
  EXPECT_EQ(global->base_dir, root_);
  ASSERT_EQ(global->directories.size(), 2u);
  for (const std::string& d : global->directories) {
    // A local path is relative and does not climb out of its base, so joining it to base_dir stays
    // below that base.
    EXPECT_TRUE(filepath::IsLocal(d)) << d;
    // The session's id in the path keeps one session from importing another session's files.
    EXPECT_NE(d.find("s1"), std::string::npos) << d;
  }
  // A session id of nothing but a space is refused like bad input; ToolErrorText turns this error
  // into an invalid_input text.
  Result<LocalImportSource> blank = AssetImportSource(Context::Background(), deps, kProject, " ");
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(Is(blank.error(), domain::ErrInvalidCatalogData));
}

TEST(AssetLibraryOperationIDs, AreScopedToSessionProjectScopeAndKind) {
  // Folds the result into one string, with a failure as "error: " and its message, so that ids and
  // refusals can be compared in the same way.
  auto id = [](std::string_view session, std::string_view project, std::string_view scope,
               std::string_view kind, std::string_view op) {
    Result<std::string> out = DeriveOperationID(session, project, scope, kind, op);
    return out.ok() ? *out : "error: " + out.error().Message();
  };
  const std::string base = id("s1", "p1", "project", "use", "op-1");
  EXPECT_EQ(base.rfind("mcp-asset-", 0), 0u);
  // Ten characters of "mcp-asset-" and the 64 hexadecimal digits of a SHA-256.
  EXPECT_EQ(base.size(), 10u + 64u);
  // The same parts give the same id, which is what lets a repeated call be recognised as the same
  // write.
  EXPECT_EQ(base, id("s1", "p1", "project", "use", "op-1"));
  // Each of these differs from base in exactly one part: session, project, scope or kind. An agent
  // may therefore use "op-1" again for another kind of write without meeting the first. The empty
  // project is what a global server passes.
  for (const std::string& other :
       {id("s2", "p1", "project", "use", "op-1"), id("s1", "", "project", "use", "op-1"),
        id("s1", "p1", "global", "use", "op-1"), id("s1", "p1", "project", "import", "op-1")}) {
    EXPECT_NE(other, base);
  }
  const std::string invalid = "error: invalid_input: valid operationId and session required";
  // A trailing dot, a blank session and an empty operation id share one refusal, given before any
  // id is derived.
  EXPECT_EQ(id("s1", "p1", "project", "use", "op."), invalid);
  EXPECT_EQ(id(" ", "p1", "project", "use", "op-1"), invalid);
  EXPECT_EQ(id("s1", "p1", "project", "use", ""), invalid);
}

TEST(AssetLibraryToolErrors, EachFailureGetsItsOneText) {
  // Errors wrapped with %w have to be recognised by what they wrap, as in the first row. The last
  // row is a failure that matches no known kind: it gets the general text, and nothing of its
  // message, such as the path, reaches the agent.
  const std::pair<Error, std::string> cases[] = {
      {Errorf("x: %w", domain::ErrAssetLibraryReadOnly),
       "read_only: this operation is unavailable"},
      {domain::ErrLegacyProjectReadOnly, "read_only: this operation is unavailable"},
      {domain::ErrCatalogMetadataBusy, "catalog_busy: retry later"},
      {Errorf("page: %w", domain::ErrCatalogConflict),
       "catalog_conflict: refresh revisions and check destination name"},
      {ErrCanceled(), "cancelled"},
      {ErrDeadlineExceeded(), "timeout: retry the original request with the same operationId"},
      {domain::ErrCatalogRecordNotFound, "asset_missing: item or local content unavailable"},
      {domain::ErrInvalidCatalogData,
       "invalid_input: check scope, IDs, names, revisions and destination"},
      {service::assetcatalog::ErrCloudAssetNeedsLocalLease,
       "local_content_required: linked asset cannot be downloaded by this tool"},
      {Error("disk on fire at /secret/path"),
       "catalog_unavailable: operation could not be completed"},
  };
  for (const auto& [err, text] : cases) {
    SCOPED_TRACE(err.Message());
    EXPECT_EQ(ToolErrorText(err), text);
  }
}

// Each TEST_P above runs once, on SQLite. Without an instantiation they would not run at all; the
// two plain TESTs do not depend on it.
INSTANTIATE_TEST_SUITE_P(Engines, AssetLibraryServerTest, ::testing::Values(TestEngine::kSQLite),
                         repository::projects::testing::EngineName);

}  // namespace
}  // namespace pluvo::mcpservers::assetlibrary
