/*
 * Runs ValidateFlowForSave on flows built as JSON and decoded by SaveCheck. One test holds flows
 * that must pass; the other is a table of refusals, each compared with the full message an author
 * would see.
 */
#include "services/server/internal/service/workflow/flow_save_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/workflow/graph_test_support.h"

namespace pluvo::service::workflow {
namespace {

using graphtest::Edge;
using graphtest::Flow;
using graphtest::Graph;
using graphtest::Node;

// Decoded as stored, without the roles parsing writes in, so that nodes keep the display
// names they were authored with.
Error SaveCheck(const std::vector<std::string>& nodes, const std::vector<std::string>& edges) {
  FlowDefinition definition;
  // Flow writes an empty publicContract, so the stages and outputs under test come from the
  // private graph alone.
  PLUVO_TRY(json::UnmarshalComplete(Flow(Graph(nodes, edges)), &definition));
  return ValidateFlowForSave(definition);
}

TEST(FlowSaveValidationTest, AcceptsAFlowWhoseNodesAllFeedAnOutput) {
  // The same kind of id in capitals is refused in the table below.
  const std::string id(64, 'f');
  PLUVO_EXPECT_OK(SaveCheck({Node("t", "text"), Node("img", "image", R"("config":{})")},
                            {Edge("e", "t", "text", "img", "prompt")}));
  // Only clip has no outgoing edge, so the walk starts there, reaches img over e4, and then brief,
  // style and ref over e1 to e3. The prompt of img may name brief because e1 connects the two.
  PLUVO_EXPECT_OK(SaveCheck(
      {Node("brief", "text"),
       Node("style", "text",
            R"("definition":{"role":"constant"},"value":{"items":[{"text":"水彩"}]})"),
       Node("ref", "image",
            Sprintf(R"("definition":{"role":"constant"},"value":{"resourceId":%q})", id)),
       Node("img", "image", R"j("config":{"prompt":"@[b](workflow-node://brief)"})j"),
       Node("clip", "video", R"("config":{})")},
      {Edge("e1", "brief", "text", "img", "prompt"), Edge("e2", "style", "text", "img", "prompt"),
       Edge("e3", "ref", "image", "img", "references"),
       Edge("e4", "img", "image", "clip", "references")}));
}

TEST(FlowSaveValidationTest, RefusesWithTheNodeToBlame) {
  struct Case {
    std::string name;
    std::vector<std::string> nodes;
    std::vector<std::string> edges;
    std::string message;
  };
  // A stage by its incoming edge, and an output since nothing leaves it.
  const std::string stage = Node("img", "image", R"("config":{})");
  // The edge leaves t, so a case that uses it must also list a node t.
  const std::string fed = Edge("fed", "t", "text", "img", "prompt");
  // Each case is built to reach one particular check. In "no output", img is a stage by its
  // declared role but has no edges, which does not make it an output. Two cases share a prompt in
  // img that names t, although t is linked only to other. Where an unconnected intro is added,
  // intro is the one reported, which pins the node pass before the reference check.
  const std::vector<Case> cases = {
      {"no stage", {Node("t", "text")}, {}, "invalid flow definition: 请至少添加一个生成步骤"},
      {"no output",
       {Node("img", "image", R"("config":{},"definition":{"role":"stage"})")},
       {},
       "invalid flow definition: 请至少将一个生成步骤设为对外输出"},
      {"unconnected text node",
       {Node("t", "text"), stage, Node("intro", "text")},
       {fed},
       "invalid flow definition: 节点「文字」（intro）：未连接到任何对外输出，请连接或删除该节点"},
      {"unconnected node named by its title",
       {Node("intro", "text", R"("title":" 开场 ")"), Node("t", "text"), stage},
       {fed},
       "invalid flow definition: 节点「开场」（intro）：未连接到任何对外输出，请连接或删除该节点"},
      {"text constant holding only an asset",
       {Node("k", "text", R"("definition":{"role":"constant"},"value":{"assetId":"a1"})"), stage},
       {Edge("e", "k", "text", "img", "prompt")},
       "invalid flow definition: 节点「文字」（k）：请设置有效的常量内容"},
      {"text constant without a value",
       {Node("k", "text", R"("definition":{"role":"constant","label":"旁白"})"), stage},
       {Edge("e", "k", "text", "img", "prompt")},
       "invalid flow definition: 节点「旁白」（k）：请设置有效的常量内容"},
      {"uploaded constant in capitals",
       {Node("ref", "image",
             Sprintf(R"("definition":{"role":"constant"},"value":{"resourceId":%q})",
                     std::string(64, 'F'))),
        stage},
       {Edge("e", "ref", "image", "img", "references")},
       "invalid flow definition: 节点「图片」（ref）：常量素材引用无效，请重新上传"},
      {"unconnected node before a broken reference",
       {Node("t", "text"), Node("other", "text"),
        Node("img", "image", R"j("config":{"prompt":"@[x](workflow-node://t)"})j"),
        Node("intro", "text")},
       {Edge("e1", "t", "text", "other", "prompt"), Edge("e2", "other", "text", "img", "prompt")},
       "invalid flow definition: 节点「文字」（intro）：未连接到任何对外输出，请连接或删除该节点"},
      {"broken reference",
       {Node("t", "text"), Node("other", "text"),
        Node("img", "image", R"j("config":{"prompt":"@[x](workflow-node://t)"})j")},
       {Edge("e1", "t", "text", "other", "prompt"), Edge("e2", "other", "text", "img", "prompt")},
       R"(invalid flow definition: 节点 "img" 引用的上游已断开，请重新连接或替换引用)"},
  };
  // The error kind and the text are checked separately, since callers may test for the kind while
  // authors read the text. The text also pins how a node is named: a title of " 开场 " appears
  // trimmed, and a constant's label takes the place of the default name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = SaveCheck(c.nodes, c.edges);
    EXPECT_TRUE(Is(err, ErrInvalidFlowDefinition));
    EXPECT_EQ(err.Message(), c.message);
  }
}

}  // namespace
}  // namespace pluvo::service::workflow
