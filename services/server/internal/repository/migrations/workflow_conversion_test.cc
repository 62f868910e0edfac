// The canvas and input conversions of the workflow steps (to 5, 7 and 8).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/migrations/canvas_v7_v8.h"
#include "services/server/internal/repository/migrations/workflow_graph_v5.h"

namespace pluvo::repository::migrations {
namespace {

using nlohmann::json;

// Rebuilds the ID a conversion is expected to give an added node or edge: the word, a dash, an
// optional infix, then the first 12 bytes of the seed's SHA-256 in hex, which is 24 digits. The
// tests below spell out the seeds, so changing a seed's layout, the digest length or the infix in
// a conversion changes stored IDs and fails here.
std::string DerivedID(const std::string& word, const std::string& infix, const std::string& seed) {
  return word + "-" + infix + crypto::HexEncode(crypto::Sha256(seed).substr(0, 12));
}

// --- graph schema 2 ---

TEST(UpgradeWorkflowGraphV5Test, BlankAndSchema2Canvases) {
  // A canvas of nothing but whitespace counts as an empty graph, not as malformed JSON.
  auto blank = UpgradeWorkflowGraphV5("  \n");
  PLUVO_ASSERT_OK(blank);
  EXPECT_EQ(*blank, R"({"edges":[],"nodes":[],"schemaVersion":2})");
  // The odd spacing and the null edges are the point: a canvas already at version 2 must come back
  // byte for byte, and parsing and writing it again would lose both.
  const std::string v2 = R"({ "schemaVersion": 2, "nodes": [ ], "edges": null })";
  auto same = UpgradeWorkflowGraphV5(v2);
  PLUVO_ASSERT_OK(same);
  EXPECT_EQ(*same, v2);
}

// A null template counts as no template, so the member disappears and no flow node is added. Null
// edges become an empty list on the way.
TEST(UpgradeWorkflowGraphV5Test, NullTemplateOnlyChangesTheVersion) {
  auto out = UpgradeWorkflowGraphV5(
      R"({"viewport": {"zoom": 1.5}, "schemaVersion": 1, "nodes": [{"kind": "text", "id": "n1"}],)"
      R"( "edges": null, "template": null})");
  // The comparison below is on text, because two parsed objects compare equal whatever their
  // member order. With "kind" ahead of "id" in the input, a node that had been rewritten in name
  // order would show up.
  PLUVO_ASSERT_OK(out);
  // Members in name order; existing nodes keep their own member order.
  EXPECT_EQ(*out, R"({"edges":[],"nodes":[{"kind":"text","id":"n1"}],"schemaVersion":2,)"
                  R"("viewport":{"zoom":1.5}})");
}

TEST(UpgradeWorkflowGraphV5Test, TemplateBecomesAFlowNodeWithInputNodes) {
  // "Flow", "Key", "Label" and "Type" are capitalised on purpose: template members are found
  // whatever their case, yet the contract inputs are copied into the flow node in their stored
  // spelling. The member "unknown" has no place in the result and is dropped.
  auto out = UpgradeWorkflowGraphV5(R"({"schemaVersion":1,"nodes":[{"id":"n1"}],"edges":[],
    "template":{"Flow":{"packId":"pk","slug":"story","name":"Story name","packName":"Pack",
      "contract":{"inputs":[{"key":"brief","label":"Brief","type":"text"},
                            {"Key":"ref","Label":"Reference","Type":"image"}],
                  "outputs":[{"key":"cover","type":"image"}],"stages":[{},{},{}]}},
      "generation":{"model":"m"},"inputValues":{"brief":{"text":"x"},"ref":{"assetId":"a1"}},
      "runIds":["r1","r2"],"freshForm":true,"unknown":1}})");
  PLUVO_ASSERT_OK(out);
  json graph = json::parse(*out);
  EXPECT_EQ(graph["schemaVersion"], 2);
  EXPECT_FALSE(graph.contains("template"));
  // One existing node, the flow node and two input nodes make 4. Added nodes follow the existing
  // ones, which the indexes below rely on, so a wrong count has to end the test here.
  ASSERT_EQ(graph["nodes"].size(), 4u);
  // The title comes from the template's "name", stageCount is the length of the contract's
  // "stages" (3 here), and runId repeats the first entry of runIds.
  EXPECT_EQ(graph["nodes"][1], json::parse(R"({
    "id":"migrated-template:flow","kind":"flow","title":"Story name","position":{"x":500,"y":0},
    "config":{"flow":{"packId":"pk","slug":"story","packName":"Pack","title":"Story name",
      "inputs":[{"key":"brief","label":"Brief","type":"text"},
                {"Key":"ref","Label":"Reference","Type":"image"}],
      "outputs":[{"key":"cover","type":"image"}],"stageCount":3,"runIds":["r1","r2"],
      "runId":"r1","freshForm":true,"generation":{"model":"m"}}}})"));
  // A text input keeps its stored value; a media input gets it as a collection.
  EXPECT_EQ(graph["nodes"][2], json::parse(R"({"id":"migrated-template:input:0","kind":"text",
    "title":"Brief","position":{"x":0,"y":0},"value":{"text":"x"}})"));
  // Input nodes stack in a column at x 0, left of the flow node at x 500, with 320 between them:
  // input 0 sits at y 0 and input 1 at y 320.
  EXPECT_EQ(graph["nodes"][3], json::parse(R"({"id":"migrated-template:input:1","kind":"image",
    "title":"Reference","position":{"x":0,"y":320},"value":{"items":[{"assetId":"a1"}]}})"));
  // An edge takes its ID from its input node plus ":edge". It leaves by the port named after the
  // input's type and enters the flow at "in:" plus the contract key.
  EXPECT_EQ(graph["edges"], json::parse(R"([
    {"id":"migrated-template:input:0:edge","source":"migrated-template:input:0","sourcePort":"text",
     "target":"migrated-template:flow","targetPort":"in:brief"},
    {"id":"migrated-template:input:1:edge","source":"migrated-template:input:1",
     "sourcePort":"image","target":"migrated-template:flow","targetPort":"in:ref"}])"));
  // Members of added nodes are written in name order.
  EXPECT_NE(out->find(R"({"config":{"flow":{"freshForm":true,"generation":)"), std::string::npos);
}

TEST(UpgradeWorkflowGraphV5Test, TemplateWithoutValuesOrRuns) {
  auto out = UpgradeWorkflowGraphV5(R"({"schemaVersion":1,"nodes":null,"edges":null,
    "template":{"flow":{"packId":"pk","slug":"s","title":"T",
      "contract":{"inputs":[{"key":"k","label":"L","type":"video"},{"key":"t","type":"text"}]}}}})");
  PLUVO_ASSERT_OK(out);
  json graph = json::parse(*out);
  json flow = graph["nodes"][0]["config"]["flow"];
  // Indexing a non-const json object adds a null for a missing key, so this holds for a null
  // member and for an absent one. The two checks after it use contains() because those members
  // must not be there at all.
  EXPECT_TRUE(flow["runIds"].is_null());
  EXPECT_FALSE(flow.contains("runId"));
  EXPECT_FALSE(flow.contains("generation"));
  EXPECT_EQ(flow["outputs"], json::array());
  EXPECT_EQ(flow["stageCount"], 0);
  // With no stored value, a media input still gets an empty collection, while the text input below
  // gets no value member.
  EXPECT_EQ(graph["nodes"][1]["value"], json::parse(R"({"items":[]})"));
  EXPECT_FALSE(graph["nodes"][2].contains("value"));
}

