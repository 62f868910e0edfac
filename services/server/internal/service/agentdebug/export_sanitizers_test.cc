/*
 * Feeds built inputs to the capture and message sanitisers and parses the returned JSON to see
 * what was kept, dropped or redacted. Record lists are numbered from r0, so an id shows at which
 * end a list was cut. The capture tests go from the count cap to the byte limit and then to inputs
 * that must fail. The message tests cover payloads that fit, payloads that must share the room,
 * and one content too large to keep.
 */
#include "services/server/internal/service/agentdebug/export_sanitizers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/testing/assert_assign.h"

namespace pluvo::service::agentdebug {
namespace {

using nlohmann::ordered_json;

ordered_json Records(int n, size_t filler = 0) {
  ordered_json list = ordered_json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", "r" + std::to_string(i)}, {"note", std::string(filler, 'x')}});
  }
  return list;
}

// Of 600 requests the cap keeps r0 to r499, so 600 - 500 = 100 are reported as dropped.
TEST(ExportCaptureTest, KeepsTheFirstRecordsAndCountsTheDropped) {
  ordered_json capture = {
      {"manifest", {{"state", "complete"}}},
      {"summary",
       {{"requests", Records(600)}, {"apiKey", "sk-live-0123456789abcdef"}, {"finished", true}}}};
  PLUVO_ASSERT_OK_AND_ASSIGN(SanitizedBody out, SanitizeExportCapture(capture));
  EXPECT_TRUE(out.shortened);
  ordered_json back = ordered_json::parse(out.json);
  const ordered_json& summary = back["summary"];
  ASSERT_EQ(summary["requests"].size(), 500u);
  EXPECT_EQ(summary["requests"][0]["id"], "r0");
  EXPECT_EQ(summary["requests"][499]["id"], "r499");
  // The exact comparison also proves that a list which lost nothing has no entry here.
  EXPECT_EQ(summary["exportDroppedRecords"], ordered_json({{"requests", 100}}));
  EXPECT_EQ(summary["exportTruncated"], true);
  EXPECT_EQ(summary["apiKey"], kRedacted);
  EXPECT_EQ(back["manifest"]["state"], "complete");
  EXPECT_EQ(out.json.find("sk-live"), std::string::npos);
}

// The exact text pins three rules: members come out in ascending order although tools was put in
// before requests, an empty list stays, and exportDroppedRecords is absent when nothing was
// dropped.
TEST(ExportCaptureTest, SmallCaptureIsWholeAndNotCut) {
  ordered_json capture = {{"summary", {{"tools", Records(3)}, {"requests", ordered_json::array()}}}};
  PLUVO_ASSERT_OK_AND_ASSIGN(SanitizedBody out, SanitizeExportCapture(capture));
  EXPECT_FALSE(out.shortened);
  EXPECT_EQ(out.json,
            R"({"summary":{"exportTruncated":false,"requests":[],"tools":[)"
            R"({"id":"r0","note":""},{"id":"r1","note":""},{"id":"r2","note":""}]}})");
}

// The count cap alone does not suffice here: 2,000 tools of about 1,325 bytes make some 2.6 MB.
// More tools must go until the text fits, while the two short lists stay whole.
TEST(ExportCaptureTest, OversizedCaptureLosesToolsFromTheEndFirst) {
  ordered_json capture = {{"summary",
                           {{"requests", Records(10, 1000)},
                            {"compactions", Records(10, 1000)},
                            {"tools", Records(2500, 1300)}}}};
  PLUVO_ASSERT_OK_AND_ASSIGN(SanitizedBody out, SanitizeExportCapture(capture));
  EXPECT_TRUE(out.shortened);
  EXPECT_LE(out.json.size(), kExportFileLimit);
  ordered_json summary = ordered_json::parse(out.json)["summary"];
  EXPECT_EQ(summary["requests"].size(), 10u);
  EXPECT_EQ(summary["compactions"].size(), 10u);
  const size_t kept = summary["tools"].size();
  ASSERT_GT(kept, 1000u);
  ASSERT_LT(kept, 2000u);
  // The last kept id matches its index, so records went from the end and left no gap.
  EXPECT_EQ(summary["tools"][kept - 1]["id"], "r" + std::to_string(kept - 1));
  // The count joins both causes: the 500 tools beyond the cap and those dropped for size.
  EXPECT_EQ(summary["exportDroppedRecords"], ordered_json({{"tools", 2500 - kept}}));
}

TEST(ExportCaptureTest, RefusesWhatItCannotExport) {
  ordered_json big = {{"summary", ordered_json::object()}};
  // Twelve strings of 200,000 bytes make 2.4 MB outside the record lists, so dropping records
  // cannot bring the capture under 2,097,152 bytes.
  for (int i = 0; i < 12; ++i) big["summary"]["m" + std::to_string(i)] = std::string(200000, 'y');
  struct Case {
    const char* name;
    ordered_json capture;
    const char* error;
  } cases[] = {
      {"no summary", {{"manifest", ordered_json::object()}}, "summary"},
      {"not an object", ordered_json::array(), "capture"},
      {"list that is no list", {{"summary", {{"tools", 3}}}}, "tools"},
      {"too large without lists", big, "timing summary exceeds export limit"},
  };
  for (const Case& c : cases) {
    Result<SanitizedBody> out = SanitizeExportCapture(c.capture);
    ASSERT_FALSE(out.ok()) << c.name;
    // Only a fragment is compared, enough to show that the error names the part that was refused.
    EXPECT_NE(out.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << out.error().Message();
  }
}

chat::AgentChatMessageRecord Message(std::string id, std::string role, std::string content) {
  chat::AgentChatMessageRecord m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(ExportMessagesTest, KeepsTheTimelineAndFillsPayloadsThatFit) {
  chat::AgentChatMessageRecord tool = Message("m1", "tool", "done Bearer abcdefghijklmnop");
  tool.title = "读取文档";
  // Raw holds JSON text, so a string value needs its own quotes inside the literal.
  tool.metadata["toolName"] = json::Raw(R"("read_document")");
  tool.metadata["arguments"] = json::Raw(R"({"path":"a.md"})");
  tool.metadata["apiKey"] = json::Raw(R"("sk-live-0123456789abcdef")");
  PLUVO_ASSERT_OK_AND_ASSIGN(SanitizedBody out, SanitizeExportMessages({tool}));
  EXPECT_FALSE(out.shortened);
  EXPECT_EQ(out.json.find("abcdefghijklmnop"), std::string::npos);
  EXPECT_EQ(out.json.find("sk-live"), std::string::npos);
  ordered_json back = ordered_json::parse(out.json);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["metadata"]["toolName"], "read_document");
  EXPECT_EQ(back[0]["metadata"]["arguments"], ordered_json({{"path", "a.md"}}));
  EXPECT_EQ(back[0]["metadata"]["apiKey"], kRedacted);
  EXPECT_EQ(back[0]["title"], "读取文档");
  std::vector<std::string> keys;
  for (const auto& [key, value] : back[0].items()) keys.push_back(key);
  // The comparison is exact, so it checks the ascending order and also that no member without a
  // value is written.
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "id", "metadata", "role", "title"}));

  PLUVO_ASSERT_OK_AND_ASSIGN(SanitizedBody none, SanitizeExportMessages({}));
  EXPECT_EQ(none.json, "[]");
  EXPECT_FALSE(none.shortened);
}

