/*
 * Exercises graph parsing, validation, writing and lookup on whole documents, comparing the
 * complete error message or output text wherever it is fixed. Most inputs are assembled as JSON
 * text by the Graph, Node and Edge helpers, with FlowNode and OutputNode supplying the pair behind
 * a subworkflow result; ParseGraph then decodes and validates in one call. A document meant to
 * fail aims at one particular rule, so its other parts must be valid or be checked later than that
 * rule. The tests share no state. Changing an error's wording, the order of checks or the order of
 * written keys can therefore break cases here.
 */
#include "services/server/internal/service/workflow/workflow_graph.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/service/workflow/graph_test_support.h"

namespace pluvo::service::workflow {
namespace {

using graphtest::Edge;
using graphtest::Graph;
using graphtest::Node;

// A flow node embedding pack p / flow s with one text input and one image output.
std::string FlowNode(std::string_view id) {
  // The third argument is a run of raw members placed inside the node object, so the last two
  // braces close just the flow and the config. The record holds bare port keys, while edges
  // address the same ports with a prefix, as "in:brief" and "out:art".
  return Node(id, "flow",
              R"("config":{"flow":{"packId":"p","slug":"s",)"
              R"("inputs":[{"key":"brief","type":"text"}],)"
              R"("outputs":[{"key":"art","type":"image"}]}})");
}

// Builds an image node bound to the "art" result of the given flow node; its kind has to match the
// type FlowNode declares for that port. The binding is not valid by itself: the graph also needs
// one edge from the flow node's "out:art" to this node's "result" port, and schema version 3. Two
// nodes with the same flow node and index claim the same result slot.
std::string OutputNode(std::string_view id, std::string_view flow_node, int64_t index = 0) {
  return Node(
      id, "image",
      Sprintf(R"("config":{"flowOutput":{"nodeId":%q,"key":"art","index":%d}})", flow_node, index));
}

// Both limits are inclusive, so each is tried at its exact value and at one above it.
TEST(WorkflowGraphTest, LimitsAllowTwoHundredNodesAndFourHundredEdges) {
  std::vector<std::string> nodes;
  // Makes n0 to n200. The last one serves just the graph that is one node too large; the edges
  // below stay within n0 to n199.
  for (int i = 0; i < 201; ++i) nodes.push_back(Node(Sprintf("n%d", i), "text"));
  // Edges only run from lower to higher numbers, so the graph stays acyclic.
  std::vector<std::string> edges;
  // Each step links every node to the one that many places ahead. Step 1 gives 199 edges and step
  // 2 gives 198, which makes 397, and step 3 supplies the last 3. The id joins step and start
  // index, so no edge id repeats.
  for (int step = 1; edges.size() < 400; ++step) {
    // The size check is repeated here because the target is reached in the middle of a step; with
    // the outer check alone, step 3 would run to its end and leave 594 edges.
    for (int i = 0; i + step < 200 && edges.size() < 400; ++i) {
      edges.push_back(Edge(Sprintf("e%d-%d", step, i), Sprintf("n%d", i), "text",
                           Sprintf("n%d", i + step), "prompt"));
    }
  }
  // Drops n200, which no edge touches, so the edge list stays valid for this smaller set.
  std::vector<std::string> two_hundred(nodes.begin(), nodes.begin() + 200);
  PLUVO_EXPECT_OK(ParseGraph(Graph(two_hundred, edges)));

  // Passing no edges leaves the node count as the one rule this graph can break.
  Result<WorkflowGraph> too_many_nodes = ParseGraph(Graph(nodes, {}));
  ASSERT_FALSE(too_many_nodes.ok());
  EXPECT_TRUE(Is(too_many_nodes.error(), ErrInvalidWorkflowGraph));
  EXPECT_EQ(too_many_nodes.error().Message(),
            "invalid workflow graph: 201 nodes exceeds limit 200");

  // Joining n0 to n199 would take step 199 in the loop above, so this pair is new. It also runs
  // from low to high and has an unused id, which leaves the total of 401 as the only fault.
  edges.push_back(Edge("extra", "n0", "text", "n199", "prompt"));
  Result<WorkflowGraph> too_many_edges = ParseGraph(Graph(two_hundred, edges));
  ASSERT_FALSE(too_many_edges.ok());
  EXPECT_EQ(too_many_edges.error().Message(),
            "invalid workflow graph: 401 edges exceeds limit 400");
}

// The third argument of Graph is the schema version; 4 is one above kWorkflowGraphSchemaVersion,
// so raising that constant means changing this test and its message.
TEST(WorkflowGraphTest, SchemaVersionAboveThreeIsUnsupported) {
  Result<WorkflowGraph> graph = ParseGraph(Graph({}, {}, 4));
  ASSERT_FALSE(graph.ok());
  EXPECT_TRUE(Is(graph.error(), ErrUnsupportedWorkflowGraphSchema));
  // Both sentinels carry the same error kind, so the kind cannot tell a graph that is too new from
  // one that is malformed. Callers have to match the sentinel, and an error matching both would
  // blur the two.
  EXPECT_FALSE(Is(graph.error(), ErrInvalidWorkflowGraph));
  EXPECT_EQ(graph.error().Message(),
            "unsupported workflow graph schema version: got 4, supported up to 3");
}

TEST(WorkflowGraphTest, AcceptsValidGraphs) {
  struct Case {
    std::string name;
    std::string graph;
  };
  // Several cases mark where a rule stops. A node id of one blank passes because just the empty id
  // is refused, while a blank template slug is refused in the next test. One input port may take
  // several edges, as "prompt" does with e1 and e2. An items list may be present but empty, and a
  // url with blanks around it is accepted.
  const std::vector<Case> cases = {
      {"empty lists at version 1", Graph({}, {}, 1)},
      {"empty lists at version 2", Graph({}, {}, 2)},
      {"absent lists", R"({"schemaVersion":3})"},
      {"undeclared keys", R"({"schemaVersion":3,"zoom":2,"nodes":[],"edges":null})"},
      {"template instance", R"({"schemaVersion":1,"template":{"flow":{"packId":"p","slug":"s"}}})"},
      {"node id of one blank", Graph({Node(" ", "text")}, {})},
      {"two text nodes on one prompt port",
       Graph({Node("a", "text"), Node("b", "text"), Node("img", "image")},
             {Edge("e1", "a", "text", "img", "prompt"), Edge("e2", "b", "text", "img", "prompt")})},
      {"video ports",
       Graph({Node("i", "image"), Node("v", "video"), Node("s", "audio"), Node("out", "video")},
             {Edge("e1", "i", "image", "out", "references"),
              Edge("e2", "v", "video", "out", "video"), Edge("e3", "s", "audio", "out", "audio")})},
      {"empty items list", Graph({Node("a", "image", R"("value":{"items":[]})")}, {})},
      {"media item", Graph({Node("a", "image", R"("value":{"items":[{"url":" u "}]})")}, {})},
      {"selection on a generation node",
       Graph({Node("a", "audio", R"("selection":{"taskId":"t","slotIndex":0})")}, {})},
      {"output node bound to its flow node",
       Graph({FlowNode("f"), OutputNode("o", "f")}, {Edge("e", "f", "out:art", "o", "result")})},
      {"flow node fed on its input port",
       Graph({Node("t", "text"), FlowNode("f")}, {Edge("e", "t", "text", "f", "in:brief")})},
      {"stage definition with a preset",
       Graph({Node("a", "image",
                   R"("config":{},"definition":{"role":"stage","output":true,)"
                   R"("preset":{"routeId":"r"}})")},
             {})},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, which would otherwise point at the same loop line for every
    // case.
    SCOPED_TRACE(c.name);
    PLUVO_EXPECT_OK(ParseGraph(c.graph));
  }
}

TEST(WorkflowGraphTest, RefusesInvalidGraphsWithTheirMessage) {
  struct Case {
    std::string name;
    std::string graph;
    std::string message;  // after "invalid workflow graph: "
  };
  // The connection a correct output node "o" needs from flow node "f". Cases that include it have
  // met that requirement and so fail for another reason, such as the version, a value, a prompt or
  // a surplus edge.
  const std::string flow_out = Edge("e", "f", "out:art", "o", "result");
  // Some documents break more than one rule, and the expected message then fixes which check comes
  // first. The edge from "x" to "x" also names a missing node, yet must be reported as a
  // self-loop. The output node bound to a text node has no edge either, yet must be reported as
  // referencing a missing subworkflow. An absent schemaVersion keeps the field's default, hence
  // "got 0".
  const std::vector<Case> cases = {
      {"absent schema version", R"({"nodes":[]})", "schemaVersion must be >= 1, got 0"},
      {"template above version 1",
       R"({"schemaVersion":2,"template":{"flow":{"packId":"p","slug":"s"}}})",
       "template instances must be converted to canvas nodes"},
      {"template without slug",
       R"({"schemaVersion":1,"template":{"flow":{"packId":"p","slug":"  "}}})",
       "template packId and slug are required"},
      {"template with a node",
       Sprintf(R"({"schemaVersion":1,"template":{"flow":{"packId":"p","slug":"s"}},"nodes":[%s]})",
               Node("a", "text")),
       "template workflows cannot contain free-form nodes or edges"},
      {"empty node id", Graph({Node("", "text")}, {}), "node with empty id"},
      {"duplicate node id", Graph({Node("a", "text"), Node("a", "image")}, {}),
       R"(duplicate node id "a")"},
      {"kind in capitals", Graph({Node("a", "Image")}, {}), R"(node "a" has unknown kind "Image")"},
      {"selection on text", Graph({Node("a", "text", R"("selection":{"taskId":"t"})")}, {}),
       R"(node "a" of kind "text" cannot carry a selection)"},
      {"selection without task", Graph({Node("a", "image", R"("selection":{"taskId":""})")}, {}),
       R"(node "a" selection has empty taskId)"},
      {"negative slot",
       Graph({Node("a", "image", R"("selection":{"taskId":"t","slotIndex":-1})")}, {}),
       R"(node "a" selection has negative slotIndex)"},
      {"negative candidates", Graph({Node("a", "image", R"("config":{"candidateCount":-1})")}, {}),
       R"(node "a" has negative candidateCount)"},
      {"flow node without config", Graph({Node("f", "flow")}, {}),
       R"(flow node "f" has no flow contract)"},
      {"flow node without slug",
       Graph({Node("f", "flow", R"("config":{"flow":{"packId":"p","slug":""}})")}, {}),
       R"(flow node "f" has an unidentified flow)"},
      {"negative stage count",
       Graph({Node("f", "flow", R"("config":{"flow":{"packId":"p","slug":"s","stageCount":-2}})")},
             {}),
       R"(flow node "f" has negative stageCount)"},
      {"unnamed flow port",
       Graph({Node("f", "flow",
                   R"("config":{"flow":{"packId":"p","slug":"s","inputs":[{"type":"text"}]}})")},
             {}),
       R"(flow node "f" has an unnamed input port)"},
      {"duplicate flow port",
       Graph({Node("f", "flow",
                   R"("config":{"flow":{"packId":"p","slug":"s","outputs":)"
                   R"([{"key":"k","type":"text"},{"key":"k","type":"image"}]}})")},
             {}),
       R"(flow node "f" has duplicate output port "k")"},
      {"flow port type",
       Graph(
           {Node(
               "f", "flow",
               R"("config":{"flow":{"packId":"p","slug":"s","inputs":[{"key":"k","type":"Text"}]}})")},
           {}),
       R"(flow node "f" input port "k" has unknown type "Text")"},
      {"flow record on an image",
       Graph({Node("a", "image", R"("config":{"flow":{"packId":"p","slug":"s"}})")}, {}),
       R"(node "a" of kind "image" cannot carry a flow contract)"},
      {"preset off a stage",
       Graph({Node("a", "image",
                   R"("config":{},"definition":{"role":"input","preset":{"routeId":"r"}})")},
             {}),
       R"(node "a" has an invalid model preset)"},
      {"blank preset route",
       Graph({Node("a", "image",
                   R"("config":{},"definition":{"role":"stage","preset":{"routeId":" "}})")},
             {}),
       R"(node "a" has an invalid model preset)"},
      {"unknown role", Graph({Node("a", "text", R"("definition":{"role":"Stage"})")}, {}),
       R"(node "a" has an invalid definition role)"},
      {"text stage", Graph({Node("a", "text", R"("config":{},"definition":{"role":"stage"})")}, {}),
       R"(node "a" is not a generation stage)"},
      {"stage without config", Graph({Node("a", "image", R"("definition":{"role":"stage"})")}, {}),
       R"(node "a" is not a generation stage)"},
      {"output on an input",
       Graph({Node("a", "image", R"("definition":{"role":"input","output":true})")}, {}),
       R"(output "a" is not a stage)"},
      {"text and url on a text node",
       Graph({Node("a", "text", R"("value":{"items":[{"text":"t","url":"u"}]})")}, {}),
       R"(invalid flow run input: input "a" expects text items)"},
      {"text and url on an image node",
       Graph({Node("a", "image", R"("value":{"items":[{"text":"t","url":"u"}]})")}, {}),
       R"(invalid flow run input: input "a" expects image items)"},
      {"output node at version 2", Graph({FlowNode("f"), OutputNode("o", "f")}, {flow_out}, 2),
       R"(output node "o" has an invalid result binding)"},
      {"output node with a value",
       Graph({FlowNode("f"),
              Node("o", "image",
                   R"("config":{"flowOutput":{"nodeId":"f","key":"art"}},"value":{"url":"u"})")},
             {flow_out}),
       R"(output node "o" has an invalid result binding)"},
      {"output node with a prompt",
       Graph({FlowNode("f"),
              Node("o", "image",
                   R"("config":{"flowOutput":{"nodeId":"f","key":"art"},"prompt":"x"})")},
             {flow_out}),
       R"(output node "o" cannot generate independently)"},
      {"output node bound to a text node", Graph({Node("f", "text"), OutputNode("o", "f")}, {}),
       R"(output node "o" references a missing subworkflow)"},
      {"output node of another kind",
       Graph({FlowNode("f"),
              Node("o", "video", R"("config":{"flowOutput":{"nodeId":"f","key":"art"}})")},
             {}),
       R"(output node "o" references an unknown or mismatched output)"},
      {"two output nodes on one slot",
       Graph({FlowNode("f"), OutputNode("o1", "f"), OutputNode("o2", "f")},
             {Edge("e1", "f", "out:art", "o1", "result"),
              Edge("e2", "f", "out:art", "o2", "result")}),
       R"(output node "o2" duplicates a result slot)"},
      {"output node fed by another node",
       Graph({FlowNode("f"), Node("i", "image"), OutputNode("o", "f")},
             {flow_out, Edge("e2", "i", "image", "o", "result")}),
       R"(output node "o" has a connection from another source)"},
      {"output node fed twice by its flow",
       Graph({FlowNode("f"), OutputNode("o", "f")},
             {flow_out, Edge("e2", "f", "out:art", "o", "result")}),
       R"(output node "o" requires exactly one connection from its subworkflow)"},
      {"output node not connected", Graph({FlowNode("f"), OutputNode("o", "f")}, {}),
       R"(output node "o" requires exactly one connection from its subworkflow)"},
      {"empty edge id",
       Graph({Node("a", "text"), Node("b", "text")}, {Edge("", "a", "text", "b", "prompt")}),
       "edge with empty id"},
      {"duplicate edge id",
       Graph({Node("a", "text"), Node("b", "text"), Node("c", "text")},
             {Edge("e", "a", "text", "b", "prompt"), Edge("e", "b", "text", "c", "prompt")}),
       R"(duplicate edge id "e")"},
      {"self-loop on a missing node", Graph({}, {Edge("e", "x", "text", "x", "prompt")}),
       R"(edge "e" is a self-loop)"},
      {"missing source", Graph({Node("b", "text")}, {Edge("e", "a", "text", "b", "prompt")}),
       R"(edge "e" references missing source node "a")"},
      {"missing target", Graph({Node("a", "text")}, {Edge("e", "a", "text", "b", "prompt")}),
       R"(edge "e" references missing target node "b")"},
      {"unknown output port",
       Graph({Node("a", "text"), Node("b", "text")}, {Edge("e", "a", "image", "b", "prompt")}),
       R"(edge "e" references unknown output port "image" on kind "text")"},
      {"unknown input port",
       Graph({Node("a", "text"), Node("b", "audio")}, {Edge("e", "a", "text", "b", "references")}),
       R"(edge "e" references unknown input port "references" on kind "audio")"},
      {"flow node without ports",
       Graph(
           {Node("t", "text"), Node("f", "flow", R"("config":{"flow":{"packId":"p","slug":"s"}})")},
           {Edge("e", "t", "text", "f", "in:brief")}),
       R"(edge "e" references unknown input port "in:brief" on kind "flow")"},
      {"text into references",
       Graph({Node("a", "text"), Node("b", "image")}, {Edge("e", "a", "text", "b", "references")}),
       R"(edge "e" connects text output to image input)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WorkflowGraph> graph = ParseGraph(c.graph);
    // The lines below read the error, so a document that parses must stop here. ASSERT returns
    // from the whole test, which means the cases after it do not run either.
    ASSERT_FALSE(graph.ok());
    // Checked apart from the text because the two value item cases carry a nested "invalid flow
    // run input" message; the error as a whole must still match the graph sentinel.
    EXPECT_TRUE(Is(graph.error(), ErrInvalidWorkflowGraph));
    EXPECT_EQ(graph.error().Message(), "invalid workflow graph: " + c.message);
  }
}

TEST(WorkflowGraphTest, RefusesCyclesNamingANodeOnThem) {
  // The edges form the loop a, b, c and back to a, with "start" leading into it but lying outside
  // it.
  Result<WorkflowGraph> graph = ParseGraph(
      Graph({Node("start", "text"), Node("a", "text"), Node("b", "text"), Node("c", "text")},
            {Edge("e0", "start", "text", "a", "prompt"), Edge("e1", "a", "text", "b", "prompt"),
             Edge("e2", "b", "text", "c", "prompt"), Edge("e3", "c", "text", "a", "prompt")}));
  ASSERT_FALSE(graph.ok());
  EXPECT_TRUE(Is(graph.error(), ErrInvalidWorkflowGraph));
  const std::string message = graph.error().Message();
  // Which node of the loop gets named is left open, so the search may begin anywhere. Naming
  // "start" would fail, since removing that node would not break the cycle.
  EXPECT_TRUE(message == R"(invalid workflow graph: graph contains a cycle through node "a")" ||
              message == R"(invalid workflow graph: graph contains a cycle through node "b")" ||
              message == R"(invalid workflow graph: graph contains a cycle through node "c")")
      << message;
}

TEST(WorkflowGraphTest, UndecodableTextWrapsTheSentinel) {
  // Three ways for decoding to fail: a string where an integer is declared, an object cut short,
  // and extra text after a complete document.
  for (std::string_view text : {R"({"schemaVersion":"3"})", "{", R"({"schemaVersion":3} x)"}) {
    SCOPED_TRACE(text);
    Result<WorkflowGraph> graph = ParseGraph(text);
    ASSERT_FALSE(graph.ok());
    EXPECT_TRUE(Is(graph.error(), ErrInvalidWorkflowGraph));
    // Just the prefix is compared, because what follows it depends on the decoder's own
    // description of the problem.
    EXPECT_TRUE(strings::HasPrefix(graph.error().Message(),
                                   "invalid workflow graph: decoding graph JSON: "))
        << graph.error().Message();
  }
}

TEST(WorkflowGraphTest, WritesDeclaredOrderAndKeepsAbsentLists) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // The "every section" input has its keys out of order on purpose. The params
  // {"z":1,"a":{"y":1,"b":2}} come back as {"a":{"b":2,"y":1},"z":1}, so sorting reaches nested
  // objects. A candidateCount of 0 and a false "required" vanish, but the missing slotIndex is
  // written as 0 because its field has no omit flag. The lastSelectedSlotIndex of 0 survives since
  // its optional holds a value.
  const std::vector<Case> cases = {
      {"absent lists are null", R"({"schemaVersion":2})",
       R"({"edges":null,"nodes":null,"schemaVersion":2})"},
      {"every section",
       R"({"schemaVersion":3,"unknown":1,"layout":{"pinnedNodeIds":["a"]},)"
       R"("initialization":{"seedResourcePrompt":true},"documentProjection":{},)"
       R"("documentGeneration":{"resources":{"r":{"promptNodeId":"a","imageNodeId":"b",)"
       R"("lastSelectedSlotIndex":0}}},)"
       R"("nodes":[{"value":{"text":"hi","items":null,"textMode":"replace"},"title":"T",)"
       R"("position":{"y":2.5,"x":-1},"kind":"text","id":"a",)"
       R"("config":{"params":{"z":1,"a":{"y":1,"b":2}},"candidateCount":0,"prompt":"p"}},)"
       R"({"id":"b","kind":"image","position":{"x":0,"y":0},"selection":{"taskId":"t"},)"
       R"("definition":{"role":"input","required":false}}],"edges":[]})",
       R"({"documentGeneration":{"resources":{"r":{"imageNodeId":"b","promptNodeId":"a",)"
       R"("knownTaskIds":null,"lastSelectedSlotIndex":0}}},"documentProjection":)"
       R"({"hiddenNodeIds":null},"edges":[],"initialization":{"seedResourcePrompt":true},)"
       R"("layout":{"pinnedNodeIds":["a"]},"nodes":[{"config":{"params":{"a":{"b":2,"y":1},)"
       R"("z":1},"prompt":"p"},"id":"a","kind":"text","position":{"x":-1,"y":2.5},"title":"T",)"
       R"("value":{"items":null,"text":"hi","textMode":"replace"}},{"definition":)"
       R"({"role":"input"},"id":"b","kind":"image","position":{"x":0,"y":0},"selection":)"
       R"({"slotIndex":0,"taskId":"t"}}],"schemaVersion":3})"},
      {"flow node and output node",
       Graph({FlowNode("f"), OutputNode("o", "f", 1)}, {Edge("e", "f", "out:art", "o", "result")}),
       R"({"edges":[{"id":"e","source":"f","sourcePort":"out:art","target":"o","targetPort":)"
       R"("result"}],"nodes":[{"config":{"flow":{"inputs":[{"key":"brief","type":"text"}],)"
       R"("outputs":[{"key":"art","type":"image"}],"packId":"p","slug":"s"}},"id":"f","kind":)"
       R"("flow","position":{"x":1,"y":2}},{"config":{"flowOutput":{"nodeId":"f","key":"art",)"
       R"("index":1}},"id":"o","kind":"image","position":{"x":1,"y":2}}],"schemaVersion":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WorkflowGraph> graph = ParseGraph(c.in);
    PLUVO_ASSERT_OK(graph);
    Result<std::string> text = MarshalGraph(*graph);
    PLUVO_ASSERT_OK(text);
    // An exact comparison, so spacing, key order and the difference between null and [] all count.
    // For instance, an empty documentProjection object must return as one holding a null
    // hiddenNodeIds, because the section itself was present.
    EXPECT_EQ(*text, c.out);
  }
}

TEST(WorkflowGraphTest, ReadsNodesAndUpstreamSources) {
  // Edges e1 and e3 join the same two ports and differ just in their ids. Validation allows that,
  // and it lets the lookups below show how they treat a repeated source.
  Result<WorkflowGraph> graph = ParseGraph(
      Graph({Node("a", "text"), Node("i", "image"), Node("v", "video")},
            {Edge("e1", "a", "text", "v", "prompt"), Edge("e2", "i", "image", "v", "references"),
             Edge("e3", "a", "text", "v", "prompt")}));
  PLUVO_ASSERT_OK(graph);
  // Must be an ASSERT, as the next line dereferences the pointer.
  ASSERT_NE(graph->NodeByID("i"), nullptr);
  EXPECT_EQ(graph->NodeByID("i")->kind, "image");
  // The lookup is case-sensitive, and an unknown id gives null rather than an error.
  EXPECT_EQ(graph->NodeByID("I"), nullptr);
  // Follows e1, e2, e3 in order, so "a" appears twice; a caller that wants distinct sources has to
  // remove the repeats itself.
  EXPECT_EQ(graph->UpstreamSources("v"), (std::vector<std::string>{"a", "i", "a"}));
  // Leaves out e2, which ends at the same node but on its "references" port.
  EXPECT_EQ(graph->UpstreamSourcesOn("v", "prompt"), (std::vector<std::string>{"a", "a"}));
  // Node "a" has outgoing edges only, so this also shows that edges are not followed in the wrong
  // direction.
  EXPECT_TRUE(graph->UpstreamSources("a").empty());
}

TEST(WorkflowGraphTest, NonFinitePositionFailsValidationAndWriting) {
  // Built in memory rather than parsed, because JSON has no literal for infinity.
  WorkflowGraph graph{.nodes = std::vector<GraphNode>{GraphNode{.id = "a", .kind = "text"}},
                      .schema_version = 3};
  // Only y is changed and x keeps its default of 0, so one bad coordinate must be enough to fail.
  graph.nodes->front().position.y = std::numeric_limits<double>::infinity();
  Error err = ValidateGraph(graph);
  EXPECT_EQ(err.Message(), R"(invalid workflow graph: node "a" has non-finite position)");
  // Writing has to refuse the position by itself, since a graph changed in memory can reach
  // MarshalGraph without a call to ValidateGraph first.
  EXPECT_FALSE(MarshalGraph(graph).ok());
}

}  // namespace
}  // namespace pluvo::service::workflow
