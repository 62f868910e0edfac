/*
 * Exercises the diagnostics store against a real directory tree, checking both what its calls
 * return and the JSON files they leave behind. The tests play two outside roles by hand: the run's
 * capture writer, by dropping summary, trace, startup and body files into an open capture's
 * directory, and a damaged or tampered disk, by overwriting settings or planting links. Within a
 * test the order of steps matters, because revisions, open captures and files carry over from one
 * step to the next.
 */
#include "services/server/internal/service/agentdebug/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::service::agentdebug {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that can't be opened reads as an empty string, which json::parse then rejects with an
// exception, so a missing manifest still fails the test.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream closes at the end of the statement, so the text can be read back on the
// next line. The parent directory must already exist: a failed open goes unreported.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class StoreTest : public ::testing::Test {
 protected:
  // Each call makes a separate store over the same directory, so a second one in the same test
  // starts from what the first saved to disk.
  std::shared_ptr<Store> Open(bool detailed_allowed = true) {
    return Store::New(dir_.Join("agent-debug/v1"), {.detailed_capture_allowed = detailed_allowed});
  }
  // Update only accepts the current revision, so it is read first. A failed assertion here leaves
  // this helper but not the calling test.
  void Enable(Store& store) {
    Settings s;
    ASSERT_TRUE(store.CurrentSettings().ok());
    PLUVO_ASSERT_OK(store.Update(true, store.CurrentSettings()->revision, &s));
  }
  // The system segment carries two kinds of secret: a plain word that a test must list in
  // `secrets`, and a bearer token that must be recognised without being listed. The user segment
  // is there to be left out of the product body.
  static agent::PromptPlan Plan() {
    agent::PromptPlan plan;
    plan.segments.push_back({.id = agent::PromptSegmentID("sys"),
                             .role = agent::PromptRole("system"),
                             .source = "platform",
                             .precedence = agent::PromptPrecedence("platform"),
                             .content = "system with secret-value-123 and Bearer tok.en"});
    plan.segments.push_back({.id = agent::PromptSegmentID("usr"),
                             .role = agent::PromptRole("user"),
                             .source = "turn",
                             .precedence = agent::PromptPrecedence("turn"),
                             .content = "the user's words"});
    return plan;
  }

  testsupport::TempDir dir_;
  const Scope scope_{"p1", "s1", "r1"};
};

TEST_F(StoreTest, FreshSettingsAndUpdates) {
  auto store = Open();
  PLUVO_ASSERT_OK_AND_ASSIGN(Settings fresh, store->CurrentSettings());
  EXPECT_EQ(fresh.ToJSON().dump(),
            R"({"schemaVersion":1,"enabled":false,"revision":1,"usedBytes":0,)"
            R"("limitBytes":536870912,"available":true})");
  EXPECT_FALSE(fs::exists(dir_.Join("agent-debug")));  // reading writes nothing

  Settings out;
  // Revision 7 is stale, as a fresh store stands at 1: the update is refused and `out` receives
  // the current settings, so a caller can retry with the right revision.
  EXPECT_TRUE(Is(store->Update(true, 7, &out), ErrSettingsChanged()));
  EXPECT_EQ(out.revision, 1u);
  PLUVO_ASSERT_OK(store->Update(true, 1, &out));
  EXPECT_TRUE(out.enabled);
  EXPECT_EQ(out.revision, 2u);
  // Another store over the same directory reads the saved settings.
  PLUVO_ASSERT_OK_AND_ASSIGN(Settings again, Open()->CurrentSettings());
  EXPECT_TRUE(again.enabled);
  EXPECT_EQ(again.revision, 2u);
  // Only the settings have been saved so far, so the settings file itself counts towards the used
  // bytes.
  EXPECT_GT(again.used_bytes, 0);

  // Without detailed capture allowed the switch reads off and cannot be changed.
  auto locked = Open(false);
  // The file on disk still says enabled at revision 2; the option overrides it on reading.
  PLUVO_ASSERT_OK_AND_ASSIGN(Settings off, locked->CurrentSettings());
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.available);
  // Revision 2 is the current one, so the refusal comes from the option and not from a stale
  // revision.
  EXPECT_TRUE(Is(locked->Update(true, 2, &out), ErrUnavailable()));

  // A damaged settings file stops settings and captures until it is repaired.
  for (const char* bad : {"{", R"({"schemaVersion":2,"revision":1})", R"({"revision":0})"}) {
    WriteText(dir_.Join("agent-debug/v1/settings.json"), bad);
    EXPECT_TRUE(Is(store->CurrentSettings().error(), ErrUnavailable())) << bad;
    EXPECT_TRUE(Is(store->Start(scope_, {}, {}, {}).error(), ErrUnavailable())) << bad;
  }
  store->Close();
  fs::remove(dir_.Join("agent-debug/v1/settings.json"));
  // A missing settings file alone gives a fresh store its defaults, as the start of this test
  // shows; a closed store reports unavailable instead.
  EXPECT_TRUE(Is(store->CurrentSettings().error(), ErrUnavailable()));
}

