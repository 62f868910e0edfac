// The "runtime-resources@1/" host of plug-in tool calls over the real runtime library and
// registered plug-in catalogs: strict requests, which resources a plug-in may reach, the
// download-source environment, locks with receipts, actions with staged inputs and their
// output events, and the end of a call.
#include "services/server/internal/service/runtimemanager/plugin_runtime_call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/runtimemanager/manager.h"
#include "services/server/internal/service/runtimemanager/runtime_test_fixture.h"

namespace pluvo::service::runtimemanager {
namespace {

namespace pluginapi = modelplugins::pluginapi;
using nlohmann::ordered_json;

// Opens plug-in calls on a real Manager and sends them requests as JSON text, comparing whole
// answers or error messages. The first fixture sets up a runtime and two small catalogs below a
// temporary directory; the second adds a project that is already installed and has runnable
// actions. A call holds what it described or locked until release(), so the tests release calls in
// a chosen order. BeginPluginResourceChange is the probe: it fails while a call still uses the
// resource and succeeds after the last one lets go. The final test drives ActionEventWriter alone,
// without a runtime.
const Context kCallCtx = Context::Background();

// The arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
// The directory name and "id" form the resource id that requests use, while runtime_id is the
// plug-in-prefixed name the runtime knows, as "comfy" and "acme.comfy".
void CatalogEntry(const std::string& root, const std::string& id, const std::string& runtime_id) {
  testing::WriteFixtureFile(
      root + "/" + id + "/project.json",
      R"({"id":")" + id + R"(","runtimeProjectId":")" + runtime_id +
          R"(","name":"Tool","version":"1","repository":"https://example.org/t.git",)"
          R"("primaryService":"web"})");
  testing::WriteFixtureFile(root + "/" + id + "/adapter.json",
                            R"({"services":{"web":{"command":{"executable":"serve"}}}})");
}

// Folds both outcomes into one string, so one table column can expect an answer or an error. The
// "error: " prefix is added here and is not part of the host's message; a JSON answer cannot start
// with it, which is why the tests check starts_with("error").
std::string CallText(const Result<json::Raw>& got) {
  return got.ok() ? got->text() : "error: " + got.error().Message();
}

