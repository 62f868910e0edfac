/*
 * Finds inline references in node prompts, has a caller's resolver replace them, and builds the
 * final prompt text of a stage from the graph and the run's inputs. One expansion loop serves both
 * the check of a graph, whose resolver hands references back as written, and the stage prompt,
 * whose resolver puts in upstream text or media tokens. Text nodes are gathered recursively along
 * their prompt edges. Separately, the constant media of a definition are listed after checking
 * that each names just one uploaded file.
 */
#include "services/server/internal/service/workflow/flow_prompt_references.h"

#include <re2/re2.h>

#include <optional>
#include <unordered_set>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"

namespace pluvo::service::workflow {
namespace {

// Group 1 is the label; groups 2 and 3 the scheme and target of the angle form, 4 and 5
// those of the bare form.
const RE2& ReferencePattern() {
  // Built once, on first use. A backslash in the label escapes the next character, so "\]" does
  // not end it. The angle form runs to ">" and may hold spaces or parentheses; the bare form ends
  // at whitespace or ")".
  static const RE2 pattern(
      R"re(@\[((?:\\.|[^\\\]])*)\]\((?:<(workflow-node|workflow-prompt|prompt-pack)://([^>]+)>|(workflow-node|workflow-prompt|prompt-pack)://([^\s\)]+))\))re");
  return pattern;
}

// True for empty text as well, so the length has to be checked separately.
bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> ExpandFlowPromptReferences(std::string_view prompt,
                                               const FlowPromptReferenceResolver& resolver) {
  const RE2& pattern = ReferencePattern();
  re2::StringPiece groups[6];
  std::string out;
  size_t last = 0;
  bool matched = false;
  while (last <= prompt.size() &&
         pattern.Match(prompt, last, prompt.size(), RE2::UNANCHORED, groups, 6)) {
    matched = true;
    // The groups are views into prompt, so the difference of the pointers is the byte offset of
    // the match.
    const size_t start = static_cast<size_t>(groups[0].data() - prompt.data());
    const size_t end = start + groups[0].size();
    // RE2 leaves a group that took no part in the match with a null data pointer, which tells the
    // two forms apart.
    const bool angle = groups[2].data() != nullptr;
    std::string_view scheme = angle ? groups[2] : groups[4];
    std::string_view target = angle ? groups[3] : groups[5];
    std::optional<std::string> decoded = PercentDecode(target);
    // Trimming serves only the blank test; the resolver gets the decoded target with its blanks,
    // so "n%201" arrives as "n 1".
    if (!decoded.has_value() || strings::TrimSpace(*decoded).empty()) {
      return Errorf("%w: invalid workflow prompt reference", ErrInvalidFlowDefinition);
    }
    PLUVO_ASSIGN_OR_RETURN(std::string replacement,
                           resolver(scheme, *decoded, prompt.substr(start, end - start)));
    std::string_view between = prompt.substr(last, start - last);
    // Counted before appending, so no text above the limit is ever built.
    if (out.size() + between.size() + replacement.size() > kFlowPromptExpansionLimit) {
      return Errorf("%w: expanded workflow prompt is too large", ErrInvalidFlowDefinition);
    }
    out.append(between);
    out.append(replacement);
    last = end;
  }
  if (!matched) return std::string(prompt);
  out.append(prompt.substr(last));
  return out;
}

Error ValidateFlowPromptReferences(const WorkflowGraph& graph) {
  for (const GraphNode& node : graph.Nodes()) {
    if (!node.config.has_value()) continue;
    // sources holds views into the strings of list, so list must stay alive and unchanged while
    // the set is used.
    std::vector<std::string> list = graph.UpstreamSources(node.id);
    std::unordered_set<std::string_view> sources(list.begin(), list.end());
    // The resolver returns each reference unchanged, so the expanded text is discarded and only
    // the error matters. Malformed targets and the size limit are therefore caught here as well,
    // while the two prompt schemes pass without a lookup.
    Result<std::string> expanded = ExpandFlowPromptReferences(
        node.config->prompt,
        [&](std::string_view scheme, std::string_view target,
            std::string_view reference) -> Result<std::string> {
          if (scheme == "workflow-node" && !sources.contains(target)) {
            return Errorf("%w: 节点 %q 引用的上游已断开，请重新连接或替换引用",
                          ErrInvalidFlowDefinition, node.id);
          }
          return std::string(reference);
        });
    if (!expanded.ok()) return expanded.error();
  }
  return Error();
}

std::string FlowEffectiveNodeText(const WorkflowGraph& graph, const FlowRunInputs& inputs,
                                  const GraphNode& node,
                                  std::set<std::string, std::less<>>& visited) {
  // Ends cycles and keeps shared text single: if two nodes both draw on a third, its text appears
  // under the one reached first and the second visit adds nothing.
  if (!visited.insert(node.id).second) return "";
  bool has_incoming = false;
  for (const GraphEdge& edge : graph.Edges()) has_incoming = has_incoming || edge.target == node.id;
  std::string text;
  // An input takes its text from the run alone. If the run gives no value, the text stays empty,
  // even when the node has stored text.
  if (ClassifyFlowNode(node, has_incoming) == FlowNodeRole::kInput) {
    if (auto it = inputs.find(node.id); it != inputs.end()) text = it->second.TextValue();
  } else if (node.value.has_value()) {
    text = strings::TrimSpaceCopy(node.value->text);
  }
  // Returns before any edge is followed, so in this mode upstream text is left out even if the
  // node's own text is empty.
  if (node.value.has_value() && node.value->text_mode == "replace") return text;
  std::vector<std::string> parts;
  if (!text.empty()) parts.push_back(std::move(text));
  for (const GraphEdge& edge : graph.Edges()) {
    if (edge.target != node.id || edge.target_port != "prompt") continue;
    const GraphNode* source = graph.NodeByID(edge.source);
    if (source == nullptr || source->kind != "text") continue;
    std::string upstream = FlowEffectiveNodeText(graph, inputs, *source, visited);
    if (!upstream.empty()) parts.push_back(std::move(upstream));
  }
  return strings::JoinStrings(parts, "\n");
}

Result<std::string> FlowStagePrompt(const WorkflowGraph& graph, const FlowRunInputs& inputs,
                                    const FlowReferenceTokens& tokens, const GraphNode& stage) {
  std::string prompt = stage.config.has_value() ? stage.config->prompt : "";
  std::vector<std::string> list = graph.UpstreamSources(stage.id);
  std::unordered_set<std::string_view> sources(list.begin(), list.end());
  std::unordered_set<std::string> used;
  auto resolve = [&](std::string_view scheme, std::string_view target,
                     std::string_view reference) -> Result<std::string> {
    if (scheme == "prompt-pack") return std::string(reference);
    // A workflow-prompt reference must have been replaced before this point; one that is still
    // here stops the stage.
    if (scheme != "workflow-node") {
      return Errorf("%w: workflow prompt was not pinned", ErrInvalidFlowRunInput);
    }
    const GraphNode* node = graph.NodeByID(target);
    if (node == nullptr || !sources.contains(target)) {
      return Errorf("%w: 引用的上游节点已断开", ErrInvalidFlowRunInput);
    }
    if (node->kind == "text") {
      // Remembers that the prompt already placed this text, so the edge loop below does not append
      // it again.
      used.insert(node->id);
      // Each reference starts with a fresh set, so text that two referenced nodes share appears in
      // both replacements.
      std::set<std::string, std::less<>> visited;
      return FlowEffectiveNodeText(graph, inputs, *node, visited);
    }
    auto it = tokens.find(node->id);
    if (it == tokens.end() || it->second.empty()) {
      return Errorf("%w: 引用的上游节点 %q 没有可用素材", ErrInvalidFlowRunInput, node->id);
    }
    return strings::JoinStrings(it->second, "、");
  };
  PLUVO_ASSIGN_OR_RETURN(std::string expanded, ExpandFlowPromptReferences(prompt, resolve));
  std::vector<std::string> parts;
  std::string head = strings::TrimSpaceCopy(expanded);
  if (!head.empty()) parts.push_back(std::move(head));
  // Adds text nodes that are wired to the prompt port but not referenced, in edge order. Media
  // sources are passed over, since their tokens enter only through references.
  for (const GraphEdge& edge : graph.Edges()) {
    if (edge.target != stage.id || edge.target_port != "prompt" || used.contains(edge.source)) {
      continue;
    }
    const GraphNode* source = graph.NodeByID(edge.source);
    if (source == nullptr || source->kind != "text") continue;
    std::set<std::string, std::less<>> visited;
    std::string text = FlowEffectiveNodeText(graph, inputs, *source, visited);
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return strings::JoinStrings(parts, "\n");
}

Result<std::vector<FlowResourceReference>> UploadedFlowResources(const FlowDefinition& definition) {
  const WorkflowGraph& graph = definition.private_graph;
  std::vector<FlowNodeRole> roles = ClassifyFlowNodes(graph);
  std::vector<FlowResourceReference> out;
  for (size_t i = 0; i < graph.Nodes().size(); ++i) {
    const GraphNode& node = graph.Nodes()[i];
    // roles runs parallel to Nodes(), so index i fits both. Inputs, stages and text constants need
    // no uploaded file.
    if (roles[i] != FlowNodeRole::kConstant || node.kind == "text") continue;
    const GraphNodeValue* value = node.value ? &*node.value : nullptr;
    // The resource id must be the only content; an item list that is present but empty is
    // tolerated.
    if (value == nullptr || value->resource_id.empty() || !value->url.empty() ||
        !value->asset_id.empty() || !value->text.empty() ||
        (value->items.has_value() && !value->items->empty())) {
      return FlowSaveNodeError(node, "常量素材只能使用上传到技能包的文件，请重新上传");
    }
    // The length test comes first, and both conditions are needed: 64 characters with a capital
    // "A" among them are refused.
    if (value->resource_id.size() != 64 || !IsLowerHex(value->resource_id)) {
      return FlowSaveNodeError(node, "常量素材引用无效，请重新上传");
    }
    out.push_back({.node_id = node.id, .resource_id = value->resource_id, .kind = node.kind});
  }
  return out;
}

}  // namespace pluvo::service::workflow