TEST_F(StoreTest, TimingAndDetailedCaptures) {
  auto store = Open();
  PLUVO_ASSERT_OK_AND_ASSIGN(Capture timing,
                             store->Start(scope_, Plan(), {{"piVersion", "1.1.0"}}, {}));
  EXPECT_EQ(fs::path(timing.run_dir).filename(), scope_.Key());
  json contract = json::parse(ReadText(timing.run_dir + "/capture.json"));
  EXPECT_EQ(contract["captureBodies"], false);
  // The writer's limit stays 4 MiB below the reservation: 4 of 8 MiB here, and 28 of 32 MiB for
  // the detailed capture below.
  EXPECT_EQ(contract["maxRunBytes"], 4194304);
  EXPECT_EQ(contract["scope"]["runId"], "r1");
  EXPECT_FALSE(fs::exists(timing.run_dir + "/bodies"));
  json manifest = json::parse(ReadText(timing.run_dir + "/manifest.json"));
  EXPECT_EQ(manifest["state"], "recording");
  EXPECT_EQ(manifest["captureMode"], "timing");
  // The plan passed in was not empty: timing mode drops its text.
  EXPECT_EQ(manifest["productBodyId"], "");
  EXPECT_EQ(manifest["info"]["piVersion"], "1.1.0");
  struct stat st {};
  ASSERT_EQ(::stat(timing.run_dir.c_str(), &st), 0);
  // The mask strips the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One capture per run.
  EXPECT_TRUE(Is(store->Start(scope_, {}, {}, {}).error(), ErrUnavailable()));
  // An incomplete scope is told apart from a capture that can't be opened by its error kind.
  EXPECT_TRUE(Is(store->Start({"p1", "", "r2"}, {}, {}, {}).error(), ErrInvalidReference()));

  Enable(*store);
  const Scope detailed_scope{"", "s1", "r2"};
  PLUVO_ASSERT_OK_AND_ASSIGN(Capture detailed,
                             store->Start(detailed_scope, Plan(), {}, {"secret-value-123"}));
  EXPECT_EQ(json::parse(ReadText(detailed.run_dir + "/capture.json"))["maxRunBytes"], 29360128);
  EXPECT_EQ(json::parse(ReadText(detailed.run_dir + "/manifest.json"))["productBodyId"], "product");
  PLUVO_ASSERT_OK_AND_ASSIGN(Body product, store->GetBody(detailed_scope, "product"));
  json content = json::parse(product.content_json);
  ASSERT_EQ(content.size(), 1u);  // the user segment is no product instruction
  // The first replacement comes from the secrets list given to Start, the second from the bearer
  // token's form.
  EXPECT_EQ(content[0]["content"], "system with [redacted] and [redacted]");
  // The size is that of the original text, 46 bytes, not of the 37 left after redaction.
  EXPECT_EQ(content[0]["bytes"], Plan().segments[0].content.size());
  EXPECT_EQ(content[0]["role"], "system");
  EXPECT_TRUE(product.redacted);

  // An empty plan still writes the product body, but names none.
  const Scope empty_scope{"", "s1", "r3"};
  PLUVO_ASSERT_OK_AND_ASSIGN(Capture empty, store->Start(empty_scope, {}, {}, {}));
  EXPECT_EQ(json::parse(ReadText(empty.run_dir + "/manifest.json"))["productBodyId"], "");
  EXPECT_EQ(json::parse(ReadText(empty.run_dir + "/bodies/product.json"))["content"],
            json::array());
}

TEST_F(StoreTest, ReservationsKeepTheTotal) {
  auto store = Open();
  Enable(*store);
  // 480 MiB already used and one detailed capture open leave no room for an 8 MiB one.
  fs::create_directories(dir_.Join("agent-debug/v1/filler"));
  { std::ofstream f(dir_.Join("agent-debug/v1/filler/big")); }
  // 480 MiB less 4096 bytes: the slack leaves room for the settings file, so that a 32 MiB
  // reservation still fits under 512 MiB. The file is only extended, not filled, so the refusal
  // below relies on its length being counted and not its disk blocks.
  fs::resize_file(dir_.Join("agent-debug/v1/filler/big"), 503316480 - 4096);
  PLUVO_ASSERT_OK_AND_ASSIGN(Capture open, store->Start(scope_, {}, {}, {}));
  Settings s;
  // Switching to timing mode makes the next capture ask for 8 MiB only, while the open one keeps
  // its 32: 480 + 32 + 8 = 520 MiB, over the limit.
  PLUVO_ASSERT_OK(store->Update(false, store->CurrentSettings()->revision, &s));
  EXPECT_TRUE(Is(store->Start({"p1", "s1", "r9"}, {}, {}, {}).error(), ErrUnavailable()));
  open.finish();
  // Finishing gave the 32 MiB back, so about 488 MiB are needed now. The same run id works again,
  // so the refused start left nothing that blocks it.
  PLUVO_ASSERT_OK(store->Start({"p1", "s1", "r9"}, {}, {}, {}).error());
}