// Two plug-ins, each with its own catalog directory, let a call of "acme" ask for a resource that
// exists but belongs to "other". Neither project is installed, so only what works on a registered
// resource can be tested here.
class PluginRuntimeCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = testing::OpenFixtureRuntime(dir_.Join("rt"), "",
                                         testing::WriteFakeProcessCompose(dir_.Join("pc")));
    ASSERT_NE(local_, nullptr);
    manager_ = std::make_shared<Manager>(nullptr, local_);
    CatalogEntry(dir_.Join("acme"), "comfy", "acme.comfy");
    CatalogEntry(dir_.Join("other"), "foreign", "other.foreign");
    PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kCallCtx, "acme", dir_.Join("acme")));
    PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kCallCtx, "other", dir_.Join("other")));
  }
  // Closing is checked as well: a manager that cannot shut down after the test's calls fails the
  // test.
  void TearDown() override { PLUVO_EXPECT_OK(manager_->Close(kCallCtx)); }

  // The last two arguments are the root below which action inputs may lie and the directory they
  // are staged in. A failure is recorded with EXPECT because ASSERT macros need a function
  // returning void.
  pluginapi::ToolCallHost Open(const std::string& plugin = "acme") {
    Result<pluginapi::ToolCallHost> call =
        OpenPluginRuntimeCall(*manager_, kCallCtx, plugin, dir_.path(), dir_.Join("tmp"));
    EXPECT_TRUE(call.ok()) << (call.ok() ? "" : call.error().Message());
    return call.ok() ? *call : pluginapi::ToolCallHost{};
  }
  // Puts the versioned prefix before the bare method name and hands the body over byte for byte,
  // so malformed JSON reaches the host unchanged.
  static std::string Send(pluginapi::ToolCallHost& call, const std::string& method,
                          const std::string& body) {
    return CallText(call.host->Call(kCallCtx, "runtime-resources@1/" + method, json::Raw(body)));
  }

  // Declared first and so destroyed last, after the runtime and manager members that were opened
  // on paths below it.
  testsupport::TempDir dir_;
  std::shared_ptr<LocalRuntime> local_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(PluginRuntimeCallTest, RequestsAreStrictAndResourcesTheCallersOwn) {
  pluginapi::ToolCallHost call = Open();
  std::string full = R"({"resourceId":"comfy"})";
  // Pads the valid request with spaces to exactly 1048576 bytes. Trailing blanks are legal JSON,
  // so between this body and the one a byte longer only the size can decide.
  full.resize(size_t{1} << 20, ' ');
  // The rows also fix the order of checks: an unknown method with an empty body reports the
  // operation, not the size, so the method is judged before the body. Nested, escaping and empty
  // ids all get one answer, whereas a registered id of another plug-in gets its own.
  const struct {
    const char* name;
    std::string method;
    std::string body;
    std::string want;  // the answer's start, or the error
  } cases[] = {
      {"1 MiB", "describe", full, R"({"generation":)"},
      {"1 MiB and a byte", "describe", full + " ", "error: invalid runtime request size"},
      {"empty", "describe", "", "error: invalid runtime request size"},
      {"second key", "describe", R"({"resourceId":"comfy","x":1})",
       "error: invalid runtime request"},
      {"two values", "describe", R"({"resourceId":"comfy"}{})", "error: invalid runtime request"},
      {"unknown method", "describe-all", "", "error: unsupported runtime resource operation"},
      {"nested id", "describe", R"({"resourceId":"comfy/x"})",
       "error: plugin resource unavailable"},
      {"escaping id", "describe", R"({"resourceId":"../comfy"})",
       "error: plugin resource unavailable"},
      {"empty id", "describe", R"({"resourceId":""})", "error: plugin resource unavailable"},
      {"another plug-in's", "describe", R"({"resourceId":"foreign"})",
       "error: resource does not belong to this plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the start is compared because the generation in a describe answer varies. The streamed
    // message is evaluated on failure alone, so the request is normally sent once.
    EXPECT_TRUE(Send(call, c.method, c.body).starts_with(c.want)) << Send(call, c.method, c.body);
  }
  const ordered_json snapshot =
      ordered_json::parse(Send(call, "describe", R"({"resourceId":"comfy"})"));
  // The snapshot names the resource by its catalog id, without the plug-in prefix, and carries the
  // manager's current generation.
  EXPECT_EQ(snapshot["catalog"]["id"], "comfy");
  EXPECT_EQ(snapshot["generation"], manager_->RuntimeGeneration());
  EXPECT_FALSE(snapshot.contains("project")) << "not installed";

  // The described resource stays in use, once, until the call ends.
  EXPECT_FALSE(manager_->BeginPluginResourceChange("comfy").ok());
  // The host object is still there after release, but it refuses a request that worked a moment
  // ago.
  call.release();
  EXPECT_EQ(Send(call, "describe", R"({"resourceId":"comfy"})"),
            "error: plugin invocation has ended");
  Result<Release> change = manager_->BeginPluginResourceChange("comfy");
  PLUVO_ASSERT_OK(change);
  (*change)();
}

// Both calls belong to the same plug-in, so what separates them is the call itself and not the
// ownership of the resource.
TEST_F(PluginRuntimeCallTest, LocksAreHeldByReceiptsUntilUnlockOrClose) {
  pluginapi::ToolCallHost reader = Open();
  pluginapi::ToolCallHost writer = Open();
  const std::string shared = Send(
      reader, "lock", R"({"resourceId":"comfy","key":"models","exclusive":false,"wait":false})");
  ASSERT_FALSE(shared.starts_with("error")) << shared;
  const std::string token = ordered_json::parse(shared)["token"];
  // The alphabet is base32 (A to Z, 2 to 7), so the token can be pasted into the JSON requests
  // below without escaping.
  EXPECT_EQ(token.size(), 26u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);

  // With "wait" false a conflicting lock fails at once instead of blocking; one reader is enough
  // to refuse an exclusive lock.
  EXPECT_EQ(Send(writer, "lock",
                 R"({"resourceId":"comfy","key":"models","exclusive":true,"wait":false})"),
            "error: runtime is busy: resource is busy");
  // The state can be read by a call that holds no lock. It takes the same fields as "lock" but
  // adds no reader: the count stays at the one held by the first call.
  EXPECT_EQ(Send(writer, "lock-state",
                 R"({"resourceId":"comfy","key":"models","exclusive":false,"wait":false})"),
            R"({"readers":1,"writer":false})");
  EXPECT_EQ(Send(writer, "unlock", R"({"token":")" + token + R"("})"),
            "error: unknown resource lock")
      << "a receipt belongs to the call that took it";

  // A held lock keeps the resource from being updated, even after the other call ended.
  writer.release();
  EXPECT_FALSE(manager_->BeginPluginResourceChange("comfy").ok());
  // The call that took the lock can return it, and the receipt works once: the same token is
  // unknown on the second try.
  EXPECT_EQ(Send(reader, "unlock", R"({"token":")" + token + R"("})"), "{}");
  EXPECT_EQ(Send(reader, "unlock", R"({"token":")" + token + R"("})"),
            "error: unknown resource lock");

  // Closing gives back what the call still holds.
  const std::string again = Send(
      reader, "lock", R"({"resourceId":"comfy","key":"models","exclusive":true,"wait":false})");
  // The exclusive lock is granted now because the shared one was given back; its receipt is
  // deliberately not returned, leaving that to the release.
  ASSERT_FALSE(again.starts_with("error")) << again;
  // A second release must do nothing, neither fail nor give the lock back twice. The entry count
  // of zero then shows that the lock table drops the key altogether instead of keeping an idle
  // entry.
  reader.release();
  reader.release();
  EXPECT_EQ(manager_->plugin_resource_locks().EntryCount(), 0u);
  Result<Release> change = manager_->BeginPluginResourceChange("comfy");
  PLUVO_ASSERT_OK(change);
  (*change)();
}

TEST_F(PluginRuntimeCallTest, SourcesGiveTheDownloadEnvironmentOfTheResource) {
  pluginapi::ToolCallHost call = Open();
  // This catalog entry has no source-settings.json. The answer is a list with one null entry, not
  // an empty list.
  EXPECT_EQ(Send(call, "sources", R"({"resourceId":"comfy"})"), "[null]");
  call.release();

  // The field's binding is what links the URL list at sourcePath to the variable PIP_INDEX_URL;
  // the expected environments below carry one URL each under that name.
  testing::WriteFixtureFile(
      dir_.Join("acme2/comfy2/source-settings.json"),
      R"({"id":"comfy2","label":"C","groups":[{"id":"g","label":"G","fields":[{"id":"index",)"
      R"("type":"url-list","label":"I","required":true,"sourcePath":"packageRegistries.pypi.indexUrls",)"
      R"("runtimeBinding":{"kind":"environment-first","names":["PIP_INDEX_URL"]}}]}]})");
  CatalogEntry(dir_.Join("acme2"), "comfy2", "acme2.comfy2");
  PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kCallCtx, "acme2", dir_.Join("acme2")));
  // The second plug-in needs a call of its own, since a call reaches only the resources of the
  // plug-in it was opened for.
  pluginapi::ToolCallHost with = Open("acme2");
  const std::string got = Send(with, "sources", R"({"resourceId":"comfy2"})");
  ASSERT_FALSE(got.starts_with("error")) << got;
  const ordered_json list = ordered_json::parse(got);
  ASSERT_EQ(list.size(), 2u) << "the active profile, then the official fallback";
  EXPECT_EQ(list[0]["PIP_INDEX_URL"], "https://pypi.tuna.tsinghua.edu.cn/simple");
  EXPECT_EQ(list[1]["PIP_INDEX_URL"], "https://pypi.org/simple");
  // This variable is expected although the settings file declares no binding for it.
  EXPECT_TRUE(list[0].contains("MISE_URL_REPLACEMENTS"));
  with.release();
}

