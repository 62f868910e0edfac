#include "services/server/internal/service/plugintoolhost/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/plugintoolhost/host_errors.h"
#include "services/server/internal/service/plugintoolhost/host_test_support.h"

namespace pluvo::service::plugintoolhost {
namespace {

namespace fs = std::filesystem;
using modelplugins::pluginapi::StreamingToolHost;
using modelplugins::pluginapi::ToolCallHost;
using modelplugins::pluginapi::ToolEventFunc;
using modelplugins::pluginapi::ToolHost;
using testing_support::ErrorText;
using testing_support::HostCall;
using testing_support::ScopedTmpdir;

// Records what reaches the application's asset host.
class RecordingAssetHost : public AssetHost {
 public:
  // Adds one row per import, with the arguments in parameter order: the import test reads column 1
  // as the call's temporary directory and column 2 as the source path.
  Result<std::string> Import(const Context&, std::string_view project_id,
                             std::string_view call_temp_dir, std::string_view source_path,
                             std::string_view source_identity, std::string_view filename,
                             std::string_view operation_id, int64_t max_bytes) override {
    imports.push_back({std::string(project_id), std::string(call_temp_dir),
                       std::string(source_path), std::string(source_identity),
                       std::string(filename), std::string(operation_id),
                       std::to_string(max_bytes)});
    // The import test expects this fixed id in the reply.
    return std::string("asset-7");
  }
  Error Stage(const Context&, std::string_view project_id, std::string_view scope,
              std::string_view asset_id, std::string_view kind, std::string_view target_path,
              int64_t max_bytes) override {
    // Recorded before stage_error is returned, so a refused stage leaves a row too. Column 0 is
    // the project and column 4 the target path.
    stages.push_back({std::string(project_id), std::string(scope), std::string(asset_id),
                      std::string(kind), std::string(target_path), std::to_string(max_bytes)});
    return stage_error;
  }

  std::vector<std::vector<std::string>> imports;
  std::vector<std::vector<std::string>> stages;
  // Default-constructed, this means success; a test sets it to make later stages fail.
  Error stage_error;
};

// A runtime host that echoes the method, streaming one event when it can.
class EchoRuntimeHost : public ToolHost, public StreamingToolHost {
 public:
  Result<json::Raw> Call(const Context&, std::string_view method, const json::Raw&) override {
    return json::Raw("{\"plain\":\"" + std::string(method) + "\"}");
  }
  Result<json::Raw> CallWithEvents(const Context&, std::string_view method, const json::Raw&,
                                   const ToolEventFunc& emit) override {
    // An error from the receiver ends the call here and becomes its result, so the "streamed"
    // reply also proves the event was accepted.
    PLUVO_TRY(emit(json::Raw(R"({"stream":"stdout","data":"x"})")));
    return json::Raw("{\"streamed\":\"" + std::string(method) + "\"}");
  }
};

// Leaves out StreamingToolHost on purpose, so that a call asking for events has to fall back to
// the plain method.
class PlainRuntimeHost : public ToolHost {
 public:
  Result<json::Raw> Call(const Context&, std::string_view method, const json::Raw&) override {
    return json::Raw("{\"plain\":\"" + std::string(method) + "\"}");
  }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Session>> opened = Session::Open(work_.path(), SystemMediaTools());
    PLUVO_ASSERT_OK(opened);
    session_ = *opened;
    session_->SetApplicationContext("", "", "/ws/.quorvel-pluvo", "/ws/agent", {"/home/u/skills"},
                                    "project-1", assets_);
  }
  // Also runs after the test that closes the session itself, so a second Close must succeed too.
  void TearDown() override { PLUVO_EXPECT_OK(session_->Close()); }

  // Reports a failed begin but cannot stop the test, because gtest's ASSERT macros need a void
  // function; the empty ToolCallHost it then returns has no host to dereference.
  ToolCallHost Begin() {
    Result<ToolCallHost> call = session_->BeginToolCall(Context(), "vendor.tools");
    EXPECT_TRUE(call.ok()) << call.error().Message();
    return call.ok() ? *call : ToolCallHost{};
  }