TEST(UpgradeWorkflowGraphV5Test, Refusals) {
  struct Case {
    std::string canvas;
    std::string message;  // the whole message, or empty for a reader error
  };
  // Left open after "template": each case that uses it supplies the template and the final brace
  // that closes the canvas.
  const std::string tpl = R"({"schemaVersion":1,"nodes":[],"edges":[],"template":)";
  // The collision case uses "migrated-template:x", an ID the conversion would not create for that
  // template, so the whole prefix is reserved and not just the IDs about to be added. A stored
  // value whose key the contract lacks, such as "ghost", is refused so that no user data is
  // dropped silently. A missing "nodes" member is an error, although the test above shows that a
  // null one is accepted.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":3,"nodes":[],"edges":[]})",
       "unsupported workflow graph version 3; original data preserved"},
      {tpl + R"({"flow":{"packId":"","slug":"s"}}})", "template identity is missing"},
      {R"({"schemaVersion":1,"nodes":[{"id":"migrated-template:x"}],"edges":[],)"
       R"("template":{"flow":{"packId":"p","slug":"s"}}})",
       "template node ID collision"},
      {tpl +
           R"({"flow":{"packId":"p","slug":"s","contract":{"inputs":[{"key":"k","type":"doc"}]}}}})",
       "unsupported template input contract"},
      {tpl +
           R"({"flow":{"packId":"p","slug":"s","contract":{"inputs":[{"key":"","type":"text"}]}}}})",
       "unsupported template input contract"},
      {tpl + R"({"flow":{"packId":"p","slug":"s"},"inputValues":{"ghost":{"text":"x"}}}})",
       "template has inputs absent from its contract; original data preserved"},
      {tpl +
           R"({"flow":{"packId":"p","slug":"s","contract":{"inputs":[{"key":"i","type":"image"}]}},)"
           R"("inputValues":{"i":null}}})",
       "invalid null workflow value"},
      {"[1]", ""},
      {"not json", ""},
      {R"({"nodes":[],"edges":[]})", ""},
      {R"({"schemaVersion":"1","nodes":[],"edges":[]})", ""},
      {R"({"schemaVersion":1,"edges":[]})", ""},
      {R"({"schemaVersion":1,"nodes":{},"edges":[]})", ""},
      {tpl + R"({"flow":"x"}})", ""},
  };
  for (const Case& c : cases) {
    auto out = UpgradeWorkflowGraphV5(c.canvas);
    ASSERT_FALSE(out.ok()) << c.canvas;
    // Where no message is given, failure alone is required, since that wording comes from the JSON
    // reader.
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().Message(), c.message) << c.canvas;
    }
  }
}