// A plug-in catalog project installed natively from a local source, with three actions.
class PluginRuntimeRunTest : public PluginRuntimeCallTest {
 protected:
  // The base setup has to run first, as it creates the manager and the runtime used here. "job" is
  // then installed, while "fresh" is only registered and left for the prepare test.
  void SetUp() override {
    PluginRuntimeCallTest::SetUp();
    const std::string source = dir_.Join("source");
    testing::WriteFixtureFile(source + "/app.py", "print(1)\n");
    testing::WriteFixtureFile(source + "/.tool-versions", "python 3.12\n");
    const std::string plugin = dir_.Join("runner");
    // The repository is a plain local directory, so the source needs no network. The actions cover
    // three outcomes: a non-zero exit, output larger than one event, and a listing of the staged
    // inputs.
    testing::WriteFixtureFile(
        plugin + "/job/project.json",
        R"({"id":"job","runtimeProjectId":"runner.job","name":"J","version":"1","repository":")" +
            source + R"(","environment":"native","install":[],"primaryService":"web"})");
    testing::WriteFixtureFile(
        plugin + "/job/adapter.json",
        R"({"services":{"web":{"command":{"executable":"sleep","args":["300"]}}},)"
        R"("actions":{"fail":{"executable":"sh","args":["-c","exit 3"]},)"
        R"js("big":{"executable":"python3","args":["-c","import sys; sys.stdout.write('x'*40000)"]},)js"
        R"("list":{"executable":"sh","args":["-c","ls \"$RUNTIME_RUN_DIR/input\""]}}})");
    testing::WriteFixtureFile(
        plugin + "/fresh/project.json",
        R"({"id":"fresh","runtimeProjectId":"runner.fresh","name":"F","version":"1",)"
        R"("repository":")" +
            source + R"(","environment":"native","install":[],"primaryService":"web"})");
    testing::WriteFixtureFile(
        plugin + "/fresh/adapter.json",
        R"({"services":{"web":{"command":{"executable":"sleep","args":["300"]}}}})");
    PLUVO_ASSERT_OK(manager_->RegisterPluginCatalog(kCallCtx, "runner", plugin));
    // Installs through the runtime directly, not through a plug-in call, so no call holds the
    // resource when a test begins. The state is checked apart from the wait, so a failed
    // installation stops the setup and shows its error.
    Result<runtime::records::Installation> started = local_->StartCatalogInstallation("job");
    PLUVO_ASSERT_OK(started);
    PLUVO_ASSERT_OK(local_->WaitInstallation(kCallCtx, started->id));
    ASSERT_EQ(local_->GetInstallation(started->id)->state, "succeeded")
        << local_->GetInstallation(started->id)->error;
    // This is the directory Open names for staging; the action test later checks that it is empty
    // again.
    std::filesystem::create_directories(dir_.Join("tmp"));
  }
};

