/*
 * Turns pi's dialog requests into interaction requests and turns the user's responses back into
 * lines for pi. MakeInteraction fills two objects from one record: the request to be shown, and
 * the PendingDialog, which AnswerLine later needs to check the response and build the reply.
 * Confirm dialogs also pass through PopulateToolApproval, which replaces a recognised JSON payload
 * with readable details. Separately, SteeringText puts a marker in front of a message and
 * SteeringMessageMatches looks for that marker in a message's JSON.
 */
#include <nlohmann/json.hpp>

#include "packages/agentpi/engine.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::agentpi::internal {
namespace {

using ordered = nlohmann::ordered_json;

// The form has a single string member, "value", which is the member AnswerLine reads from the
// response and checks again.
constexpr std::string_view kFormSchema =
    R"({"type":"object","properties":{"value":{"type":"string","title":"输入内容"}},"required":["value"],"additionalProperties":false})";

// Gives "" both for an absent member and for one that is not a string, so callers treat the two
// alike and no type error is thrown.
std::string TextMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// JSON with two-blank indentation and keys sorted at every level.
std::string SortedIndented(const nlohmann::json& value) { return value.dump(2); }

}  // namespace

// Fails on a missing id before touching either output. An invalid selection fails later, when both
// are already partly filled, so neither should be used after an error.
Error MakeInteraction(const Record& record, const agent::RunID& run, PendingDialog* dialog,
                      agent::InteractionRequest* request) {
  const std::string pi_id = RecordString(record, "id");
  if (pi_id.empty()) return Error("Pi interaction has no identity");
  const std::string method = RecordString(record, "method");
  *dialog = PendingDialog{.id = pi_id, .method = method};
  *request = agent::InteractionRequest{};
  // The run's digest keeps equal pi ids from two runs apart. The dialog keeps the bare pi id,
  // because that is what the answer must carry.
  request->id = agent::InteractionID("pi-" + ShortDigest(run.String()) + pi_id);
  request->title = RecordString(record, "title");
  if (strings::TrimSpace(request->title).empty()) request->title = "Pi 需要你的输入";
  request->prompt = RecordString(record, "message");
  request->labels = {{"engine", "pi"}, {"method", method}};
  request->confirm_delivery = true;
  // The timeout is a count of milliseconds from now. Text that doesn't parse, a value that is not
  // a number, and zero or less all leave the interaction without an expiry.
  if (auto it = record.find("timeout"); it != record.end()) {
    nlohmann::json timeout = nlohmann::json::parse(it->second.text(), nullptr, false);
    if (timeout.is_number() && timeout.get<double>() > 0) {
      auto now = std::chrono::system_clock::now();
      auto expires = now + std::chrono::milliseconds(timeout.get<int64_t>());
      dialog->expires = expires;
      request->expires_at = Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(expires));
    }
  }
  if (method == "select") {
    request->kind = agent::kInteractionSelection;
    auto it = record.find("options");
    nlohmann::json options = it == record.end()
                                 ? nlohmann::json()
                                 : nlohmann::json::parse(it->second.text(), nullptr, false);
    if (!options.is_array() || options.empty()) return Error("invalid Pi selection");
    // The action id carries the option's index, not its text, so options with equal text stay
    // distinct: for ["x","y"] the ids are select-0 and select-1. AnswerLine looks the index up in
    // dialog->options, so both lists must be filled in the same order.
    for (size_t i = 0; i < options.size(); ++i) {
      if (!options[i].is_string()) return Error("invalid Pi selection");
      dialog->options.push_back(options[i].get<std::string>());
      request->actions.push_back({"select-" + std::to_string(i), dialog->options.back(), false});
    }
    request->actions.push_back({"cancel", "取消", false});
  } else if (method == "confirm") {
    request->kind = agent::kInteractionApproval;
    request->actions = {{"approve", "允许", false}, {"reject", "拒绝", false}};
    // Runs after the title, prompt and labels are set, since it reads the payload from the prompt
    // and overwrites some of them.
    PopulateToolApproval(request);
  } else {
    // Any method other than select and confirm becomes a one-field text form.
    request->kind = agent::kInteractionForm;
    request->redact_values = true;
    request->input_schema = std::string(kFormSchema);
    request->actions = {{"submit", "提交", true}, {"cancel", "取消", false}};
  }
  return request->Validate();
}