TEST(CollectionValueV5Test, Cases) {
  struct Case {
    std::string in;
    std::string out;    // empty when the conversion fails
    std::string error;  // the whole message, or empty for a reader error
  };
  // An object with no usable content gives an empty list: blank strings don't count, nor does a
  // number as assetId. One usable member is enough to keep the whole object, so the blank url
  // beside "hi" survives. An existing "items" member passes through, even when null, and an
  // unknown field is refused, not discarded.
  const std::vector<Case> cases = {
      {R"({"assetId":"a1"})", R"({"items":[{"assetId":"a1"}]})", ""},
      {R"({"url":" ","text":"hi"})", R"({"items":[{"url":" ","text":"hi"}]})", ""},
      {R"({"url":"  "})", R"({"items":[]})", ""},
      {R"({"assetId":7,"url":""})", R"({"items":[]})", ""},
      {R"({})", R"({"items":[]})", ""},
      {R"({ "items" : [ {"url":"u"} ] })", R"({"items":[{"url":"u"}]})", ""},
      {R"({"items":null})", R"({"items":null})", ""},
      {"null", "", "invalid null workflow value"},
      {R"({"assetId":"a","kind":"x"})", "", R"(unsupported workflow input field "kind")"},
      {R"("bare")", "", ""},
      {R"({"items":"x"})", "", ""},
  };
  for (const Case& c : cases) {
    auto out = CollectionValueV5(c.in);
    // Empty text can mark failure because every successful case yields at least an items object.
    if (!c.out.empty()) {
      PLUVO_ASSERT_OK(out) << c.in << ": " << out.error().Message();
      EXPECT_EQ(*out, c.out) << c.in;
    } else {
      ASSERT_FALSE(out.ok()) << c.in;
      if (!c.error.empty()) {
        EXPECT_EQ(out.error().Message(), c.error) << c.in;
      }
    }
  }
}

