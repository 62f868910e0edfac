/*
 * Exports sessions through a real store in a temporary directory, unpacks the archive with Python
 * and checks its files, index and page. The main test plants secrets in each input of one run and
 * searches the whole archive for them. Others cover a session without runs, the cap on runs and an
 * export while another holds the lock. The remaining tests call the helpers for time zones, step
 * lists and body ids directly, without a store.
 */
#include "services/server/internal/service/agentdebug/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "packages/base/testing/assert_assign.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/agentdebug/redaction.h"
#include "services/server/internal/service/agentdebug/store.h"

namespace pluvo::service::agentdebug {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Only kEnvKey is handed to the store as a known secret. The other three must be recognised by
// where they stand: after "Bearer", under the name x-api-key, or in a signed URL's query.
const std::string kEnvKey = "sk-envsecret-abcdef1234567890";
const std::string kBearer = "bearer-token-QWERTY987654";
const std::string kXAPIKey = "xkey-live-secret-777777";
const std::string kSignature = "f00dcafe5ignature0123";

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it.
  std::ofstream(path) << text;
}

// The archive's files by name, as Python's zipfile unpacks them.
std::map<std::string, std::string> Unzip(const std::string& zip, const std::string& dir) {
  const std::string path = dir + "/export.zip";
  const std::string listing = dir + "/listing.json";
  std::ofstream(path, std::ios::binary) << zip;
  // testzip gives None only when the checksums of the entries match, and decode fails on bytes
  // that are not UTF-8. Either failure ends Python with a non-zero status, which the expectation
  // below reports.
  const std::string command =
      "python3 -c 'import json,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "json.dump([[i.filename,z.read(i).decode(\"utf-8\")] for i in z.infolist()],"
      "open(sys.argv[2],\"w\"))' " +
      path + " " + listing;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(listing);
  // Exceptions are off, so a missing or broken listing gives a discarded value. That is no array,
  // and the caller gets an empty map.
  ordered_json entries = ordered_json::parse(in, nullptr, false);
  std::map<std::string, std::string> files;
  std::vector<std::string> order;
  if (!entries.is_array()) return files;
  for (const ordered_json& e : entries) files[e[0].get<std::string>()] = e[1].get<std::string>();
  return files;
}

// Times count from 1798761600, which is 2027-01-01T00:00:00Z, so the expected timestamps below can
// be worked out by hand.
agent::Run MakeRun(std::string id, std::string status, int64_t created_second) {
  agent::Run run;
  run.id = agent::RunID(std::move(id));
  run.status = agent::RunStatus(std::move(status));
  run.created_at = Time::FromUnix(1798761600 + created_second);
  run.message = "finished";
  return run;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Store::New(dir_.Join("agent-debug/v1"));
    // The update passes the revision just read, so the fixture does not depend on the number a new
    // store starts with.
    Settings s;
    PLUVO_ASSERT_OK(store_->Update(true, store_->CurrentSettings()->revision, &s));
  }

  testsupport::TempDir dir_;
  std::shared_ptr<Store> store_;
  // The run id is empty because an export covers a session. Export fills it in for each run, as
  // the report callback below checks.
  const Scope session_{"p1", "s1", ""};
};

// The secrets go in through the prompt, the capture files, the run's message, the report and the
// chat messages, since each takes its own way into the archive.
TEST_F(ExportTest, NoSecretOfTheRunReachesAnyFileOfTheArchive) {
  const Scope scope{"p1", "s1", "r1"};
  const std::vector<std::string> secrets = Secrets({"OPENAI_API_KEY=" + kEnvKey});
  agent::PromptPlan plan;
  plan.segments.push_back({.id = agent::PromptSegmentID("sys"),
                           .role = agent::PromptRole("system"),
                           .source = "platform",
                           .precedence = agent::PromptPrecedence("platform"),
                           .content = "key " + kEnvKey});
  PLUVO_ASSERT_OK_AND_ASSIGN(Capture capture, store_->Start(scope, plan, {}, secrets));
  const std::string url = "https://bucket.example.com/a.png?X-Amz-Signature=" + kSignature;
  // The files are written by hand and unredacted. The export therefore cannot lean on a capture
  // that was cleaned when it was written.
  WriteFile(capture.run_dir + "/summary.json",
            ordered_json({{"finished", true},
                          {"partial", false},
                          {"requests",
                           {{{"id", "request-1"},
                             {"state", "completed"},
                             {"model", "m1"},
                             {"startedAt", "2027-01-01T00:00:01Z"},
                             {"durationMs", 1500},
                             {"requestBodyId", "request-1"},
                             {"url", url}}}},
                          {"tools", ordered_json::array()}})
                .dump());
  WriteFile(capture.run_dir + "/trace.jsonl",
            ordered_json({{"type", "request"},
                          {"headers", {{"Authorization", "Bearer " + kBearer}}},
                          {"text", "env OPENAI_API_KEY=" + kEnvKey + " fetched " + url}})
                    .dump() +
                "\n");
  WriteFile(capture.run_dir + "/bodies/request-1.json",
            ordered_json({{"id", "request-1"},
                          {"kind", "provider-request"},
                          {"content",
                           {{"x-api-key", kXAPIKey},
                            {"prompt", "Authorization: Bearer " + kBearer},
                            {"image", url}}},
                          {"truncated", false},
                          {"redacted", false}})
                .dump());
  capture.finish();

  agent::Run run = MakeRun("r1", "failed", 0);
  run.message = "failed at " + url + " with " + kEnvKey;
  // Ten seconds after the start agrees with the report's total of 10,000 ms.
  run.completed_at = run.created_at.Add(std::chrono::seconds(10));
  ExportSource source;
  source.report = [&](const Context&, const Scope& s) -> Result<std::string> {
    EXPECT_EQ(s.run_id, "r1");
    return ordered_json({{"runId", "r1"},
                         {"status", "failed"},
                         {"waitTimingsMs",
                          {{"total", 10000},
                           {"totalExcludingInteractionWait", 3000},
                           {"interactionWait", 7000}}},
                         {"details", {{"x-api-key", kXAPIKey}, {"url", url}}}})
        .dump();
  };
  source.messages =
      [&](const Scope&) -> Result<std::pair<std::vector<chat::AgentChatMessageRecord>, bool>> {
    chat::AgentChatMessageRecord m;
    m.id = "m1";
    m.role = "tool";
    // The markup must pass unchanged into the JSON index but appear escaped in the HTML page.
    m.title = "<b>fetch</b>";
    m.content = "Authorization: Bearer " + kBearer + " " + url;
    m.metadata["toolName"] = json::Raw(R"("fetch")");
    m.metadata["x-api-key"] = json::Raw("\"" + kXAPIKey + "\"");
    // The true says that the list was cut, which gives the note about the last 200 messages
    // expected below.
    return std::pair{std::vector<chat::AgentChatMessageRecord>{m}, true};
  };
  PLUVO_ASSERT_OK_AND_ASSIGN(ExportZone zone, ExportLocation("", 480));
  PLUVO_ASSERT_OK_AND_ASSIGN(
      std::string zip, store_->Export(Context::Background(), session_, {run}, source,
                                      {.generated_at = Time::FromUnix(1798761600), .zone = zone}));
  std::map<std::string, std::string> files = Unzip(zip, dir_.path());
  std::set<std::string> names;
  for (const auto& [name, text] : files) {
    names.insert(name);
    for (const std::string& secret : {kEnvKey, kBearer, kXAPIKey, kSignature}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << name;
    }
  }
  // The set is exact, so a file too many fails as well. Run directories are numbered by position
  // from 01, not named by run id, and bodies/product.json is the one body this test did not write
  // itself.
  EXPECT_EQ(names,
            (std::set<std::string>{
                "runs/01/run.json", "runs/01/report.json", "runs/01/messages.json",
                "runs/01/capture.json", "runs/01/events.json", "runs/01/bodies/request-1.json",
                "runs/01/bodies/product.json", "diagnostics.json", "report.html", "README.txt"}));
  ordered_json index = ordered_json::parse(files["diagnostics.json"]);
  // Midnight UTC plus 480 minutes is 08:00 on the same day.
  EXPECT_EQ(index["Generated"], "2027-01-01T08:00:00+08:00");
  EXPECT_EQ(index["TimeZone"], "UTC+08:00");
  ASSERT_EQ(index["Runs"].size(), 1u);
  const ordered_json& r = index["Runs"][0];
  EXPECT_EQ(r["Status"], "失败");
  // The three figures come from waitTimingsMs in the report: 10,000 ms in total, of which 3,000
  // were work and 7,000 waiting for the user.
  EXPECT_EQ(r["Timing"], "总耗时 10.0 秒 · 实际处理 3.0 秒 · 等待用户 7.0 秒");
  EXPECT_EQ(r["Messages"][0]["title"], "<b>fetch</b>");
  EXPECT_EQ(r["Steps"][0]["Started"], "2027-01-01T08:00:01+08:00");
  EXPECT_NE(std::find(r["Notes"].begin(), r["Notes"].end(), "消息仅包含最后 200 条"),
            r["Notes"].end());
  // The observed split is one long note: it must arrive whole, with its last sentence.
  const auto observed = std::find_if(r["Notes"].begin(), r["Notes"].end(), [](const auto& note) {
    return note.template get<std::string>().starts_with("观测耗时：");
  });
  ASSERT_NE(observed, r["Notes"].end());
  EXPECT_TRUE(observed->template get<std::string>().ends_with(
      "并发区间只计算一次；缺失记录见 capture.json。"))
      << observed->template get<std::string>();
  EXPECT_NE(files["report.html"].find("&lt;b&gt;fetch&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(files["report.html"].find("<b>fetch"), std::string::npos);
}

// Without runs there are no run directories, just the three files at the top. Runs is null in the
// index, not an empty list, and default options give UTC.
TEST_F(ExportTest, ASessionWithoutRunsStillGivesTheIndexPageAndGuide) {
  PLUVO_ASSERT_OK_AND_ASSIGN(std::string zip,
                             store_->Export(Context::Background(), session_, {}, {}, {}));
  std::map<std::string, std::string> files = Unzip(zip, dir_.path());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(ordered_json::parse(files["diagnostics.json"])["Runs"].is_null());
  EXPECT_EQ(ordered_json::parse(files["diagnostics.json"])["TimeZone"], "UTC");
  EXPECT_NE(files["report.html"].find("此会话暂无任务。"), std::string::npos);
  EXPECT_TRUE(files["README.txt"].starts_with("解压后打开 report.html 查看概览。"));
  EXPECT_FALSE(files["README.txt"].ends_with("\n"));
}

// The runs are taken in the order given: of 25, run-0 to run-19 are exported as 01 to 20.
TEST_F(ExportTest, OnlyTheFirstTwentyRunsAreExported) {
  std::vector<agent::Run> runs;
  for (int i = 0; i < 25; ++i) runs.push_back(MakeRun("run-" + std::to_string(i), "succeeded", i));
  PLUVO_ASSERT_OK_AND_ASSIGN(std::string zip,
                             store_->Export(Context::Background(), session_, runs, {}, {}));
  std::map<std::string, std::string> files = Unzip(zip, dir_.path());
  std::set<std::string> dirs;
  for (const auto& [name, text] : files) {
    // "runs/" has five characters and the number two, so "runs/07/run.json" gives "07". The
    // padding also makes the set sort by number.
    if (name.starts_with("runs/")) dirs.insert(name.substr(5, 2));
  }
  ASSERT_EQ(dirs.size(), 20u);
  EXPECT_EQ(*dirs.begin(), "01");
  EXPECT_EQ(*dirs.rbegin(), "20");
  ordered_json index = ordered_json::parse(files["diagnostics.json"]);
  ASSERT_EQ(index["Runs"].size(), 20u);
  EXPECT_EQ(index["Runs"][19]["ID"], "run-19");
  // No capture was ever started for these runs, so there is no startup list, and the only note
  // says that details were not recorded.
  EXPECT_TRUE(index["Runs"][0]["Startup"].is_null());
  EXPECT_EQ(index["Runs"][0]["Notes"], ordered_json({"未记录详细采集，无法补录历史请求与指令"}));
  EXPECT_NE(files["report.html"].find("没有详细采集记录，请查看消息和诊断文件。"),
            std::string::npos);
}

// This thread holds the lock until the test ends, so an Export that waited for it would never
// return. It must give up at once, with the same error as a settings conflict.
TEST_F(ExportTest, ASecondExportFailsAtOnce) {
  std::lock_guard held(store_->export_mutex());
  Result<std::string> zip = store_->Export(Context::Background(), session_, {}, {}, {});
  ASSERT_FALSE(zip.ok());
  EXPECT_TRUE(Is(zip.error(), ErrSettingsChanged()));
}

// Offsets go in as minutes and come back as seconds: -210 gives -12,600, written UTC-03:30. An
// empty, "Local" or unknown name falls back on the offset. An unknown name without one fails, as
// do a name that is a path and an offset of 900 minutes.
TEST(ExportLocationTest, NamesOffsetsAndFailures) {
  struct Case {
    const char* name;
    std::optional<int> offset;
    const char* want;  // nullptr: fails
    int32_t offset_seconds;
  } cases[] = {
      {"Local", 480, "UTC+08:00", 28800},
      {"", -210, "UTC-03:30", -12600},
      {"", std::nullopt, "UTC", 0},
      {" Asia/Shanghai ", std::nullopt, "Asia/Shanghai", 28800},
      {"Nowhere/City", 60, "UTC+01:00", 3600},
      {"Nowhere/City", std::nullopt, nullptr, 0},
      {"../../etc/passwd", std::nullopt, nullptr, 0},
      {"", 900, nullptr, 0},
      {"UTC", std::nullopt, "UTC", 0},
  };
  for (const Case& c : cases) {
    Result<ExportZone> zone = ExportLocation(c.name, c.offset);
    if (c.want == nullptr) {
      EXPECT_FALSE(zone.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(zone.ok()) << c.name << ": " << zone.error().Message();
    EXPECT_EQ(zone->name, c.want);
    EXPECT_EQ(zone->OffsetAt(Time::FromUnix(1798761600)), c.offset_seconds) << c.name;
  }
  // A named zone has no single offset, so it is asked for each instant. 180 days after 1 January
  // is 30 June, when Berlin is two hours ahead instead of one.
  PLUVO_ASSERT_OK_AND_ASSIGN(ExportZone berlin, ExportLocation("Europe/Berlin", std::nullopt));
  EXPECT_EQ(berlin.OffsetAt(Time::FromUnix(1798761600)), 3600);                // January
  EXPECT_EQ(berlin.OffsetAt(Time::FromUnix(1798761600 + 180 * 86400)), 7200);  // summer
  // The fraction loses its trailing zeros, .500 becoming .5, and a text that is no time comes back
  // unchanged instead of failing the export.
  EXPECT_EQ(ExportTimestamp("2027-01-01T00:00:00.500Z", berlin), "2027-01-01T01:00:00.5+01:00");
  EXPECT_EQ(ExportTimestamp("not a time", berlin), "not a time");
}

// The tool without a start time sorts first. The other three start in the same second, so the sort
// must be stable to keep requests before compactions before tools.
TEST(ExportStepsTest, StepsSortByStartKeepingKindOrderAndLabels) {
  ordered_json capture = {
      {"startup",
       {{"phases",
         {{{"phase", "process_spawn"},
           {"startedAt", "2027-01-01T00:00:02Z"},
           {"durationMs", 12.5},
           {"state", "complete"}},
          {{"phase", "custom"}, {"startedAt", "2027-01-01T00:00:01Z"}, {"state", "running"}}}}}},
      {"summary",
       {{"requests",
         {{{"id", "request-1"},
           {"model", "m"},
           {"state", "completed"},
           {"startedAt", "2027-01-01T00:00:05Z"},
           {"durationMs", 2000},
           {"firstEventMs", 400},
           {"status", 200},
           {"context", {{"estimatedTokens", 1200}}}}}},
        {"compactions", {{{"state", "completed"}, {"startedAt", "2027-01-01T00:00:05Z"}}}},
        {"tools",
         {{{"name", "ask"},
           {"state", "completed"},
           {"startedAt", "2027-01-01T00:00:05Z"},
           {"durationMs", 3000},
           {"waitMs", 7000}},
          {{"name", "early"}, {"state", "failed"}}}}}}};
  std::optional<std::vector<ExportStep>> steps = ExportSteps(capture, ExportZone{});
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 4u);
  EXPECT_EQ((*steps)[0].name, "调用工具 · early");
  EXPECT_EQ((*steps)[0].status, "失败");
  EXPECT_EQ((*steps)[1].name, "请求模型 · request-1 · m");
  // 2,000 ms become 2.0 seconds, and the 400 ms to the first event are shown beside them, not
  // taken off.
  EXPECT_EQ((*steps)[1].duration, "2.0 秒 / 首个流事件 0.4 秒");
  EXPECT_EQ((*steps)[1].detail, "上下文估算 Token 1200 · HTTP 状态 200");
  EXPECT_EQ((*steps)[2].name, "压缩上下文");
  EXPECT_EQ((*steps)[2].duration, "未记录");
  // The wait is not part of durationMs: 3,000 ms stay 3.0 seconds of work although the wait of
  // 7,000 ms is longer.
  EXPECT_EQ((*steps)[3].duration, "执行 3.0 秒 / 等待用户 7.0 秒");

  std::optional<std::vector<ExportStep>> startup = ExportStartupSteps(capture, ExportZone{});
  ASSERT_TRUE(startup);
  ASSERT_EQ(startup->size(), 2u);
  // The phases come out by start time, second 1 before second 2, against their order in the
  // capture. A phase without a label of its own keeps its raw name.
  EXPECT_EQ((*startup)[0].name, "custom");
  EXPECT_EQ((*startup)[0].status, "执行中");
  EXPECT_EQ((*startup)[0].duration, "未记录");
  EXPECT_EQ((*startup)[1].name, "创建 Pi 进程");
  // Below a second the duration is given in milliseconds, with its fraction.
  EXPECT_EQ((*startup)[1].duration, "12.5 毫秒");
  // A capture without startup data gives no list at all, which callers can tell from an empty one.
  EXPECT_FALSE(ExportStartupSteps(ordered_json::object(), ExportZone{}));
}

// Ids are found at any depth, inside lists too, and whatever the case of the member's name.
// request-1 occurs twice but is kept once. "a.b" is refused for its dot and the 101-character id
// for its length, while letters, digits, "-" and "_" pass.
TEST(ExportStepsTest, BodyIdsAreCheckedAndCollectedOnce) {
  std::set<std::string> ids;
  CollectExportBodyIDs({{"requestBodyId", "request-1"},
                        {"list", {{{"ErrorBodyID", "request-1"}}, {{"bodyId", "a.b"}}}},
                        {"x", {{"responseBodyId", std::string(101, 'a')}}},
                        {"y", {{"bodyid", "ok_2-x"}}}},
                       &ids);
  EXPECT_EQ(ids, (std::set<std::string>{"request-1", "ok_2-x"}));
}

}  // namespace
}  // namespace pluvo::service::agentdebug