  ScopedTmpdir tmp_;
  testsupport::TempDir work_{"plugintoolhost-work"};
  std::shared_ptr<RecordingAssetHost> assets_ = std::make_shared<RecordingAssetHost>();
  std::shared_ptr<Session> session_;
};

TEST_F(SessionTest, ContextAnswersWithoutReadingTheRequest) {
  ToolCallHost call = Begin();
  // An empty text, text that is not JSON and an object with an unknown field must all get the same
  // answer.
  for (std::string request : {"", "not json", "{\"x\":1}"}) {
    SCOPED_TRACE(request);
    Result<json::Raw> reply = HostCall(*call.host, "workspace-files@1/context", request);
    PLUVO_ASSERT_OK(reply);
    auto doc = nlohmann::json::parse(reply->text());
    EXPECT_EQ(doc["workspace"], work_.path());
    const std::string temp = doc["temporary"];
    EXPECT_THAT(temp, ::testing::StartsWith(tmp_.path() + "/quorvel-plugin-call-"));
    EXPECT_TRUE(fs::is_directory(temp));
    // The mask drops the set-id and sticky bits, leaving 0700: only the owner may list or enter
    // the directory.
    EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(doc["stateDirectory"], "/ws/.quorvel-pluvo");
    EXPECT_EQ(doc["agentHome"], "/ws/agent");
    EXPECT_EQ(doc["skillRoots"], nlohmann::json::array({"/home/u/skills"}));
  }
  call.release();
}

TEST_F(SessionTest, CleanupRunsOnceAndEndsTheCall) {
  ToolCallHost call = Begin();
  Result<json::Raw> context = HostCall(*call.host, "workspace-files@1/context", "");
  PLUVO_ASSERT_OK(context);
  const std::string temp = nlohmann::json::parse(context->text())["temporary"];
  // A file two levels down makes the cleanup remove a whole tree; removing just an empty directory
  // would fail here.
  testing_support::WriteTestFile(temp + "/exports/a/b.txt", "left behind");

  call.release();
  call.release();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_THAT(tmp_.Leftovers(), ::testing::IsEmpty());
  // The last id names no known method. It still gets the ended error, which shows that the check
  // for an ended call comes before the method is looked up.
  for (const char* method : {"workspace-files@1/context", "media-tools@1/ffprobe", "x@1/y"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(ErrorText(HostCall(*call.host, method, "{}")), "plugin invocation has ended");
  }
}

TEST_F(SessionTest, UnknownMethodsAndEndedContexts) {
  ToolCallHost call = Begin();
  // The version is part of the id, so "@2" is refused although "@1" of the same method works.
  EXPECT_EQ(ErrorText(HostCall(*call.host, "workspace-files@2/context", "{}")),
            "unsupported tool host operation");
  EXPECT_EQ(ErrorText(HostCall(*session_, "workspace-files@1/context", "{}")),
            "unsupported tool host operation");
  // The fixture passes no runtime factory. The method group is still recognised, hence an error of
  // its own and not the one for unknown operations.
  EXPECT_EQ(ErrorText(HostCall(*call.host, "runtime-resources@1/lock", "{}")),
            "runtime resource host unavailable");
  // Only the context handed to this one request is cancelled; the call itself was begun with a
  // live one. The error must still match ErrCanceled through Is, so callers can tell a
  // cancellation from a refusal.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  Result<json::Raw> refused = HostCall(*call.host, "workspace-files@1/context", "", ended);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrCanceled()));

  // Closing the session before a call's cleanup leaves nothing to answer from.
  PLUVO_ASSERT_OK(session_->Close());
  EXPECT_EQ(ErrorText(HostCall(*call.host, "workspace-files@1/context", "")),
            "plugin invocation has ended");
  EXPECT_EQ(ErrorText(HostCall(*session_, "media-tools@1/ffprobe", R"({"input":"a"})")),
            "plugin invocation has ended");
  // The cleanup has to work after the session's handle is closed as well.
  call.release();
}

TEST_F(SessionTest, ResolvedExecutablesStayLeasedUntilCleanupLastFirst) {
  std::vector<std::string> events;
  // Stands in for the media resolver and logs each lease. The release callback owns a copy of the
  // name, since it runs long after the string_view parameter is gone.
  auto media = [&](const Context& ctx, std::string_view name) -> Result<MediaTool> {
    events.push_back("acquire " + std::string(name));
    return MediaTool{
        .ctx = ctx,
        .path = "/opt/tools/" + std::string(name),
        .release = [&events, n = std::string(name)] { events.push_back("release " + n); }};
  };
  Result<std::shared_ptr<Session>> session = Session::Open(work_.path(), media);
  PLUVO_ASSERT_OK(session);
  Result<ToolCallHost> call = (*session)->BeginToolCall(Context(), "p");
  PLUVO_ASSERT_OK(call);
  // ErrorText puts "ok: " before the reply of a successful call, so one comparison covers both the
  // outcome and the exact JSON.
  EXPECT_EQ(ErrorText(HostCall(*call->host, "media-tools@1/resolve", R"({"id":"ffmpeg"})")),
            "ok: {\"path\":\"/opt/tools/ffmpeg\"}");
  PLUVO_ASSERT_OK(HostCall(*call->host, "media-tools@1/resolve", R"({"id":"ffprobe"})"));
  EXPECT_EQ(ErrorText(HostCall(*call->host, "media-tools@1/resolve", R"({"id":"sh"})")),
            "unknown media executable");
  // There is no "acquire sh": the name was refused before the resolver was asked.
  EXPECT_THAT(events, ::testing::ElementsAre("acquire ffmpeg", "acquire ffprobe"));
  call->release();
  // Releases run in reverse order of acquiring: ffprobe was leased second and goes first.
  EXPECT_THAT(events, ::testing::ElementsAre("acquire ffmpeg", "acquire ffprobe", "release ffprobe",
                                             "release ffmpeg"));

  // A null resolver is allowed and shows up only when a media method is used. Nothing wrote a.mp4
  // to the work directory, and ffprobe reports that input before it gets to the missing tool.
  Result<std::shared_ptr<Session>> without = Session::Open(work_.path(), nullptr);
  PLUVO_ASSERT_OK(without);
  Result<ToolCallHost> bare = (*without)->BeginToolCall(Context(), "p");
  PLUVO_ASSERT_OK(bare);
  EXPECT_EQ(ErrorText(HostCall(*bare->host, "media-tools@1/resolve", R"({"id":"ffmpeg"})")),
            "unknown media executable");
  EXPECT_EQ(ErrorText(HostCall(*bare->host, "media-tools@1/ffprobe", R"({"input":"a.mp4"})")),
            "media input unavailable");
  bare->release();
}

TEST_F(SessionTest, PlatformMediaToolsAreTheSystemPrograms) {
  ToolCallHost call = Begin();
  EXPECT_EQ(ErrorText(HostCall(*call.host, "media-tools@1/resolve", R"({"id":"ffprobe"})")),
            "ok: {\"path\":\"/usr/bin/ffprobe\"}");
  call.release();
  const MediaResolver system = SystemMediaTools();
  // Asked directly, the resolver refuses with its own text, "unknown media command". Through a
  // call the same name gives "unknown media executable", as the method checks it first.
  Result<MediaTool> other = system(Context(), "sh");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "unknown media command");
  EXPECT_FALSE(SystemMediaTools("/nonexistent")(Context(), "ffmpeg").ok());
  // Null passes through both adapters as null and is not wrapped in a callable, so a session can
  // still see that nothing was supplied.
  EXPECT_EQ(MediaResolverOf(nullptr), nullptr);
  EXPECT_EQ(RuntimeFactoryOf(nullptr), nullptr);
}

TEST_F(SessionTest, RuntimeCallsGoToTheCallsRuntimeHost) {
  std::vector<std::string> seen;
  int released = 0;
  // Copies its arguments into seen, because the views need not outlive the factory call, and picks
  // the kind of host by plug-in id.
  auto factory = [&](const Context&, std::string_view plugin_id, std::string_view work_dir,
                     std::string_view temp) -> Result<ToolCallHost> {
    seen = {std::string(plugin_id), std::string(work_dir), std::string(temp)};
    std::shared_ptr<ToolHost> host;
    if (plugin_id == "streaming") {
      host = std::make_shared<EchoRuntimeHost>();
    } else {
      host = std::make_shared<PlainRuntimeHost>();
    }
    return ToolCallHost{.host = host, .release = [&released] { ++released; }};
  };
  // Passed second at first, where it must never run, and later alone, where its error has to
  // surface.
  auto failing = [](const Context&, std::string_view, std::string_view,
                    std::string_view) -> Result<ToolCallHost> { return Error("Runtime 未装配"); };
  Result<std::shared_ptr<Session>> session =
      Session::Open(work_.path(), SystemMediaTools(), {factory, failing});
  PLUVO_ASSERT_OK(session);

  Result<ToolCallHost> streaming = (*session)->BeginToolCall(Context(), "streaming");
  PLUVO_ASSERT_OK(streaming);
  EXPECT_EQ(seen[0], "streaming");
  EXPECT_EQ(seen[1], work_.path());
  // The factory is given the call's own temporary directory, so that directory has to exist before
  // the runtime host is made.
  EXPECT_THAT(seen[2], ::testing::StartsWith(tmp_.path()));
  // The call's host offers the streaming interface whichever runtime host stands behind it; the
  // plain case below relies on the same cast.
  auto* events_host = dynamic_cast<StreamingToolHost*>(streaming->host.get());
  ASSERT_NE(events_host, nullptr);
  std::vector<std::string> events;
  Result<json::Raw> streamed = events_host->CallWithEvents(
      Context(), "runtime-resources@1/action", json::Raw("{}"), [&](const json::Raw& e) {
        // The returned Error() means success and lets the host go on.
        events.push_back(e.text());
        return Error();
      });
  EXPECT_EQ(ErrorText(streamed), "ok: {\"streamed\":\"runtime-resources@1/action\"}");
  EXPECT_THAT(events, ::testing::SizeIs(1));
  // The same runtime host answers through its plain method when no events are asked for.
  EXPECT_EQ(ErrorText(HostCall(*streaming->host, "runtime-resources@1/lock", "{}")),
            "ok: {\"plain\":\"runtime-resources@1/lock\"}");
  streaming->release();
  streaming->release();
  // The runtime host's own release runs once, even though the call's cleanup was invoked twice.
  EXPECT_EQ(released, 1);

  // Events asked of a host that cannot stream: a plain call.
  Result<ToolCallHost> plain = (*session)->BeginToolCall(Context(), "plain");
  PLUVO_ASSERT_OK(plain);
  auto* plain_host = dynamic_cast<StreamingToolHost*>(plain->host.get());
  // The receiver would fail the call if it were ever used, so a successful answer proves that no
  // event was sent.
  Result<json::Raw> answered =
      plain_host->CallWithEvents(Context(), "runtime-resources@1/action", json::Raw("{}"),
                                 [](const json::Raw&) { return Error("no events expected"); });
  EXPECT_EQ(ErrorText(answered), "ok: {\"plain\":\"runtime-resources@1/action\"}");
  plain->release();

  // Only the first factory counts; a failing one leaves no temporary directory.
  Result<std::shared_ptr<Session>> refusing = Session::Open(work_.path(), nullptr, {failing});
  PLUVO_ASSERT_OK(refusing);
  // Begin returns the factory's error without added text, and the temporary directory made for the
  // call is removed although no cleanup is handed out.
  Result<ToolCallHost> refused = (*refusing)->BeginToolCall(Context(), "p");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Runtime 未装配");
  EXPECT_THAT(tmp_.Leftovers(), ::testing::IsEmpty());
}

// Each refused case breaks one rule, and the error text tells which check caught it. Requests that
// pass must reach the asset host with a target path chosen by the session.
TEST_F(SessionTest, AssetStagingChecksTheRequestShape) {
  ToolCallHost call = Begin();
  struct Case {
    std::string request;
    std::string error;  // empty: passed to the asset host
  };
  // The longest id accepted; a refused case below adds one more character to make 129.
  const std::string id(128, 'a');
  // Limits are tested from both sides: maxBytes passes at 1 and at 21474836480 (20 GiB) and fails
  // at 0 and one byte above the top. The scope may be left out, yet any value other than the ones
  // listed is an error. The last case shows that an unknown field is refused and not ignored.
  const Case cases[] = {
      {R"({"id":"a1","kind":"image","maxBytes":21474836480})", ""},
      {R"({"scope":"global","id":")" + id + R"(","kind":"audio","maxBytes":1})", ""},
      {R"({"scope":"project","id":"a1","kind":"video","maxBytes":5})", ""},
      {R"({"id":"a1","kind":"image","maxBytes":21474836481})", "invalid asset request"},
      {R"({"id":"a1","kind":"image","maxBytes":0})", "invalid asset request"},
      {R"({"id":"a1","kind":"image","maxBytes":-1})", "invalid asset request"},
      {R"({"id":"","kind":"image","maxBytes":1})", "invalid asset request"},
      {R"({"id":")" + id + R"(a","kind":"image","maxBytes":1})", "invalid asset request"},
      {R"({"scope":"team","id":"a1","kind":"image","maxBytes":1})", "invalid asset scope"},
      {R"({"id":"a1","kind":"document","maxBytes":1})", "invalid asset kind"},
      {R"({"id":"a1","kind":"image","maxBytes":1,"path":"/x"})", "invalid host request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Comparing the count before and after shows that a refused request never reached the asset
    // host.
    const size_t before = assets_->stages.size();
    Result<json::Raw> reply = HostCall(*call.host, "asset-library@1/stage", c.request);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(reply), c.error);
      EXPECT_EQ(assets_->stages.size(), before);
      continue;
    }
    PLUVO_ASSERT_OK(reply);
    ASSERT_EQ(assets_->stages.size(), before + 1);
    const std::string target = nlohmann::json::parse(reply->text())["path"];
    // The tool gets exactly the path the asset host was told to fill. The recording host writes
    // nothing, so only the path's shape can be checked: a file called "input" in a directory whose
    // name starts with "asset-".
    EXPECT_EQ(assets_->stages.back()[4], target);
    EXPECT_EQ(fs::path(target).filename(), "input");
    EXPECT_THAT(fs::path(target).parent_path().filename().string(),
                ::testing::StartsWith("asset-"));
    EXPECT_EQ(assets_->stages.back()[0], "project-1");
  }
  // The host's own refusal passes through unchanged.
  assets_->stage_error = Error("asset must be a ready local file of the requested kind");
  EXPECT_EQ(ErrorText(HostCall(*call.host, "asset-library@1/stage",
                               R"({"id":"a1","kind":"image","maxBytes":1})")),
            "asset must be a ready local file of the requested kind");
  call.release();
}