// --- media collections split into nodes ---

TEST(NormalizeCanvasMediaNodesV7Test, LeavesCanvasesWithoutCollectionsUntouched) {
  // Three ways to have nothing to split: a media node with a plain value, a text node whose items
  // and odd position are not examined, and null items. The first canvas has version 9 and still
  // passes, since the version matters only once there is a collection to split. The same text must
  // come back, spacing included.
  for (const std::string canvas :
       {R"({ "schemaVersion": 9, "nodes": [ {"id":"a","kind":"image","value":{"url":"u"}} ] })",
        R"({"nodes":[{"id":"a","kind":"text","value":{"items":[1]},"position":"odd"}]})",
        R"({"schemaVersion":2,"nodes":[{"id":"a","kind":"image","value":{"items":null}}]})"}) {
    auto out = NormalizeCanvasMediaNodesV7(canvas);
    PLUVO_ASSERT_OK(out);
    EXPECT_EQ(*out, canvas);
  }
}

// The first item stays in the original node, which keeps its ID and position; later items get
// nodes of their own, placed directly after it in the list. Members beside "items", here the
// caption, are merged into each item, and an equal caption in the item is no conflict. Outgoing
// edge e1 is repeated for each new node, while incoming edge e2 still leads to the original alone.
TEST(NormalizeCanvasMediaNodesV7Test, SplitsACollectionIntoOneNodePerItem) {
  auto out = NormalizeCanvasMediaNodesV7(R"({"schemaVersion":2,"title":"T",
    "nodes":[{"id":"img","kind":"image","position":{"x":10,"y":20},
              "value":{"caption":"c","items":[{"assetId":"a1"},{"url":"u2"},{"caption":"c","url":"u3"}]}},
             {"id":"blocker","kind":"text","position":{"x":300,"y":1300}}],
    "edges":[{"id":"e1","source":"img","target":"blocker"},{"id":"e2","source":"blocker","target":"img"}]})");
  PLUVO_ASSERT_OK(out);
  json canvas = json::parse(*out);
  // The seed is the source node's ID, the item's index and an attempt number that starts at 0.
  const std::string second = DerivedID("node", "", "node/img/1/0");
  const std::string third = DerivedID("node", "", "node/img/2/0");
  // Copies go down in steps of 640 from y 20. The second lands at 660 and ends at 1300, just
  // touching the blocker, which is not an overlap. The third would start at 1300, so it moves to
  // 1300 + 640 = 1940.
  EXPECT_EQ(canvas["nodes"], json::parse(Sprintf(R"([
    {"id":"img","kind":"image","position":{"x":10,"y":20},"value":{"assetId":"a1","caption":"c"}},
    {"id":"%s","kind":"image","position":{"x":10,"y":660},"value":{"caption":"c","url":"u2"}},
    {"id":"%s","kind":"image","position":{"x":10,"y":1940},"value":{"caption":"c","url":"u3"}},
    {"id":"blocker","kind":"text","position":{"x":300,"y":1300}}])",
                                                 second, third)));
  // The third copy would overlap the blocker's box (600 by 640) and goes below it.
  EXPECT_EQ(canvas["edges"], json::parse(Sprintf(R"([
    {"id":"e1","source":"img","target":"blocker"},
    {"id":"%s","source":"%s","target":"blocker"},
    {"id":"%s","source":"%s","target":"blocker"},
    {"id":"e2","source":"blocker","target":"img"}])",
                                                 DerivedID("edge", "", "edge/e1/1/0"), second,
                                                 DerivedID("edge", "", "edge/e1/2/0"), third)));
  // Canvas members the conversion has no use for are carried over.
  EXPECT_EQ(canvas["title"], "T");
}