TEST_F(StoreTest, FinishingReadsTheWritersSummary) {
  auto store = Open();
  struct Case {
    const char* summary;  // nullptr: none written
    const char* state;
    const char* reason;  // nullptr: no reason member
  };
  int n = 0;
  // Only a readable summary with `finished` true decides the outcome; an unfinished, unreadable or
  // absent one ends as an interrupted capture.
  for (const Case& c : std::vector<Case>{
           {R"({"finished":true,"partial":false})", "complete", nullptr},
           {R"({"finished":true,"partial":true,"reason":"capture_limit"})", "partial",
            "capture_limit"},
           {R"({"finished":false,"partial":true})", "partial", "capture_interrupted"},
           {"not json", "partial", "capture_interrupted"},
           {nullptr, "partial", "capture_interrupted"},
       }) {
    // A run can be captured once, so each case gets a run id of its own, run-1 to run-5.
    const Scope scope{"p", "s", "run-" + std::to_string(++n)};
    PLUVO_ASSERT_OK_AND_ASSIGN(Capture capture, store->Start(scope, {}, {}, {}));
    if (c.summary != nullptr) WriteText(capture.run_dir + "/summary.json", c.summary);
    capture.finish();
    capture.finish();  // once only
    json manifest = json::parse(ReadText(capture.run_dir + "/manifest.json"));
    EXPECT_EQ(manifest["state"], c.state) << n;
    EXPECT_TRUE(manifest.contains("endedAt"));
    if (c.reason == nullptr) {
      // Asked with contains, since indexing a mutable json object by a missing key would insert it
      // as null.
      EXPECT_FALSE(manifest.contains("reason")) << n;
    } else {
      EXPECT_EQ(manifest["reason"], c.reason) << n;
    }
  }
}