TEST_F(PluginRuntimeRunTest, ActionsRunWithStagedInputsAndStreamTheirOutput) {
  pluginapi::ToolCallHost call = Open("runner");
  // An action that exits with 3 is still an answered request: the code is reported in the result
  // with "failed" set. An undeclared action, by contrast, is an error of the call.
  const ordered_json failed = ordered_json::parse(
      Send(call, "run", R"({"resourceId":"job","action":"fail","request":{}})"));
  EXPECT_EQ(failed["failed"], true);
  EXPECT_EQ(failed["result"]["exitCode"], 3);
  EXPECT_EQ(Send(call, "run", R"({"resourceId":"job","action":"nope","request":{}})"),
            "error: undeclared resource action");

  std::vector<std::string> events;
  // The host pointer offers only Call; streaming is a further interface, so the cast also checks
  // that this host implements it.
  auto* streaming = dynamic_cast<pluginapi::StreamingToolHost*>(call.host.get());
  ASSERT_NE(streaming, nullptr);
  Result<json::Raw> big =
      streaming->CallWithEvents(kCallCtx, "runtime-resources@1/run",
                                json::Raw(R"({"resourceId":"job","action":"big","request":{}})"),
                                [&](const json::Raw& event) {
                                  events.push_back(event.text());
                                  // An empty Error means success and lets the output go on.
                                  return Error();
                                });
  PLUVO_ASSERT_OK(big);
  std::string out;
  // The number of events is left open because it depends on how the process output is read. What
  // must hold is the stream name, the size limit of each piece, and that the pieces joined in
  // order give all 40000 bytes.
  for (const std::string& e : events) {
    const ordered_json event = ordered_json::parse(e);
    EXPECT_EQ(event["stream"], "stdout");
    EXPECT_LE(event["data"].get<std::string>().size(), kMaxActionEventBytes);
    out += event["data"].get<std::string>();
  }
  EXPECT_EQ(out, std::string(40000, 'x'));

  // Inputs: only absolute paths below the call's roots, staged under their index.
  testing::WriteFixtureFile(dir_.Join("image.png"), "png");
  testing::WriteFixtureFile(dir_.Join("frames/a/1.txt"), "one");
  // The link lies below the allowed root but points out of it, so it is refused only if the path
  // is resolved before it is compared.
  std::filesystem::create_symlink("/etc/hostname", dir_.Join("link"));
  const auto run_with = [&](const std::string& inputs) {
    return Send(call, "run",
                R"({"resourceId":"job","action":"list","request":{"inputs":)" + inputs + "}}");
  };
  // A name becomes an entry in the action's input directory, so it must be a single path component
  // and unique within the request. Two inputs called "a" would claim the same entry, even with the
  // same source file.
  const struct {
    const char* name;
    std::string inputs;
    std::string want;
  } refused[] = {
      {"relative", R"([{"name":"a","path":"image.png"}])",
       "error: runtime input must use an authorized absolute path"},
      {"outside", R"([{"name":"a","path":"/etc/hostname"}])",
       "error: runtime input is outside this plugin call"},
      {"through a link", R"([{"name":"a","path":")" + dir_.Join("link") + R"("}])",
       "error: runtime input is outside this plugin call"},
      {"repeated name",
       R"([{"name":"a","path":")" + dir_.Join("image.png") + R"("},{"name":"a","path":")" +
           dir_.Join("image.png") + R"("}])",
       "error: invalid runtime input name"},
      {"nested name", R"([{"name":"a/b","path":")" + dir_.Join("image.png") + R"("}])",
       "error: invalid runtime input name"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_with(c.inputs), c.want);
  }
  const ordered_json listed = ordered_json::parse(
      run_with(R"([{"name":"image","path":")" + dir_.Join("image.png") +
               R"("},{"name":"frames","path":")" + dir_.Join("frames") + R"("}])"));
  EXPECT_FALSE(listed.contains("failed")) << listed;
  // The action sees its inputs under their given names, a file and a directory alike. The order
  // comes from ls, which sorts, and not from the request, where "image" came first. A successful
  // answer has no "failed" key at all.
  EXPECT_EQ(listed["result"]["stdout"], "frames\nimage\n");

  // A link inside an input directory spoils the run; nothing staged stays behind.
  std::filesystem::create_symlink("/etc", dir_.Join("frames/a/etc"));
  EXPECT_EQ(run_with(R"([{"name":"frames","path":")" + dir_.Join("frames") + R"("}])"),
            "error: runtime directory contains an invalid path or symbolic link");
  // Checked after all the runs above, so it covers completed and refused ones as well as the run
  // that broke on the link.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("tmp")));
  call.release();
}