TEST(NormalizeCanvasMediaNodesV7Test, DerivedIDsSkipIDsInUse) {
  // The text node already holds the ID that attempt 0 would produce, so the new node must take the
  // one from attempt 1.
  const std::string taken = DerivedID("node", "", "node/img/1/0");
  auto out = NormalizeCanvasMediaNodesV7(Sprintf(
      R"({"schemaVersion":1,"nodes":[{"id":"img","kind":"video","value":{"items":[{},{}]}},)"
      R"({"id":"%s","kind":"text","position":{"x":5000,"y":0}}],"edges":[]})",
      taken));
  PLUVO_ASSERT_OK(out);
  json canvas = json::parse(*out);
  EXPECT_EQ(canvas["nodes"][1]["id"], DerivedID("node", "", "node/img/1/1"));
  // A node without a position is treated as standing at (0, 0), so its copy goes to y 640. The
  // other node, at x 5000, is too far away to push it down.
  EXPECT_EQ(canvas["nodes"][1]["position"], json::parse(R"({"x":0,"y":640})"));
}

// An empty collection must not delete its node: "items" goes, other value members stay, and edges
// attached to that ID would still find it.
TEST(NormalizeCanvasMediaNodesV7Test, EmptyCollectionBecomesOneNode) {
  auto out = NormalizeCanvasMediaNodesV7(
      R"({"schemaVersion":2,"nodes":[{"id":"a","kind":"audio","value":{"items":[],"x":1}}],"edges":[]})");
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(
      *out,
      R"({"edges":[],"nodes":[{"id":"a","kind":"audio","value":{"x":1}}],"schemaVersion":2})");
}

TEST(NormalizeCanvasMediaNodesV7Test, Refusals) {
  // 199 plain nodes plus one that splits in two make 201, one past the limit. Each entry ends in a
  // comma, so another node has to follow.
  std::string many_nodes;
  for (int i = 0; i < 199; ++i) many_nodes += Sprintf(R"({"id":"n%d"},)", i);
  // 401 edges break the limit by themselves; the case using them has no nodes, so the size is
  // checked even with nothing to split.
  std::string too_many_edges;
  for (int i = 0; i < 401; ++i) too_many_edges += Sprintf(R"(%s{"id":"e%d"})", i ? "," : "", i);
  struct Case {
    std::string canvas;
    std::string message;
  };
  const std::string head = R"({"schemaVersion":2,"edges":[],"nodes":[)";
  // A null item and a non-object item are reported differently. A url beside "items" conflicts
  // with the item's own url, since merging would lose one of them. A generation selection is
  // refused even with an empty collection. Version 3 fails here because this canvas does have a
  // collection, unlike the version 9 canvas above.
  const std::vector<Case> cases = {
      {head + R"({"id":"a","kind":"image","value":{"items":[{"url":"u"},null]}}]})",
       "workflow node a has an empty media item; original data preserved"},
      {head + R"({"id":"a","kind":"image","value":{"url":"x","items":[{"url":"u"}]}}]})",
       "workflow node a has conflicting media values; original data preserved"},
      {head + R"({"id":"a","kind":"image","value":{"items":[1]}}]})",
       "workflow node a has invalid media items; original data preserved"},
      {head + R"({"id":"a","kind":"image","value":{"items":{}}}]})",
       "workflow node a has invalid media items; original data preserved"},
      {head + R"({"id":"a","kind":"image","selection":{"s":1},"value":{"items":[]}}]})",
       "workflow media collection a also has a generation selection; original data preserved"},
      {head + R"({"id":"a","kind":"image","position":{"x":"1"},"value":{"items":[{},{}]}}]})",
       "workflow node a has invalid position; original data preserved"},
      {head + many_nodes + R"({"id":"a","kind":"image","value":{"items":[{},{}]}}]})",
       "splitting workflow media exceeds the canvas limit (200 nodes); original data preserved"},
      {R"({"schemaVersion":2,"edges":[)" + too_many_edges + R"(],"nodes":[]})",
       "workflow exceeds the canvas limit (200 nodes / 400 edges); original data preserved"},
      {R"({"schemaVersion":3,"edges":[],"nodes":[{"id":"a","kind":"image","value":{"items":[{}]}}]})",
       "unsupported workflow canvas version; original data preserved"},
  };
  for (const Case& c : cases) {
    auto out = NormalizeCanvasMediaNodesV7(c.canvas);
    ASSERT_FALSE(out.ok()) << c.message;
    EXPECT_EQ(out.error().Message(), c.message);
  }
  auto not_json = NormalizeCanvasMediaNodesV7("nope");
  ASSERT_FALSE(not_json.ok());
  // rfind with position 0 tests for a prefix; what follows it is the reader's own wording.
  EXPECT_EQ(not_json.error().Message().rfind("reading workflow canvas: ", 0), 0u);
  auto bad_nodes = NormalizeCanvasMediaNodesV7(R"({"nodes":[1]})");
  ASSERT_FALSE(bad_nodes.ok());
  EXPECT_EQ(bad_nodes.error().Message().rfind("reading workflow nodes: ", 0), 0u);
  auto bad_edges = NormalizeCanvasMediaNodesV7(R"({"nodes":[],"edges":"x"})");
  ASSERT_FALSE(bad_edges.ok());
  EXPECT_EQ(bad_edges.error().Message().rfind("reading workflow edges: ", 0), 0u);
}