void PopulateToolApproval(agent::InteractionRequest* request) {
  // Parsing without exceptions makes ordinary prose a discarded value, which is no object, so a
  // plain confirm question stays as it is.
  nlohmann::json payload = nlohmann::json::parse(request->prompt, nullptr, false);
  if (!payload.is_object()) return;
  auto input = payload.find("input");
  auto version = payload.find("version");
  const std::string tool = TextMember(payload, "toolName");
  // Everything is checked before the first change, so a payload that fails any check leaves the
  // request untouched. The version must be the integer 1; 1.0 is refused.
  if (TextMember(payload, "type") != "pluvo_tool_approval" || version == payload.end() ||
      !version->is_number_integer() || version->get<int64_t>() != 1 ||
      strings::TrimSpace(tool).empty() || input == payload.end() || !input->is_object()) {
    return;
  }
  request->labels["item_id"] = TextMember(payload, "toolCallId");
  request->details = {{"tool", tool, "text"}};
  request->prompt = "此操作将调用连接服务提供的工具；文件、网络访问及其他效果取决于该工具和服务。";
  // Only bash, write and edit get their own title and approval_kind; other tools keep pi's title
  // and the general prompt set above.
  if (tool == "bash") {
    request->title = "运行终端命令？";
    request->prompt =
        "此命令不受操作系统沙箱隔离，可以访问当前账号可访问的文件和网络。请确认命令后允许执行。";
    request->labels["approval_kind"] = "execute";
    const std::string command = TextMember(*input, "command");
    if (!command.empty()) request->details.push_back({"command", command, "code"});
  } else if (tool == "write" || tool == "edit") {
    request->title = tool == "edit" ? "编辑文件？" : "写入文件？";
    request->prompt = "此操作将修改下方文件，请确认路径与写入内容。";
    request->labels["approval_kind"] = "edit";
  }
  const std::string path = TextMember(*input, "path");
  if (!path.empty()) request->details.push_back({"path", path, "text"});
  const std::string cwd = TextMember(payload, "workingDirectory");
  if (!cwd.empty()) request->details.push_back({"working_directory", cwd, "text"});
  // The full input is listed last for every tool, so arguments without a detail of their own are
  // still shown.
  request->details.push_back({"arguments", SortedIndented(*input), "json"});
}

Result<std::string> AnswerLine(const PendingDialog& dialog,
                               const agent::InteractionResponse& response) {
  // The ordered type keeps members in insertion order, so the line starts with type and id; plain
  // nlohmann::json would sort them.
  ordered answer = {{"type", "extension_ui_response"}, {"id", dialog.id}};
  // Checked before the method, so a cancelled response wins over its action id in every kind of
  // dialog.
  if (response.cancelled || response.action_id == "cancel") {
    answer["cancelled"] = true;
  } else if (dialog.method == "confirm") {
    // Any action id other than "approve" answers false rather than failing.
    answer["confirmed"] = response.action_id == "approve";
  } else if (dialog.method == "select") {
    std::string_view action = response.action_id;
    if (!strings::HasPrefix(action, "select-")) return Error("invalid Pi selection");
    std::string_view digits = action.substr(7);
    size_t index = 0;
    // At most nine digits are accepted, so the index cannot overflow. "select-2" leaves "2", which
    // picks the third option; "select-" leaves nothing and is refused.
    bool ok = !digits.empty() && digits.size() < 10;
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) index = index * 10 + static_cast<size_t>(c - '0');
    }
    if (!ok || index >= dialog.options.size()) return Error("invalid Pi selection");
    answer["value"] = dialog.options[index];
  } else {
    nlohmann::json values = nlohmann::json::parse(response.values, nullptr, false);
    if (!values.is_object() || !values.contains("value") || !values["value"].is_string()) {
      return Error("invalid Pi form answer: want {\"value\": text}");
    }
    answer["value"] = values["value"].get<std::string>();
  }
  return answer.dump();
}

std::string SteeringText(std::string_view input_id, std::string_view text,
                         std::string_view attachment_text) {
  // The closing bracket and line break end the id, so the marker for in-1 is no prefix of the one
  // for in-12.
  std::string out = "[pluvo-input:" + std::string(input_id) + "]\n" + std::string(text);
  if (!attachment_text.empty()) out += "\n\n" + std::string(attachment_text);
  return out;
}

bool SteeringMessageMatches(std::string_view message_json, std::string_view input_id) {
  nlohmann::json message = nlohmann::json::parse(message_json, nullptr, false);
  if (!message.is_object() || TextMember(message, "role") != "user") return false;
  const std::string marker = "[pluvo-input:" + std::string(input_id) + "]\n";
  auto content = message.find("content");
  if (content == message.end()) return false;
  if (content->is_string()) return strings::HasPrefix(content->get<std::string>(), marker);
  if (!content->is_array()) return false;
  for (const auto& part : *content) {
    if (part.is_object() && TextMember(part, "type") == "text") {
      // The first text part alone decides; a marker in a later text part does not count, while
      // parts of other types before it are skipped.
      return strings::HasPrefix(TextMember(part, "text"), marker);
    }
  }
  return false;
}

}  // namespace pluvo::agentpi::internal