// The path must stay below the call's exports directory once cleaned, and the other fields have
// checks of their own. The test creates none of these files, so an accepted case also shows that
// import leaves finding the file to the asset host.
TEST_F(SessionTest, AssetImportTakesOnlyFilesOfTheCallsExports) {
  ToolCallHost call = Begin();
  // The defaults form a valid request, so each case changes only the field it is about.
  auto request = [](std::string path, std::string identity = "/src/a.png",
                    std::string filename = "a.png", std::string op = "op-1", int64_t max = 1024) {
    return nlohmann::json{{"path", path},
                          {"sourceIdentity", identity},
                          {"filename", filename},
                          {"operationId", op},
                          {"maxBytes", max}}
        .dump();
  };
  struct Case {
    std::string request;
    std::string error;
  };
  // The path cases are judged after cleaning: "exports/../a.png" becomes "a.png", still in the
  // temporary directory but outside exports, and the exports directory itself is no file in it.
  // The length cases sit just past a limit: an identity of 4097 characters and an operation id of
  // 257. A filename has to be a bare name, so both kinds of slash, the empty string and ".." are
  // refused.
  const Case cases[] = {
      {request("exports/a.png"), ""},
      {request("exports/x/y/a.png"), ""},
      {request("exports"), "asset import must use this invocation's exports directory"},
      {request("exports/../../etc/passwd"),
       "asset import must use this invocation's exports directory"},
      {request("exports/../a.png"), "asset import must use this invocation's exports directory"},
      {request("/tmp/exports/a.png"), "asset import must use this invocation's exports directory"},
      {request("exports/a.png", "src/a.png"), "invalid asset import"},
      {request("exports/a.png", ""), "invalid asset import"},
      {request("exports/a.png", "/" + std::string(4096, 'a')), "invalid asset import"},
      {request("exports/a.png", "/src/a.png", "a.png", ""), "invalid asset import"},
      {request("exports/a.png", "/src/a.png", "a.png", std::string(257, 'o')),
       "invalid asset import"},
      {request("exports/a.png", "/src/a.png", "a.png", "op\n1"), "invalid asset import"},
      {request("exports/a.png", "/src/a.png", "a.png", "op", 0), "invalid asset import"},
      {request("exports/a.png", "/src/a.png", "a.png", "op", 21474836481), "invalid asset import"},
      {request("exports/a.png", "/src/a.png", "dir/a.png"), "invalid asset filename"},
      {request("exports/a.png", "/src/a.png", "a\\b.png"), "invalid asset filename"},
      {request("exports/a.png", "/src/a.png", ""), "invalid asset filename"},
      {request("exports/a.png", "/src/a.png", ".."), "invalid asset filename"},
  };
  // Asking the call for its temporary directory gives the loop an independent value to compare
  // with what the asset host receives.
  Result<json::Raw> context = HostCall(*call.host, "workspace-files@1/context", "");
  PLUVO_ASSERT_OK(context);
  const std::string temp = nlohmann::json::parse(context->text())["temporary"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t before = assets_->imports.size();
    Result<json::Raw> reply = HostCall(*call.host, "asset-library@1/import", c.request);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(reply), c.error);
      EXPECT_EQ(assets_->imports.size(), before);
      continue;
    }
    EXPECT_EQ(ErrorText(reply), "ok: {\"id\":\"asset-7\"}");
    ASSERT_EQ(assets_->imports.size(), before + 1);
    EXPECT_EQ(assets_->imports.back()[1], temp);
    // The request named a relative path; the asset host gets it joined to the temporary directory,
    // for example temp + "/exports/x/y/a.png".
    EXPECT_THAT(assets_->imports.back()[2], ::testing::StartsWith(temp + "/exports/"));
  }

  // Without an asset host neither method looks at the request.
  Result<std::shared_ptr<Session>> bare = Session::Open(work_.path(), nullptr);
  PLUVO_ASSERT_OK(bare);
  Result<ToolCallHost> bare_call = (*bare)->BeginToolCall(Context(), "p");
  PLUVO_ASSERT_OK(bare_call);
  // The empty request would not parse as JSON, so this error shows that the host is checked first.
  for (const char* method : {"asset-library@1/stage", "asset-library@1/import"}) {
    EXPECT_EQ(ErrorText(HostCall(*bare_call->host, method, "")), "asset host unavailable");
  }
  bare_call->release();
  call.release();
}