TEST(NormalizeCanvasMediaNodesV7Test, SplittingPastTheEdgeLimitFails) {
  std::string edges;
  // 300 edges are within the limit of 400, so the canvas gets as far as splitting. All of them
  // leave node a, and its second item repeats each one, giving 600.
  for (int i = 0; i < 300; ++i) edges += Sprintf(R"(%s{"id":"e%d","source":"a"})", i ? "," : "", i);
  auto out = NormalizeCanvasMediaNodesV7(R"({"schemaVersion":2,"edges":[)" + edges +
                                         R"(],"nodes":[{"id":"a","kind":"image","value":)"
                                         R"({"items":[{},{}]}}]})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(),
            "splitting workflow media exceeds the canvas limit (200 nodes / 400 edges); original "
            "data preserved");
}

// --- display nodes for flow outputs ---

TEST(NormalizeCanvasOutputsV8Test, AddsADisplayNodeForEachUnboundOutput) {
  // The flow has three outputs, but "done" is already displayed by the node whose flowOutput names
  // it. Two display nodes are therefore added to the three existing nodes, each joined to the flow
  // by one edge.
  auto out = NormalizeCanvasOutputsV8(R"({"schemaVersion":2,"nodes":[
    {"id":"f","kind":"flow","position":{"x":100,"y":0},"config":{"flow":{"outputs":[
      {"key":"img","label":"Image","type":"image"},{"key":"clip","type":"video"},
      {"key":"done","type":"text"}]}}},
    {"id":"shown","kind":"text","config":{"flowOutput":{"nodeId":"f","key":"done","index":0}}},
    {"id":"wall","kind":"text","position":{"x":700,"y":600}}],"edges":[]})");
  PLUVO_ASSERT_OK(out);
  json canvas = json::parse(*out);
  EXPECT_EQ(canvas["schemaVersion"], 3);
  ASSERT_EQ(canvas["nodes"].size(), 5u);
  // Unlike the media seeds, these put the flow ID and output key in double quotes, and the IDs
  // carry the "output-" infix.
  const std::string img = DerivedID("node", "output-", R"(node/"f"/"img"/0)");
  const std::string clip = DerivedID("node", "output-", R"(node/"f"/"clip"/0)");
  // Display nodes stand 580 to the right of the flow, so 100 + 580 = 680. The title is the
  // output's label, or its key when there is no label, as with "clip" below.
  EXPECT_EQ(canvas["nodes"][3], json::parse(Sprintf(R"({"id":"%s","kind":"image","title":"Image",
    "position":{"x":680,"y":0},"config":{"flowOutput":{"nodeId":"f","key":"img","index":0}}})",
                                                    img)));
  // The second port (y 500) overlaps the wall's 444 by 452 box and goes 500 below it.
  EXPECT_EQ(canvas["nodes"][4], json::parse(Sprintf(R"({"id":"%s","kind":"video","title":"clip",
    "position":{"x":680,"y":1100},"config":{"flowOutput":{"nodeId":"f","key":"clip","index":0}}})",
                                                    clip)));
  EXPECT_EQ(canvas["edges"][0],
            json::parse(Sprintf(R"({"id":"%s","source":"f","sourcePort":"out:img","target":"%s",
    "targetPort":"result"})",
                                DerivedID("edge", "output-", R"(edge/"f"/"img"/0)"), img)));
  // One edge for each added node; the output that was already shown gains none.
  EXPECT_EQ(canvas["edges"].size(), 2u);
}

