/*
 * Converts between the agent's data and what pi takes and sends. On the way in, a prompt plan is
 * split into instructions, prompt and history, and a message with its images becomes the JSON
 * parameters of a prompt call. On the way out, notification texts are recognised as budget or
 * activity notices by type, token and version, or replaced by a fixed diagnostic that carries none
 * of the original text. The functions keep no state between calls, though PromptParams empties the
 * image data it is given.
 */
#include "packages/agentpi/engine.h"
#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"

namespace pluvo::agentpi::internal {
namespace {

// Longer texts are turned away before JSON parsing and count as ordinary notifications.
constexpr size_t kMaxNoticeBytes = 8192;

struct BudgetNotice {
  std::string type;
  int64_t version = 0;
  std::string token;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &BudgetNotice::type), json::Field("version", &BudgetNotice::version),
      json::Field("token", &BudgetNotice::token));
};

struct ActivityNotice {
  std::string type;
  int64_t version = 0;
  std::string token;
  agent::ModelActivity activity;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &ActivityNotice::type), json::Field("version", &ActivityNotice::version),
      json::Field("token", &ActivityNotice::token),
      json::Field("activity", &ActivityNotice::activity));
};

// The test for an empty token comes first because two empty strings would compare equal: without
// an expected token no notice is accepted.
bool Trusted(std::string_view token, std::string_view given, int64_t version) {
  return !token.empty() && token == given && version == 1;
}

}  // namespace

SplitPrompt SplitPromptPlan(const agent::PromptPlan& plan) {
  std::vector<std::string> instructions, prompt, history;
  for (const agent::PromptSegment& segment : plan.segments) {
    const std::string& role = segment.role.String();
    // All three marks must match. A context segment with another id or source goes to the prompt,
    // and plan order is kept within each group.
    if (segment.id.String() == "history-continuation" && role == "context" &&
        segment.source == "quorvel-pluvo/visible-history") {
      history.push_back(segment.content);
    } else if (role == "system" || role == "developer") {
      // The source heads the text, so source "rules" with content "Be brief" gives "[rules]", a
      // newline and "Be brief".
      instructions.push_back("[" + segment.source + "]\n" + segment.content);
    } else {
      prompt.push_back(segment.content);
    }
  }
  return {strings::JoinStrings(instructions, "\n\n"), strings::JoinStrings(prompt, "\n\n"),
          strings::JoinStrings(history, "\n\n")};
}

// Uses up the images: their data is gone afterwards, so the same vector can't serve a second call.
// The JSON is assembled by hand so that large image data is copied straight into one buffer.
std::string PromptParams(std::string_view message, std::vector<PiImage>* images) {
  auto quoted = [](std::string_view text) {
    json::Writer w;
    w.String(text);
    return std::move(w).Take().value_or("\"\"");
  };
  // An estimate that leaves 64 bytes for the frame and 48 for each image's keys. Escaping may
  // exceed it, in which case the string simply grows.
  size_t size = message.size() + 64;
  for (const PiImage& image : *images) size += image.data.size() + image.mime_type.size() + 48;
  std::string out;
  out.reserve(size);
  out += R"({"message":)";
  out += quoted(message);
  if (images->empty()) {
    out += R"(,"images":null)";
  } else {
    out += R"(,"images":[)";
    for (size_t i = 0; i < images->size(); ++i) {
      PiImage& image = (*images)[i];
      out += i == 0 ? R"({"type":"image","data":")" : R"(,{"type":"image","data":")";
      out += image.data;  // base64: nothing to escape
      // Swapping with a temporary releases the buffer, where clear() could keep its capacity.
      // Memory thus doesn't hold both copies of all the images at once.
      std::string().swap(image.data);
      out += R"(","mimeType":)";
      out += quoted(image.mime_type);
      out += '}';
    }
    out += ']';
  }
  out += R"(,"expandPromptTemplates":false})";
  return out;
}

std::string ShortDigest(std::string_view text) {
  // Sixteen bytes of the hash become 32 hex characters.
  return crypto::HexEncode(crypto::Sha256(text).substr(0, 16));
}

agent::DiagnosticEvent SafeRuntimeNotification(std::string_view text) {
  if (strings::HasPrefix(strings::TrimSpace(text), "MCP servers need attention:")) {
    return {"warning", "pi.mcp_unavailable",
            "部分 MCP 服务不可用，请检查 MCP 配置；连接诊断已隐藏。"};
  }
  return {"info", "pi.notification", "Pi 运行时产生了一条通知；为保护连接凭据，原始诊断未显示。"};
}

// The second value says whether the text is a budget notice, the first whether its token and
// version match. {false, true} is therefore a notice that must not be acted on, while {false,
// false} is some other text.
std::pair<bool, bool> ContextBudgetNotification(std::string_view text, std::string_view token) {
  if (text.size() > kMaxNoticeBytes) return {false, false};
  BudgetNotice notice;
  if (json::UnmarshalComplete(text, &notice) || notice.type != "pluvo_context_budget") {
    return {false, false};
  }
  return {Trusted(token, notice.token, notice.version), true};
}

std::pair<std::optional<agent::ModelActivity>, bool> ModelActivityNotification(
    std::string_view text, std::string_view token) {
  if (text.size() > kMaxNoticeBytes) return {std::nullopt, false};
  ActivityNotice notice;
  if (json::UnmarshalComplete(text, &notice) || notice.type != "pluvo_model_activity") {
    return {std::nullopt, false};
  }
  // Validate yields an error when the activity is unacceptable. Such a notice is still reported as
  // recognised, so the caller can tell it from an ordinary notification.
  if (!Trusted(token, notice.token, notice.version) || notice.activity.Validate()) {
    return {std::nullopt, true};
  }
  return {notice.activity, true};
}

}  // namespace pluvo::agentpi::internal