TEST_F(SessionTest, StagingReadsOnlyTheWorkDirectoryAndAllowedFiles) {
  testsupport::TempDir outside("plugintoolhost-outside");
  testing_support::WriteTestFile(outside.Join("allowed.WAV"), "allowed");
  testing_support::WriteTestFile(outside.Join("secret.txt"), "secret");
  testing_support::WriteTestFile(work_.Join("media/clip.mp4"), "clip");
  // The link lies in the work directory but leads out of it. A check on the path's text alone
  // would accept it, so the refusal has to come from how the file is opened.
  fs::create_symlink(outside.Join("secret.txt"), work_.Join("media/link.mp4"));
  // Comes before the call begins, as allowed paths must. The "/./" tests cleaning: the request
  // below names the file without it and must still match.
  session_->AllowReadPaths({outside.path() + "/./allowed.WAV", "relative/ignored.wav", ""});

  ToolCallHost call = Begin();
  struct Case {
    std::string input;
    std::string content;  // empty: refused with the error
    std::string error;
  };
  // Covers the ways to name a file: relative to the work directory, absolute within it, and
  // absolute outside it. The "../" case spells out the neighbouring directory by name and is
  // refused like the link. A directory within reach gets a different error, because it was found
  // but is no regular file.
  const Case cases[] = {
      {"media/clip.mp4", "clip", ""},
      {work_.Join("media/clip.mp4"), "clip", ""},
      {outside.Join("allowed.WAV"), "allowed", ""},
      {outside.Join("secret.txt"), "", "media input unavailable"},
      {"media/link.mp4", "", "media input unavailable"},
      {"../" + fs::path(outside.path()).filename().string() + "/secret.txt", "",
       "media input unavailable"},
      {"relative/ignored.wav", "", "media input unavailable"},
      {"media", "", "media input is not a supported local file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<json::Raw> reply =
        HostCall(*call.host, "workspace-files@1/stage", nlohmann::json{{"input", c.input}}.dump());
    if (c.content.empty()) {
      EXPECT_EQ(ErrorText(reply), c.error);
      continue;
    }
    PLUVO_ASSERT_OK(reply);
    const std::string staged = nlohmann::json::parse(reply->text())["path"];
    EXPECT_EQ(testing_support::ReadTestFile(staged), c.content);
    // The number does not count up over the call: clip.mp4 is staged twice here and is
    // "input-0.mp4" both times. The extension keeps its case, so "allowed.WAV" gives
    // "input-0.WAV".
    EXPECT_EQ(fs::path(staged).filename().string(),
              "input-0" + fs::path(c.input).extension().string());
    // Mode 0600, whatever the mode of the source file.
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  Result<json::Raw> outside_reply =
      HostCall(*call.host, "workspace-files@1/stage",
               nlohmann::json{{"input", outside.Join("secret.txt")}}.dump());
  ASSERT_FALSE(outside_reply.ok());
  // The short text hides the reason from the tool, but the error still matches
  // kErrOutsideResources, so host code can tell this refusal from a file that is merely absent.
  EXPECT_TRUE(Is(outside_reply.error(), kErrOutsideResources));
  call.release();
}

}  // namespace
}  // namespace pluvo::service::plugintoolhost
