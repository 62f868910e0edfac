#include "services/server/internal/service/workflow/flow_prompt_references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/workflow/graph_test_support.h"

namespace pluvo::service::workflow {
namespace {

using graphtest::Edge;
using graphtest::Flow;
using graphtest::Graph;
using graphtest::Node;

// Writes each reference as [scheme|target].
Result<std::string> Bracket(std::string_view scheme, std::string_view target, std::string_view) {
  return "[" + std::string(scheme) + "|" + std::string(target) + "]";
}

// Parses a fixture and reports a failure without stopping the test. EXPECT is used because the
// ASSERT macros need a function returning void; after a failed parse the caller goes on with an
// empty graph.
WorkflowGraph MustGraph(std::string_view text) {
  Result<WorkflowGraph> graph = ParseGraph(text);
  EXPECT_TRUE(graph.ok()) << graph.error().Message();
  return graph.ok() ? *graph : WorkflowGraph{};
}

TEST(FlowPromptReferencesTest, ExpandsBothFormsWithDecodedTargets) {
  struct Case {
    std::string prompt;
    std::string expanded;  // empty: an invalid reference
  };
  // Percent escapes are decoded but a plus sign stays, so a%20b+c becomes "a b+c". The angle
  // bracket form also takes raw spaces, and a label may be empty or hold an escaped bracket. A
  // link without the @, or with another scheme such as https, is left as written. The last three
  // fail for different reasons: digits that are not hexadecimal, an escape cut short, and a target
  // that is blank once decoded.
  const std::vector<Case> cases = {
      {"a @[x](workflow-node://n1) b", "a [workflow-node|n1] b"},
      {"a @[x](<workflow-node://n1>) b", "a [workflow-node|n1] b"},
      {"@[x](workflow-prompt://a%20b+c)", "[workflow-prompt|a b+c]"},
      {"@[x](<prompt-pack://id with space>)!", "[prompt-pack|id with space]!"},
      {R"j(@[a\]b](workflow-node://n)@[](workflow-node://m))j",
       "[workflow-node|n][workflow-node|m]"},
      {"[x](workflow-node://n) and @[x](https://example.com)",
       "[x](workflow-node://n) and @[x](https://example.com)"},
      {"no references at all", "no references at all"},
      {"@[x](workflow-node://%zz)", ""},
      {"@[x](workflow-node://ab%2)", ""},
      {"@[x](<workflow-node://%20%09>)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    Result<std::string> expanded = ExpandFlowPromptReferences(c.prompt, Bracket);
    // An empty expectation selects the error branch, so this table cannot hold a case whose valid
    // expansion is empty.
    if (c.expanded.empty()) {
      ASSERT_FALSE(expanded.ok());
      EXPECT_TRUE(Is(expanded.error(), ErrInvalidFlowDefinition));
      EXPECT_EQ(expanded.error().Message(),
                "invalid flow definition: invalid workflow prompt reference");
    } else {
      EXPECT_THAT(expanded, testsupport::IsOkAndHolds(c.expanded));
    }
  }
  // An error from the callback must come back as it is, without being turned into an invalid flow
  // definition error.
  const Error refused = Sentinel("refused");
  Result<std::string> failed = ExpandFlowPromptReferences(
      "@[x](workflow-node://n)",
      [&](std::string_view, std::string_view, std::string_view written) -> Result<std::string> {
        // The third argument is the whole reference as the author wrote it, from the @ to the
        // closing bracket, which lets a callback leave it in place.
        EXPECT_EQ(written, "@[x](workflow-node://n)");
        return refused;
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().SameAs(refused));
}

TEST(FlowPromptReferencesTest, ExpansionStopsAtOneMebibyte) {
  struct Case {
    std::string name;
    std::string prompt;
    size_t replacement;
    bool fits;
  };
  const std::string ref = "@[x](workflow-node://n)";
  // The limit is tested against the text written up to and including a replacement. Two bytes of
  // "ab" plus a replacement of the limit less one make the limit plus one, which is refused. The
  // four bytes of "tail" come after the last replacement and are accepted, although the result is
  // then four bytes over the limit.
  const std::vector<Case> cases = {
      {"exactly the limit", ref, kFlowPromptExpansionLimit, true},
      {"one byte more", ref, kFlowPromptExpansionLimit + 1, false},
      {"text before counts", "ab" + ref, kFlowPromptExpansionLimit - 1, false},
      {"text after does not count", ref + "tail", kFlowPromptExpansionLimit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> expanded = ExpandFlowPromptReferences(
        c.prompt, [&](std::string_view, std::string_view, std::string_view) -> Result<std::string> {
          return std::string(c.replacement, 'x');
        });
    if (c.fits) {
      PLUVO_ASSERT_OK(expanded);
      // The reference itself vanishes from the result: with "tail" this is 27 - 23 plus the
      // replacement, so the limit plus four.
      EXPECT_EQ(expanded->size(), c.prompt.size() - ref.size() + c.replacement);
    } else {
      ASSERT_FALSE(expanded.ok());
      EXPECT_TRUE(Is(expanded.error(), ErrInvalidFlowDefinition));
      EXPECT_EQ(expanded.error().Message(),
                "invalid flow definition: expanded workflow prompt is too large");
    }
  }
  // The expansion ends where it passes the limit; later references are never resolved.
  int calls = 0;
  Result<std::string> stopped = ExpandFlowPromptReferences(
      ref + ref + ref,
      [&](std::string_view, std::string_view, std::string_view) -> Result<std::string> {
        ++calls;
        // Half the limit plus one fits once, but two of them pass the limit by two bytes, so the
        // third reference must not reach the callback.
        return std::string(kFlowPromptExpansionLimit / 2 + 1, 'x');
      });
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(calls, 2);
}

TEST(FlowPromptReferencesTest, SaveCheckRefusesDisconnectedNodeReferences) {
  // The prompt holds one node reference and one pack reference. Only the first needs an edge, so
  // the same node passes with the edge from ref and fails once it is gone.
  const std::string image =
      Node("img", "image",
           R"j("config":{"prompt":"用 @[参考](workflow-node://ref) 和 @[p](prompt-pack://e1)"})j");
  PLUVO_EXPECT_OK(ValidateFlowPromptReferences(MustGraph(
      Graph({Node("ref", "image"), image}, {Edge("e", "ref", "image", "img", "references")}))));
  // The node ref still exists here; the missing edge alone makes the reference invalid. The
  // message names img, the node whose prompt must be mended, and not the node it refers to.
  Error err = ValidateFlowPromptReferences(MustGraph(Graph({Node("ref", "image"), image}, {})));
  EXPECT_TRUE(Is(err, ErrInvalidFlowDefinition));
  EXPECT_EQ(err.Message(),
            R"(invalid flow definition: 节点 "img" 引用的上游已断开，请重新连接或替换引用)");
  // A target that cannot be decoded gives the syntax message instead of the one about a
  // disconnected node.
  Error malformed = ValidateFlowPromptReferences(MustGraph(
      Graph({Node("a", "text", R"j("config":{"prompt":"@[x](workflow-node://%g0)"})j")}, {})));
  EXPECT_EQ(malformed.Message(), "invalid flow definition: invalid workflow prompt reference");
}

TEST(FlowPromptReferencesTest, StagePromptComposesReferencesAndUpstreamTexts) {
  struct Case {
    std::string name;
    std::string prompt;
    std::string want;  // or the error text
    bool ok = true;
  };
  // In the first case the reference to topic turns into its own text and that of detail, trimmed
  // and joined by a line break, "猫\n黑色". Topic is then left out of the texts appended at the end,
  // so only the style line follows. When no text node is referenced, both upstream texts are
  // appended after the prompt, or stand alone if the prompt is empty. Several tokens of one media
  // node are joined with "、".
  const std::vector<Case> cases = {
      {"referenced text appears once, in place", "先看 @[主题](workflow-node://topic) 再画",
       "先看 猫\n黑色 再画\n风格：水彩"},
      {"media references become tokens", "参考 @[图](<workflow-node://pic>)",
       "参考 @图片1、@图片2\n猫\n黑色\n风格：水彩"},
      {"pack prompt stays as written", "@[p](prompt-pack://e1)",
       "@[p](prompt-pack://e1)\n猫\n黑色\n风格：水彩"},
      {"no prompt", "", "猫\n黑色\n风格：水彩"},
      {"unpinned workflow prompt", "@[p](workflow-prompt://slug)",
       "invalid flow run input: workflow prompt was not pinned", false},
      {"disconnected node", "@[x](workflow-node://loose)",
       "invalid flow run input: 引用的上游节点已断开", false},
      {"media without tokens", "@[x](workflow-node://bare)",
       R"(invalid flow run input: 引用的上游节点 "bare" 没有可用素材)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // topic is an input that appends its upstream "detail" (reached twice, counted once);
    // style is a constant whose replace mode drops its own upstream text.
    WorkflowGraph graph = MustGraph(
        Graph({Node("detail", "text", R"("value":{"text":" 黑色 "})"),
               Node("topic", "text", R"("definition":{"role":"input"})"),
               Node("style", "text", R"("value":{"text":"风格：水彩","textMode":"replace"})"),
               Node("ignored", "text", R"("value":{"text":"不出现"})"), Node("pic", "image"),
               Node("bare", "image"), Node("loose", "text"),
               Node("stage", "image", Sprintf(R"("config":{"prompt":%q})", c.prompt))},
              {Edge("e1", "detail", "text", "topic", "prompt"),
               Edge("e2", "ignored", "text", "style", "prompt"),
               Edge("e3", "topic", "text", "stage", "prompt"),
               Edge("e4", "style", "text", "stage", "prompt"),
               Edge("e5", "pic", "image", "stage", "references"),
               Edge("e6", "bare", "image", "stage", "references"),
               Edge("e7", "detail", "text", "topic", "prompt")}));
    // The spaces around the input, like those around the value of detail, must be gone from the
    // composed prompt.
    FlowRunInputs inputs = {{"topic", FlowRunInputValue{.text = " 猫 "}}};
    // The node bare has an edge to the stage but no tokens. That is an error just in the case that
    // refers to it; the others succeed with it connected.
    FlowReferenceTokens tokens = {{"pic", {"@图片1", "@图片2"}}};
    Result<std::string> prompt = FlowStagePrompt(graph, inputs, tokens, *graph.NodeByID("stage"));
    if (c.ok) {
      EXPECT_THAT(prompt, testsupport::IsOkAndHolds(c.want));
    } else {
      ASSERT_FALSE(prompt.ok());
      EXPECT_TRUE(Is(prompt.error(), ErrInvalidFlowRunInput));
      EXPECT_EQ(prompt.error().Message(), c.want);
    }
  }
}

TEST(FlowPromptReferencesTest, UploadedConstantsMustNameAPackFile) {
  // A resource id is accepted here as 64 lowercase characters; the refused cases below change
  // either the case or the length.
  const std::string id(64, 'a');
  // Puts the given value on the constant image node c. The text constant t and the image node in,
  // which has no value, are there to show that neither yields a resource reference.
  auto flow = [&](std::string_view value) {
    Result<FlowDefinition> definition = ParseFlowDefinition(Flow(Graph(
        {Node("t", "text", R"("value":{"text":"常量"})"), Node("in", "image"),
         Node("c", "image", Sprintf(R"("definition":{"role":"constant"},"value":%s)", value))},
        {})));
    EXPECT_TRUE(definition.ok()) << definition.error().Message();
    return definition.ok() ? *definition : FlowDefinition{};
  };
  Result<std::vector<FlowResourceReference>> found =
      UploadedFlowResources(flow(Sprintf(R"({"resourceId":%q})", id)));
  PLUVO_ASSERT_OK(found);
  EXPECT_EQ(
      *found,
      (std::vector<FlowResourceReference>{{.node_id = "c", .resource_id = id, .kind = "image"}}));
  struct Case {
    std::string value;
    std::string reason;
  };
  // The first two cases have a resourceId in the wrong form: uppercase, then one character short.
  // The last two carry a url, and the final one shows that a valid resourceId does not excuse a
  // url inside items.
  const std::vector<Case> cases = {
      {Sprintf(R"({"resourceId":%q})", std::string(64, 'A')), "常量素材引用无效，请重新上传"},
      {Sprintf(R"({"resourceId":%q})", std::string(63, 'a')), "常量素材引用无效，请重新上传"},
      {R"({"url":"https://example.com/a.png"})", "常量素材只能使用上传到技能包的文件，请重新上传"},
      {Sprintf(R"({"resourceId":%q,"items":[{"url":"u"}]})", id),
       "常量素材只能使用上传到技能包的文件，请重新上传"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<std::vector<FlowResourceReference>> refs = UploadedFlowResources(flow(c.value));
    ASSERT_FALSE(refs.ok());
    EXPECT_TRUE(Is(refs.error(), ErrInvalidFlowDefinition));
    // The prefix is fixed because node c is the one at fault in every case; only the reason
    // changes.
    EXPECT_EQ(refs.error().Message(), "invalid flow definition: 节点「图片」（c）：" + c.reason);
  }
}

}  // namespace
}  // namespace pluvo::service::workflow
