/*
 * Checks flow definitions through their JSON: small graphs built with the graphtest helpers are
 * parsed, then written back or turned into a derived contract, and the outcome is mostly compared
 * as exact text. Comparing whole documents pins key order, omitted keys and default labels
 * together, so a change to one of them shows up here. Refused definitions are checked by sentinel
 * as well as by message. The last test reads the contract's fields directly to check stage order
 * and dependencies.
 */
#include "services/server/internal/service/workflow/flow_definition.h"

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

// A parse failure is recorded with EXPECT_TRUE because the ASSERT macros need a function returning
// void. The early return then keeps a failed result from being dereferenced, and the caller's
// comparison fails as well.
std::string ContractJSON(std::string_view flow) {
  Result<FlowDefinition> definition = ParseFlowDefinition(flow);
  EXPECT_TRUE(definition.ok()) << definition.error().Message();
  if (!definition.ok()) return "";
  return json::MarshalChecked(DeriveFlowContract(*definition)).value();
}

TEST(FlowDefinitionTest, EmptyDefinitionJSON) {
  // Two leading spaces and the trailing space and tab are trimmed, so the stored title holds the
  // bare name.
  EXPECT_EQ(EmptyFlowDefinitionJSON("  未命名工作流 \t"),
            R"({"privateGraph":{"edges":[],"nodes":[],"schemaVersion":3},"publicContract":{},)"
            R"("schemaVersion":2,"title":"未命名工作流"})");
  // A title made only of blanks trims to nothing, and the key is then absent instead of being
  // written with an empty value.
  EXPECT_EQ(EmptyFlowDefinitionJSON("   "),
            R"({"privateGraph":{"edges":[],"nodes":[],"schemaVersion":3},"publicContract":{},)"
            R"("schemaVersion":2})");
  // A new flow must pass the parser's validation, which means an empty graph with an empty
  // contract counts as valid.
  PLUVO_EXPECT_OK(ParseFlowDefinition(EmptyFlowDefinitionJSON("x")));
}

TEST(FlowDefinitionTest, ParseNormalisesRolesAndRunSettingsOnce) {
  // No node states a role, so all three are inferred: t has no content and becomes an input, k
  // holds the text "fixed" and becomes a constant, and img has a config and incoming edges and
  // becomes a stage. The graph is given as schema version 2, and the config carries a candidate
  // count, a route id and params so that their removal can be seen.
  const std::string flow = Flow(
      Graph({Node("t", "text"), Node("k", "text", R"("value":{"text":"fixed"})"),
             Node("img", "image",
                  R"("title":"封面","config":{"prompt":"p","candidateCount":4,)"
                  R"("routeId":"r1","params":{"size":"1k"}})")},
            {Edge("e1", "t", "text", "img", "prompt"), Edge("e2", "k", "text", "img", "prompt")},
            2),
      R"("name":"n","unknown":true)");
  Result<FlowDefinition> first = ParseFlowDefinition(flow);
  PLUVO_ASSERT_OK(first);
  Result<std::string> written = MarshalFlowDefinition(*first);
  PLUVO_ASSERT_OK(written);
  // The graph version is raised from 2 to 3, the config keeps only its prompt, and the undeclared
  // key "unknown" is gone. The stage's title supplies both its label and its output label, while
  // the untitled input gets the default label of its kind and is required.
  EXPECT_EQ(
      *written,
      R"({"name":"n","privateGraph":{"edges":[{"id":"e1","source":"t","sourcePort":"text",)"
      R"("target":"img","targetPort":"prompt"},{"id":"e2","source":"k","sourcePort":"text",)"
      R"("target":"img","targetPort":"prompt"}],"nodes":[{"definition":{"role":"input",)"
      R"("label":"文字输入","required":true},"id":"t","kind":"text","position":{"x":1,"y":2}},)"
      R"({"definition":{"role":"constant"},"id":"k","kind":"text","position":{"x":1,"y":2},)"
      R"("value":{"items":null,"text":"fixed"}},{"definition":{"role":"stage","label":"封面",)"
      R"("output":true,"outputLabel":"封面"},"config":{"prompt":"p"},"id":"img","kind":)"
      R"("image","position":{"x":1,"y":2},"title":"封面"}],"schemaVersion":3},)"
      R"("publicContract":{},"schemaVersion":2})");
  // Normalising must be stable: parsing the written form finds the roles already stated and has to
  // give the same bytes again.
  Result<FlowDefinition> second = ParseFlowDefinition(*written);
  PLUVO_ASSERT_OK(second);
  EXPECT_THAT(MarshalFlowDefinition(*second), testsupport::IsOkAndHolds(*written));
  // The derived contract must not change either, although the first definition inferred its roles
  // and the second read them from the text.
  EXPECT_EQ(json::MarshalChecked(DeriveFlowContract(*second)).value(),
            json::MarshalChecked(DeriveFlowContract(*first)).value());
}