TEST_F(PluginRuntimeRunTest, ServicesOfTheResourceStartListAndStop) {
  pluginapi::ToolCallHost other = Open();
  // "describe" works for a resource that is merely registered; the service operations need an
  // installed one.
  EXPECT_EQ(Send(other, "services", R"({"resourceId":"comfy"})"),
            "error: plugin resource is not installed");
  other.release();

  pluginapi::ToolCallHost call = Open("runner");
  EXPECT_EQ(Send(call, "services", R"({"resourceId":"job"})"), "[]");
  EXPECT_EQ(Send(call, "service-endpoint", R"({"resourceId":"job"})"),
            "error: resource service is not running");
  // A target must be a service declared in the adapter. The next request names none and gets
  // "web", the project's primaryService.
  EXPECT_EQ(Send(call, "service-start", R"({"resourceId":"job","target":"nope"})"),
            "error: undeclared resource service");
  const std::string started = Send(call, "service-start", R"({"resourceId":"job"})");
  ASSERT_FALSE(started.starts_with("error")) << started;
  const ordered_json instance = ordered_json::parse(started);
  // The instance carries the runtime project id, although requests name the resource "job".
  EXPECT_EQ(instance["projectId"], "runner.job");
  EXPECT_EQ(instance["target"], "web");
  const ordered_json listed =
      ordered_json::parse(Send(call, "services", R"({"resourceId":"job"})"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], instance["id"]);
  // The service has no loopback endpoint to hand out.
  EXPECT_EQ(Send(call, "service-endpoint", R"({"resourceId":"job"})"),
            "error: resource service is not ready");
  // An instance id is checked against the resource before anything is stopped; the real id is
  // accepted next and answers with an empty object.
  EXPECT_EQ(Send(call, "service-stop", R"({"resourceId":"job","instanceId":"elsewhere"})"),
            "error: service instance does not belong to this resource");
  EXPECT_EQ(
      Send(call, "service-stop",
           R"({"resourceId":"job","instanceId":")" + instance["id"].get<std::string>() + R"("})"),
      "{}");
  const std::string adapter = Send(call, "adapter", R"({"resourceId":"job"})");
  ASSERT_FALSE(adapter.starts_with("error")) << adapter;
  EXPECT_TRUE(ordered_json::parse(adapter)["actions"].contains("list"));
  call.release();
}