// The payloads come to 20 MB, while the limit leaves about 209 bytes a message (2,097,152 /
// 10,000), structure included. No message may be dropped; only the texts give way.
TEST(ExportMessagesTest, ManyLargeMessagesShareTheRoomAndKeepTheirStructure) {
  std::vector<chat::AgentChatMessageRecord> messages;
  for (int i = 0; i < 10000; ++i) {
    chat::AgentChatMessageRecord m = Message("m" + std::to_string(i), "tool", std::string(1000, 'c'));
    m.metadata["toolName"] = json::Raw(R"("write")");
    m.metadata["arguments"] = json::Raw("\"" + std::string(1000, 'a') + "\"");
    messages.push_back(std::move(m));
  }
  PLUVO_ASSERT_OK_AND_ASSIGN(SanitizedBody out, SanitizeExportMessages(messages));
  EXPECT_TRUE(out.shortened);
  EXPECT_LE(out.json.size(), kExportFileLimit);
  ordered_json back = ordered_json::parse(out.json);
  ASSERT_EQ(back.size(), 10000u);
  for (const ordered_json& m : back) {
    ASSERT_EQ(m["metadata"]["toolName"], "write");
    ASSERT_EQ(m["role"], "tool");
    ASSERT_LT(m["content"].get<std::string>().size(), 1000u);
  }
}

// 3 << 20 is 3,145,728 bytes, more than the whole file may hold. The content is replaced as a
// whole instead of being cut to its share.
TEST(ExportMessagesTest, AContentBeyondTheSanitiserLimitBecomesItsPlaceholder) {
  PLUVO_ASSERT_OK_AND_ASSIGN(
      SanitizedBody out, SanitizeExportMessages({Message("m1", "user", std::string(3 << 20, 'z'))}));
  ordered_json back = ordered_json::parse(out.json);
  EXPECT_EQ(back[0]["content"], kBodyTooLarge);
}

}  // namespace
}  // namespace pluvo::service::agentdebug