TEST(FlowDefinitionTest, TextIntoImagePromptDerivesInputStageAndOutput) {
  // Nothing is stored in the public contract, so every entry comes from the graph and the labels
  // are the defaults for text and image. The image node appears twice, as a stage and as an
  // output, since it feeds no further stage. Its upstream t is an input and not a stage, so no
  // dependency is written.
  EXPECT_EQ(ContractJSON(Flow(Graph({Node("t", "text"), Node("img", "image", R"("config":{})")},
                                    {Edge("e", "t", "text", "img", "prompt")}),
                              R"("title":"  封面流 ")")),
            R"({"inputs":[{"key":"t","label":"文字输入","required":true,"type":"text"}],)"
            R"("outputs":[{"key":"img","label":"生成图片","type":"image"}],)"
            R"("stages":[{"id":"img","kind":"image","title":"生成图片"}],"title":"封面流"})");
}

TEST(FlowDefinitionTest, RefusesInvalidDefinitions) {
  struct Case {
    std::string name;
    std::string flow;
    std::string message;
    const Error* also = nullptr;  // a second sentinel the error must keep
  };
  // An empty graph is valid, so the rows built on it get past the graph check and fail on the
  // contract or prompt reference rule they are meant for.
  const std::string graph = Graph({}, {});
  // Rows 6 to 11 receive their flow text further down by index. A row inserted before them shifts
  // those indices, so the assignments have to be renumbered with it.
  const std::vector<Case> cases = {
      {"schema version 3",
       R"({"schemaVersion":3,"privateGraph":{"schemaVersion":3},"publicContract":{}})",
       "unsupported flow definition schema version: got 3, supported up to 2",
       &ErrUnsupportedFlowDefinitionSchema},
      {"schema version 0", R"({"privateGraph":{"schemaVersion":3}})",
       "invalid flow definition: schemaVersion must be >= 1, got 0"},
      {"undecodable", R"({"schemaVersion":"2"})", ""},
      {"graph too new", Flow(Graph({}, {}, 4)),
       "invalid flow definition: private graph: unsupported workflow graph schema version: got "
       "4, supported up to 3",
       &ErrUnsupportedWorkflowGraphSchema},
      {"graph invalid", Flow(Graph({Node("a", "Text")}, {})),
       R"(invalid flow definition: private graph: invalid workflow graph: node "a" has unknown kind "Text")",
       &ErrInvalidWorkflowGraph},
      {"nested flow",
       Flow(Graph({Node("f", "flow", R"("config":{"flow":{"packId":"p","slug":"s"}})")}, {})),
       "invalid flow definition: nested subworkflow definitions are not supported"},
      {"blank input key", Flow(graph) + "", "invalid flow definition: input with empty key"},
      {"inputs differing by blanks", "", R"(invalid flow definition: duplicate input key "a")"},
      {"output type in capitals", "",
       R"(invalid flow definition: output "o" has unknown type "Image")"},
      {"stage without title", "", "invalid flow definition: stage requires id and title"},
      {"duplicate stage", "", R"(invalid flow definition: duplicate stage id "s")"},
      {"blank prompt ref", "", "invalid flow definition: prompt ref with empty slug"},
  };
  std::vector<Case> table = cases;
  // Wraps a contract in an otherwise valid version 1 definition. extra is pasted in directly after
  // the contract, so it has to bring its own leading comma.
  auto with_contract = [&](std::string_view contract, std::string_view extra = "") {
    return Sprintf(R"({"schemaVersion":1,"privateGraph":%s,"publicContract":%s%s})", graph,
                   contract, extra);
  };
  table[6].flow = with_contract(R"({"inputs":[{"key":" ","type":"text"}]})");
  // Keys are compared after trimming: "a" and " a " are the same key, and the message quotes the
  // trimmed form.
  table[7].flow =
      with_contract(R"({"inputs":[{"key":"a","type":"text"},{"key":" a ","type":"image"}]})");
  // The type must match exactly, so "Image" is unknown although "image" is a valid type; the key "
  // o" is reported trimmed as "o".
  table[8].flow = with_contract(R"({"outputs":[{"key":" o","type":"Image"}]})");
  table[9].flow = with_contract(R"({"stages":[{"id":"s","title":"  "}]})");
  // Stage ids are trimmed before they are compared too, so " s" collides with "s" even though the
  // titles differ.
  table[10].flow = with_contract(R"({"stages":[{"id":"s","title":"a"},{"id":" s","title":"b"}]})");
  table[11].flow = with_contract("{}", R"(,"promptRefs":[{"packId":"p","slug":" "}])");
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Result<FlowDefinition> definition = ParseFlowDefinition(c.flow);
    // Stops the test when a row parses by mistake, because the checks below read the error, which
    // only a failed result has.
    ASSERT_FALSE(definition.ok());
    // A version that is too new is reported under its own sentinel, and its message lacks the
    // "invalid flow definition" prefix. Callers can thus tell a newer format from a broken
    // definition.
    if (c.also == &ErrUnsupportedFlowDefinitionSchema) {
      EXPECT_TRUE(Is(definition.error(), ErrUnsupportedFlowDefinitionSchema));
    } else {
      EXPECT_TRUE(Is(definition.error(), ErrInvalidFlowDefinition));
      // Graph failures must match two sentinels at once, the flow's and the graph's, so wrapping
      // may not flatten the inner error into text.
      if (c.also != nullptr) {
        EXPECT_TRUE(Is(definition.error(), *c.also));
      }
    }
    // A row without a message is checked by prefix only, as the remaining text comes from the JSON
    // decoder.
    if (c.message.empty()) {
      EXPECT_TRUE(strings::HasPrefix(definition.error().Message(),
                                     "invalid flow definition: decoding flow JSON: "))
          << definition.error().Message();
    } else {
      EXPECT_EQ(definition.error().Message(), c.message);
    }
  }
}