TEST_F(StoreTest, TraceBodiesAndEvents) {
  auto store = Open();
  PLUVO_ASSERT_OK_AND_ASSIGN(Capture capture, store->Start(scope_, {}, {}, {}));
  PLUVO_ASSERT_OK_AND_ASSIGN(json trace, store->Trace(scope_, true));
  EXPECT_EQ(trace["manifest"]["state"], "recording");
  EXPECT_EQ(trace["summary"]["reason"], "summary_unavailable");
  EXPECT_FALSE(trace.contains("startup"));
  WriteText(capture.run_dir + "/startup.json",
            R"({"schemaVersion":1,"phases":[{"phase":"a","state":"running"}],"partial":false})");
  // The capture was never finished, so with `running` false the same recording is reported as
  // interrupted, and so is the start-up phase still marked running.
  PLUVO_ASSERT_OK_AND_ASSIGN(trace, store->Trace(scope_, false));
  EXPECT_EQ(trace["manifest"]["state"], "partial");
  EXPECT_EQ(trace["manifest"]["reason"], "capture_interrupted");
  EXPECT_EQ(trace["startup"]["phases"][0]["state"], "interrupted");
  EXPECT_EQ(trace["startup"]["partial"], true);

  // Events: whole lines only, from line starts, paged.
  PLUVO_ASSERT_OK_AND_ASSIGN(EventsPage none, store->Events(scope_, 0, 50));
  EXPECT_TRUE(none.lines.empty());
  // The lines start at bytes 0, 8 and 12, and the unfinished tail at 14. The first page therefore
  // ends at 12 and the second at 14, with the tail neither returned nor counted as more.
  WriteText(capture.run_dir + "/trace.jsonl", "{\"a\":1}\n[2]\n3\n{\"cut");
  PLUVO_ASSERT_OK_AND_ASSIGN(EventsPage first, store->Events(scope_, 0, 2));
  EXPECT_EQ(first.lines, (std::vector<std::string>{"{\"a\":1}", "[2]"}));
  EXPECT_TRUE(first.has_more);
  PLUVO_ASSERT_OK_AND_ASSIGN(EventsPage rest, store->Events(scope_, first.next_offset, 50));
  EXPECT_EQ(rest.lines, (std::vector<std::string>{"3"}));
  EXPECT_FALSE(rest.has_more);
  // Reading at the tail gives the same offset back, so a reader can keep asking from there until
  // the line is completed.
  PLUVO_ASSERT_OK_AND_ASSIGN(EventsPage end, store->Events(scope_, rest.next_offset, 50));
  EXPECT_TRUE(end.lines.empty());
  EXPECT_EQ(end.next_offset, rest.next_offset);
  // Offset 3 lies inside the first line; the other pairs break the limit's range of 1 to 200 or go
  // below zero.
  for (auto [offset, limit] :
       std::vector<std::pair<int64_t, int>>{{3, 5}, {0, 0}, {0, 201}, {-1, 5}}) {
    EXPECT_TRUE(Is(store->Events(scope_, offset, limit).error(), ErrInvalidReference()))
        << offset << " " << limit;
  }
  WriteText(capture.run_dir + "/trace.jsonl", "{\"a\":1}\nnot json\n");
  // One complete line that isn't JSON fails the whole page, even though the line before it is
  // good.
  EXPECT_TRUE(Is(store->Events(scope_, 0, 5).error(), ErrInvalidReference()));

  // Bodies: checked ids, matching files, sanitised content.
  fs::create_directories(capture.run_dir + "/bodies");
  WriteText(
      capture.run_dir + "/bodies/request-1.json",
      R"({"id":"request-1","kind":"provider-request","content":{"api_key":"k","n":2.50},"truncated":false,"redacted":false})");
  // The id inside differs from the file name, so asking for "other" below must be refused.
  WriteText(capture.run_dir + "/bodies/other.json", R"({"id":"request-1","content":{}})");
  PLUVO_ASSERT_OK_AND_ASSIGN(Body body, store->GetBody(scope_, "request-1"));
  // The number keeps its spelling 2.50, which a round trip through a double would shorten to 2.5.
  // The body counts as redacted although its file says false.
  EXPECT_EQ(body.content_json, R"({"api_key":"[redacted]","n":2.50})");
  EXPECT_TRUE(body.redacted);
  for (const std::string& id :
       {std::string("a.b"), std::string("../x"), std::string(101, 'a'), std::string("other")}) {
    EXPECT_TRUE(Is(store->GetBody(scope_, id).error(), ErrInvalidReference())) << id;
  }
  EXPECT_TRUE(Is(store->GetBody({"p1", "s1", "missing"}, "x").error(), ErrNotRecorded()));
}

TEST_F(StoreTest, LinksAndForeignManifestsAreRefused) {
  auto store = Open();
  PLUVO_ASSERT_OK_AND_ASSIGN(Capture capture, store->Start(scope_, {}, {}, {}));
  const Scope other{"p1", "s1", "r2"};
  PLUVO_ASSERT_OK_AND_ASSIGN(Capture second, store->Start(other, {}, {}, {}));
  // The second run's directory is swapped for a link to the first.
  fs::remove_all(second.run_dir);
  fs::create_directory_symlink(capture.run_dir, second.run_dir);
  EXPECT_TRUE(Is(store->Trace(other, false).error(), ErrInvalidReference()));
  // A real directory whose manifest names another run.
  fs::remove(second.run_dir);
  fs::create_directory(second.run_dir);
  fs::copy_file(capture.run_dir + "/manifest.json", second.run_dir + "/manifest.json");
  EXPECT_TRUE(Is(store->Trace(other, false).error(), ErrInvalidReference()));
  // A link inside the store makes the settings unavailable: it is never followed.
  fs::create_symlink("/etc/passwd", capture.run_dir + "/summary.json");
  // The used bytes are recomputed over the tree on each load, which is how a link deep inside one
  // run's directory reaches the settings.
  EXPECT_TRUE(Is(store->CurrentSettings().error(), ErrUnavailable()));
}

TEST(ScopeTest, ValidationAndKey) {
  EXPECT_FALSE(Scope({"", "s", "r"}).Validate());
  EXPECT_TRUE(Is(Scope({"p", "", "r"}).Validate(), ErrInvalidReference()));
  EXPECT_TRUE(Is(Scope({"p", "s", std::string(201, 'r')}).Validate(), ErrInvalidReference()));
  EXPECT_EQ(Scope({"", "s", "r"}).Key().size(), 64u);
  // Joined without a separator both scopes would hash "abcd" and share a directory; the zero bytes
  // keep them apart.
  EXPECT_NE(Scope({"a", "bc", "d"}).Key(), Scope({"ab", "c", "d"}).Key());
}

}  // namespace
}  // namespace pluvo::service::agentdebug