// Version 3 is accepted as input and returned byte for byte when nothing needs adding, so running
// the step again changes nothing. Node d has no kind: its flowOutput binding is enough to count as
// the display.
TEST(NormalizeCanvasOutputsV8Test, UnchangedWhenEveryOutputIsShown) {
  const std::string canvas =
      R"({"schemaVersion": 3, "nodes": [{"id":"f","kind":"flow","config":{"flow":{"outputs":)"
      R"([{"key":"a","type":"image"}]}}},{"id":"d","config":{"flowOutput":{"nodeId":"f",)"
      R"("key":"a","index":0}}}], "edges": []})";
  auto out = NormalizeCanvasOutputsV8(canvas);
  PLUVO_ASSERT_OK(out);
  EXPECT_EQ(*out, canvas);
}

TEST(NormalizeCanvasOutputsV8Test, Refusals) {
  struct Case {
    std::string canvas;
    std::string message;
  };
  // A missing version is refused even for an empty canvas, whereas the media step lets a canvas
  // without collections through unchecked. An output needs a non-empty key and a type that a
  // display node can show; "model" is not one.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":4,"nodes":[],"edges":[]})",
       "unsupported workflow version; original data preserved"},
      {R"({"nodes":[],"edges":[]})", "unsupported workflow version; original data preserved"},
      {R"({"schemaVersion":2,"edges":[],"nodes":[{"id":"f","kind":"flow","config":{"flow":)"
       R"({"outputs":[{"key":"","type":"image"}]}}}]})",
       "invalid output on f; original data preserved"},
      {R"({"schemaVersion":2,"edges":[],"nodes":[{"id":"f","kind":"flow","config":{"flow":)"
       R"({"outputs":[{"key":"k","type":"model"}]}}}]})",
       "invalid output on f; original data preserved"},
  };
  for (const Case& c : cases) {
    auto out = NormalizeCanvasOutputsV8(c.canvas);
    ASSERT_FALSE(out.ok()) << c.canvas;
    EXPECT_EQ(out.error().Message(), c.message);
  }
  // The owner's position is needed to place the display node, so an array in its place stops the
  // conversion.
  auto position = NormalizeCanvasOutputsV8(
      R"({"schemaVersion":2,"edges":[],"nodes":[{"id":"f","kind":"flow","position":[1],)"
      R"("config":{"flow":{"outputs":[{"key":"k","type":"image"}]}}}]})");
  ASSERT_FALSE(position.ok());
  EXPECT_EQ(position.error().Message().rfind("invalid output owner position: ", 0), 0u);
  std::string nodes;
  // The 200 fillers and the flow node make 201, and the unshown output would add one more. The
  // flow node comes last because each filler ends in a comma.
  for (int i = 0; i < 200; ++i) nodes += Sprintf(R"({"id":"n%d"},)", i);
  auto full = NormalizeCanvasOutputsV8(
      R"({"schemaVersion":2,"edges":[],"nodes":[)" + nodes +
      R"({"id":"f","kind":"flow","config":{"flow":{"outputs":[{"key":"k","type":"text"}]}}}]})");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Message(),
            "adding workflow outputs exceeds the canvas limit; original data preserved");
}

}  // namespace
}  // namespace pluvo::repository::migrations