TEST(FlowDefinitionTest, StoredContractAndDefinitionsShapeTheDerivedContract) {
  struct Case {
    std::string name;
    std::string flow;
    std::string contract;
  };
  // The config alone does not make this node a stage; the edge from t below supplies the incoming
  // edge that the inference also needs.
  const std::string fed_image = Node("img", "image", R"("config":{})");
  const std::string edge = Edge("e", "t", "text", "img", "prompt");
  // The rows show the order of precedence. A stored input without "required" turns t optional but
  // keeps the default label. Stored labels and titles are trimmed and replace the defaults, and
  // the contract's title beats the flow's "T". A label in the node's own definition beats the
  // stored one, so t is shown as "话题" and not "主题". In the last row an empty item list or a bare
  // resource id still leaves a node an input, while c has a URL, becomes a constant and stays out
  // of the contract.
  const std::vector<Case> cases = {
      {"stored input makes it optional",
       Sprintf(R"({"schemaVersion":1,"privateGraph":%s,)"
               R"("publicContract":{"inputs":[{"key":"t","type":"text"}]}})",
               Graph({Node("t", "text"), fed_image}, {edge})),
       R"({"inputs":[{"key":"t","label":"文字输入","type":"text"}],"outputs":[{"key":"img",)"
       R"("label":"生成图片","type":"image"}],"stages":[{"id":"img","kind":"image",)"
       R"("title":"生成图片"}]})"},
      {"stored overrides",
       Sprintf(R"({"schemaVersion":1,"privateGraph":%s,"publicContract":{"title":" 契约 ",)"
               R"("inputs":[{"key":" t ","label":" 主题 ","type":"text"}],)"
               R"("outputs":[{"key":"img","label":" 成图 ","type":"image"}],)"
               R"("stages":[{"id":"img","title":" 画 ","description":" 说明 "}]},"title":"T"})",
               Graph({Node("t", "text", R"("definition":{"role":"input"})"), fed_image}, {edge})),
       R"({"inputs":[{"key":"t","label":"主题","type":"text"}],"outputs":[{"key":"img",)"
       R"("label":"成图","type":"image"}],"stages":[{"description":"说明","id":"img",)"
       R"("kind":"image","title":"画"}],"title":"契约"})"},
      {"definitions win over stored entries",
       Sprintf(R"({"schemaVersion":1,"privateGraph":%s,"publicContract":{)"
               R"("inputs":[{"key":"t","label":"主题","type":"text"}],)"
               R"("outputs":[{"key":"img","label":"成图","type":"image"}]}})",
               Graph({Node("t", "text",
                           R"("definition":{"role":"input","label":" 话题","required":true})"),
                      Node("img", "image",
                           R"("config":{},"definition":{"role":"stage","label":"插画",)"
                           R"("output":true,"outputLabel":" 插图 ","preset":{"routeId":"r",)"
                           R"("params":{"n":1}}})")},
                     {edge})),
       R"({"inputs":[{"key":"t","label":"话题","required":true,"type":"text"}],"outputs":)"
       R"([{"key":"img","label":"插图","type":"image"}],"stages":[{"preset":{"routeId":"r",)"
       R"("params":{"n":1}},"id":"img","kind":"image","title":"插画"}]})"},
      {"items or resource id only are inputs",
       Flow(Graph({Node("a", "image", R"("value":{"items":[]})"),
                   Node("b", "audio", R"("value":{"resourceId":"r"})"),
                   Node("c", "video", R"("value":{"url":"u"})")},
                  {})),
       R"({"inputs":[{"key":"a","label":"图片输入","required":true,"type":"image"},)"
       R"({"key":"b","label":"音频输入","required":true,"type":"audio"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = ContractJSON(c.flow);
    EXPECT_EQ(got, c.contract);
  }
}

TEST(FlowDefinitionTest, StagesFollowTheirDependencies) {
  // Listed s2, s1, s3; s1 feeds s2 through an image node without config (an input passed
  // through), s2 feeds s3 directly.
  const std::string flow = Flow(Graph(
      {Node("s2", "image", R"("config":{})"), Node("s1", "image", R"("config":{})"),
       Node("s3", "video", R"("config":{})"), Node("t", "text"), Node("mid", "image")},
      {Edge("e1", "t", "text", "s1", "prompt"), Edge("e2", "s1", "image", "mid", "references"),
       Edge("e3", "mid", "image", "s2", "references"),
       Edge("e4", "s2", "image", "s3", "references")}));
  Result<FlowDefinition> definition = ParseFlowDefinition(flow);
  PLUVO_ASSERT_OK(definition);
  FlowPublicContract contract = DeriveFlowContract(*definition);
  std::vector<std::string> order;
  for (const FlowStage& stage : contract.stages) order.push_back(stage.id);
  // Graph order would give s2, s1, s3; s1 moves ahead because s2 needs its image.
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "s3"}));
  // t feeds s1 but is an input, and only stages count as dependencies.
  EXPECT_TRUE(contract.stages[0].depends_on.empty());
  // The path s1, mid, s2 is followed through mid, so the dependency names the stage s1 and not the
  // node between.
  EXPECT_EQ(contract.stages[1].depends_on, std::vector<std::string>{"s1"});
  // Only the nearest stage is listed: s3 also rests on s1, but reaches it through s2.
  EXPECT_EQ(contract.stages[2].depends_on, std::vector<std::string>{"s2"});
  ASSERT_EQ(contract.outputs.size(), 1u);
  // s1 and s2 feed later stages, s1 only by way of mid, so neither is an output.
  EXPECT_EQ(contract.outputs[0].key, "s3");
}

}  // namespace
}  // namespace pluvo::service::workflow