TEST_F(PluginRuntimeRunTest, PrepareInstallsOnlyWhileNoOtherCallUsesTheResource) {
  pluginapi::ToolCallHost call = Open("runner");
  const ordered_json ready =
      ordered_json::parse(Send(call, "prepare", R"({"resourceId":"job","update":true})"));
  EXPECT_EQ(ready["project"]["id"], "runner.job") << "installed, no update available";

  pluginapi::ToolCallHost other = Open("runner");
  // Describing "fresh" makes the other call a user of it, and that is what prepare has to wait
  // for.
  ASSERT_FALSE(Send(other, "describe", R"({"resourceId":"fresh"})").starts_with("error"));
  // The error is the deadline's and not a busy message, which shows that prepare waits for the
  // other user. Without the 300 ms limit this line would block, as the other call is released only
  // afterwards.
  auto [brief, cancel] = WithTimeout(kCallCtx, std::chrono::milliseconds(300));
  Result<json::Raw> waited =
      call.host->Call(brief, "runtime-resources@1/prepare", json::Raw(R"({"resourceId":"fresh"})"));
  cancel();
  EXPECT_EQ(CallText(waited), "error: context deadline exceeded");
  other.release();

  // The same call succeeds once the other has ended, so the attempt that timed out left nothing in
  // the way. The answer already says installed, so prepare returns only when the installation is
  // done.
  const std::string installed = Send(call, "prepare", R"({"resourceId":"fresh"})");
  ASSERT_FALSE(installed.starts_with("error")) << installed;
  EXPECT_EQ(ordered_json::parse(installed)["project"]["id"], "runner.fresh");
  EXPECT_EQ(ordered_json::parse(installed)["catalog"]["installed"], true);
  call.release();
  Result<Release> change = manager_->BeginPluginResourceChange("fresh");
  PLUVO_ASSERT_OK(change) << "nothing of the call stays behind";
  (*change)();
}

// 40000 bytes are cut into 16384 + 16384 + 7232. The sizes can be read right after the write
// because the events are delivered before the sink returns.
TEST(PluginActionEventWriterTest, OneWriteBecomesPiecesOfAtMost16KiB) {
  std::vector<size_t> sizes;
  runtime::runner::OutputSink sink =
      ActionEventWriter("stderr", std::make_shared<std::mutex>(), [&](const json::Raw& event) {
        const ordered_json e = ordered_json::parse(event.text());
        EXPECT_EQ(e["stream"], "stderr");
        sizes.push_back(e["data"].get<std::string>().size());
        return Error();
      });
  PLUVO_ASSERT_OK(sink(std::string(40000, 'y')));
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));
  // The receiver's error comes back from the sink unchanged, so whoever writes the output learns
  // that nobody takes it any more.
  runtime::runner::OutputSink failing =
      ActionEventWriter("stdout", std::make_shared<std::mutex>(),
                        [](const json::Raw&) { return Error("plug-in gone"); });
  EXPECT_EQ(failing("z").Message(), "plug-in gone");
}

}  // namespace
}  // namespace pluvo::service::runtimemanager
