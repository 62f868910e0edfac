/*
 * Checks how runtime output becomes text, how that text is normalised, and which tool calls count
 * as runtime logs. The first two tests run tables of input and expected text. The last starts from
 * one payload that passes and changes a single field per case, so a wrong answer points at the
 * rule for that field.
 */
#include "services/server/internal/service/agentapp/projection/runtime_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pluvo::service::agentapp::projection {
namespace {

using agentcontracts::AgentRuntimeEvent;

// Wraps JSON text as the optional raw field that the payload's designated initialisers take.
std::optional<json::Raw> Raw(std::string text) { return json::Raw(std::move(text)); }

TEST(RuntimeLogTextTest, ReadsBlocksAndRawOutput) {
  // The first case lists stderr before stdout in the JSON yet expects stdout first, which pins the
  // order of the output keys.
  struct Case {
    std::string name;
    AgentRuntimeEvent runtime;
    std::string text;
  } cases[] = {
      {"stdout and stderr", {.raw_output = Raw(R"({"stderr":" e ","stdout":"o"})")}, "o\ne"},
      {"no output key: sorted JSON",
       {.raw_output = Raw(R"({"b":1,"a":[true]})")},
       R"({"a":[true],"b":1})"},
      {"not JSON kept as it is", {.raw_output = Raw("plain <text>")}, "plain <text>"},
      {"null", {.raw_output = Raw("null")}, ""},
      {"list and number", {.raw_output = Raw(R"([" a ",null,{"text":"b"},3])")}, "a\nb\n3"},
      {"blocks before output",
       {.raw_output = Raw(R"("tail")"),
        .content = Raw(R"([{"type":"diff","oldText":"x","newText":"y"},)"
                       R"({"type":"text","text":"  "},{"type":"terminal","terminalId":"t1"}])")},
       "x\ny\nt1\ntail"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimeLogText(c.runtime), c.text) << c.name;
}

TEST(RuntimeLogTextTest, NormalisesEscapesCaseAndSpace) {
  // In the cut sequence no letter follows, so everything from the escape on goes, and the blank
  // before it goes too.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[31mFailed\x1b[0m  to\n\tLoad", "failed to load"},
      {"keep \x1b bare escape", "keep \x1b bare escape"},
      {"cut \x1b[12", "cut"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeRuntimeLogText(c.in), c.out) << c.in;
}

TEST(IsToolRuntimeLogTest, OnlyBareToolCallsWithAgentLogMarkers) {
  const AgentRuntimeEvent bare{
      .kind = "toolCall",
      .tool_call_id = "call-1",
      .title = "call-1",
      .raw_output = Raw(R"({"stderr":"\u001b[33mFAILED TO   LOAD skill\u001b[0m x"})")};
  // Must hold first: otherwise the cases below could be false for a reason other than the field
  // they change.
  EXPECT_TRUE(IsToolRuntimeLog(bare));
  struct Case {
    std::string name;
    AgentRuntimeEvent runtime;
  } kept[] = {
      {"plan kind",
       [&] {
         auto r = bare;
         r.kind = "plan";
         return r;
       }()},
      {"read kind",
       [&] {
         auto r = bare;
         r.tool_kind = "read";
         return r;
       }()},
      {"real title",
       [&] {
         auto r = bare;
         r.title = "Load skills";
         return r;
       }()},
      {"locations",
       [&] {
         auto r = bare;
         r.locations = Raw(R"([{"path":"a"}])");
         return r;
       }()},
      {"input",
       [&] {
         auto r = bare;
         r.raw_input = Raw(R"({"cmd":"ls"})");
         return r;
       }()},
      {"diff",
       [&] {
         auto r = bare;
         r.content = Raw(R"([{"type":"diff","oldText":"a","newText":"b"}])");
         return r;
       }()},
      {"no marker",
       [&] {
         // A JSON string is valid output; only the missing marker keeps this one a tool call.
         auto r = bare;
         r.raw_output = Raw(R"("all fine")");
         return r;
       }()},
  };
  for (const Case& c : kept) EXPECT_FALSE(IsToolRuntimeLog(c.runtime)) << c.name;
  // Covers the other accepted forms together: the update kind, "other" with blanks around it, and
  // a title that begins with a time stamp.
  AgentRuntimeEvent stamped = bare;
  stamped.kind = "toolCallUpdate";
  stamped.tool_kind = " other ";
  stamped.title = "2026-12-28T08:00 run";
  EXPECT_TRUE(IsToolRuntimeLog(stamped)) << "a time stamp is no title";
}

}  // namespace
}  // namespace pluvo::service::agentapp::projection
