/*
 * Turns the output carried by a runtime payload into plain text and judges from that text whether
 * a bare tool call is really a log line. RuntimeLogText gathers the decoded content blocks first
 * and the raw output second. IsToolRuntimeLog rules out calls by their kind, title, locations,
 * input and diffs before it searches the normalised text for markers. The functions share no
 * state, and input that does not decode falls back to no blocks or to its own raw text instead of
 * raising an error.
 */
#include "services/server/internal/service/agentapp/projection/runtime_log.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"

namespace pluvo::service::agentapp::projection {
namespace {

// Searched for in the result of NormalizeRuntimeLogText, so an entry must be lower-case with
// single blanks or it can't match.
constexpr std::string_view kToolLogMarkers[] = {"codex_core::session", "failed to load skill",
                                                "missing yaml frontmatter", "/.agents/skills/",
                                                "error codex_core"};
// The order here sets the order of the text: {"stderr":"e","stdout":"o"} reads "o", then "e".
constexpr std::string_view kOutputKeys[] = {
    "formatted_output", "aggregated_output", "stdout", "stderr", "error", "message", "text"};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string JoinNonEmpty(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// Recurses into lists and objects. Nested texts are trimmed and empty ones dropped, so [" a
// ",null,3] gives "a" and "3" on two lines.
std::string TextOfValue(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : v) parts.push_back(strings::TrimSpaceCopy(TextOfValue(item)));
    return JoinNonEmpty(parts);
  }
  if (v.is_object()) {
    std::vector<std::string> parts;
    for (std::string_view key : kOutputKeys) {
      if (auto it = v.find(std::string(key)); it != v.end()) {
        parts.push_back(strings::TrimSpaceCopy(TextOfValue(*it)));
      }
    }
    std::string joined = JoinNonEmpty(parts);
    if (!joined.empty()) return joined;
    // Reached also when the output keys exist but hold no text: {"stdout":""} comes back as its
    // own JSON.
    Result<std::string> encoded = json::MarshalChecked(json::Value(v), json::kSortKeys);
    return encoded.ok() ? std::move(encoded).value() : std::string();
  }
  Result<std::string> encoded = json::MarshalChecked(json::Value(v));
  return encoded.ok() ? std::move(encoded).value() : std::string();
}

bool Blank(const std::optional<json::Raw>& raw) {
  if (!raw) return true;
  const std::string_view t = strings::TrimSpace(raw->text());
  return t.empty() || t == "null";
}

std::vector<agentcontracts::AgentContentBlock> Blocks(
    const agentcontracts::AgentRuntimeEvent& runtime) {
  std::vector<agentcontracts::AgentContentBlock> blocks;
  if (Blank(runtime.content)) return blocks;
  // A true result means an error; the list is then cleared so that no half-decoded blocks get
  // through.
  if (json::Unmarshal(runtime.content->text(), &blocks,
                      json::DecodeOptions{.allow_unknown_fields = true})) {
    blocks.clear();
  }
  return blocks;
}

}  // namespace

std::string StripANSIEscapeSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      // Stops on the closing letter, which the loop's ++i then skips. In ESC "[31mF" j ends on the
      // "m" at index 4, and copying resumes at "F". An ESC without "[" is copied as it is.
      while (j < text.size() &&
             !((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
        ++j;
      }
      i = j;  // the final letter, or the end of a sequence without one
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string NormalizeRuntimeLogText(std::string_view text) {
  const std::string lowered = strings::ToLower(StripANSIEscapeSequences(text));
  std::string out;
  size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && IsSpace(lowered[i])) ++i;
    const size_t from = i;
    while (i < lowered.size() && !IsSpace(lowered[i])) ++i;
    if (i > from) {
      // The blank goes in before a word, not after it, so the result has none at either end.
      if (!out.empty()) out += ' ';
      out.append(lowered, from, i - from);
    }
  }
  return out;
}

std::string RawMessageRuntimeLogText(std::string_view raw) {
  const std::string_view t = strings::TrimSpace(raw);
  if (t.empty() || t == "null") return "";
  // The false turns off exceptions: bad JSON yields a discarded value, and the caller gets the
  // text back untrimmed.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(t, nullptr, false);
  if (value.is_discarded()) return std::string(raw);
  return TextOfValue(value);
}

std::string RuntimeLogText(const agentcontracts::AgentRuntimeEvent& runtime) {
  std::vector<std::string> parts;
  for (const agentcontracts::AgentContentBlock& b : Blocks(runtime)) {
    if (b.type == "diff") {
      parts.push_back(strings::TrimSpaceCopy(b.old_text + "\n" + b.new_text));
    } else {
      // A block without text, such as a terminal, is represented by its terminal id.
      parts.push_back(
          strings::TrimSpaceCopy(strings::TrimSpace(b.text).empty() ? b.terminal_id : b.text));
    }
  }
  if (runtime.raw_output) {
    parts.push_back(strings::TrimSpaceCopy(RawMessageRuntimeLogText(runtime.raw_output->text())));
  }
  return JoinNonEmpty(parts);
}

std::string DisplayToolTitle(std::string_view title, std::string_view call_id) {
  const std::string t = strings::TrimSpaceCopy(title);
  if (t.empty() || t == strings::TrimSpace(call_id) || t == "tool call" || t == "tool_call" ||
      t == "工具调用") {
    return "";
  }
  // Checks the length before it reads, so a short title fails instead of being read past its end.
  auto digits = [&](size_t from, size_t n) {
    if (t.size() < from + n) return false;
    for (size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  // "2026-12-28T08:00 run" matches and is dropped. Digits are tested, not ranges, and at least 14
  // bytes are needed, so a bare "2026-12-28T08" stays a title.
  const bool stamped = digits(0, 4) && t.size() > 13 && t[4] == '-' && digits(5, 2) &&
                       t[7] == '-' && digits(8, 2) && t[10] == 'T' && digits(11, 2);
  return stamped ? "" : t;
}

bool IsToolRuntimeLog(const agentcontracts::AgentRuntimeEvent& runtime) {
  if (runtime.kind != agentcontracts::kRuntimeKindToolCall &&
      runtime.kind != agentcontracts::kRuntimeKindToolCallUpdate) {
    return false;
  }
  const std::string_view tool_kind = strings::TrimSpace(runtime.tool_kind);
  // "other" says as little as no kind at all, so both go on to the next test.
  if (!tool_kind.empty() && tool_kind != "other") return false;
  if (!DisplayToolTitle(runtime.title, runtime.tool_call_id).empty()) return false;
  if (runtime.locations) {
    const std::string_view l = strings::TrimSpace(runtime.locations->text());
    if (!l.empty() && l != "null" && l != "[]") return false;
  }
  if (!Blank(runtime.raw_input)) return false;
  for (const agentcontracts::AgentContentBlock& b : Blocks(runtime)) {
    if (b.type == "diff") return false;
  }
  // Normalising lets "FAILED TO   LOAD skill" match the marker "failed to load skill" despite
  // colour codes, case and spacing.
  const std::string text = NormalizeRuntimeLogText(RuntimeLogText(runtime));
  if (text.empty()) return false;
  for (std::string_view marker : kToolLogMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pluvo::service::agentapp::projection
