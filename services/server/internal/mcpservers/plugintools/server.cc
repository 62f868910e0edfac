/*
 * Exposes a session's plug-in tools as an MCP server and builds the canonical text, hash and
 * prompt that the confirmation step relies on. NewServer registers one MCP tool per registration;
 * a call is authorized, then runs directly or through the confirm callback, and its answer is
 * shaped into an MCP result. CanonicalArguments has to run before CallFingerprint and
 * ConfirmationPrompt, so that the hash and the prompt describe the same arguments.
 */
#include "services/server/internal/mcpservers/plugintools/server.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "packages/base/json.h"
#include "packages/base/utf8.h"

namespace pluvo::mcpservers::plugintools {
namespace {

namespace sdk = mcp::sdk;

std::string EnglishText(const std::map<std::string, std::string>& text) {
  auto it = text.find("en");
  return it == text.end() ? std::string() : it->second;
}

class SessionToolRunner final : public ToolRunner {
 public:
  explicit SessionToolRunner(std::shared_ptr<service::pluginstore::ToolSession> session)
      : session_(std::move(session)) {}
  std::vector<ToolRegistration> Registrations() const override { return session_->Registrations(); }
  Result<ToolResult> Execute(const Context& ctx, std::string_view tool_name,
                             const json::Raw& arguments) override {
    return session_->Execute(ctx, tool_name, arguments);
  }

 private:
  std::shared_ptr<service::pluginstore::ToolSession> session_;
};

// The MCP result of a tool's answer.
sdk::CallToolResult ShapePluginResult(const Result<ToolResult>& result) {
  // The error's own text is dropped, so a failed execution and a missing confirmation service look
  // the same to the client.
  if (!result.ok()) return sdk::TextResult(std::string(kCallIncomplete), true);
  // A ready-made MCP result takes precedence over text, data and is_error, which are used only
  // when it is empty. Data then follows the text as a second content item.
  if (result->mcp.empty()) {
    sdk::CallToolResult out = sdk::TextResult(result->text, result->is_error);
    if (!result->data.empty()) out.content.push_back({.text = std::string(result->data.text())});
    return out;
  }
  sdk::CallToolResult out;
  if (json::Unmarshal(result->mcp.text(), &out)) {
    return sdk::TextResult(std::string(kInvalidResult), true);
  }
  return out;
}

}  // namespace

std::shared_ptr<ToolRunner> SessionRunner(
    std::shared_ptr<service::pluginstore::ToolSession> session) {
  // A null session gives a null runner, for which NewServer returns a server without tools.
  if (!session) return nullptr;
  return std::make_shared<SessionToolRunner>(std::move(session));
}

std::shared_ptr<sdk::Server> NewServer(std::shared_ptr<ToolRunner> runner, Authorizer authorize,
                                       std::vector<ConfirmTool> confirmations) {
  auto server = sdk::Server::New({std::string(kServerName), "1"});
  if (!runner) return server;
  // Without a run check no call may run.
  if (!authorize) {
    authorize = [](const Context&) { return Error("Agent run is no longer active"); };
  }
  // Only the first confirmation is used; the vector serves as an optional argument. With none,
  // tools that need confirmation answer with an error while the others still run.
  ConfirmTool confirm = confirmations.empty() ? ConfirmTool() : confirmations.front();
  for (ToolRegistration registration : runner->Registrations()) {
    // The title only: a plug-in declares no read-only, destructive or open-world hints.
    sdk::Tool tool{
        .name = registration.name,
        .description = EnglishText(registration.declaration.description),
        .annotations = sdk::ToolAnnotations{.title = EnglishText(registration.declaration.title)}};
    // The registration's own schema wins over one derived from the declaration. If encoding the
    // declaration fails, the tool is still registered, without a schema set here.
    if (!registration.input_schema.empty()) {
      tool.input_schema = registration.input_schema;
    } else if (Result<std::string> schema = json::MarshalChecked(registration.declaration.input);
               schema.ok()) {
      tool.input_schema = json::Raw(std::move(schema).value());
    }
    // The handler runs after NewServer has returned, so it keeps its own copies of the runner and
    // callbacks. The registration is moved into it only after the tool has copied what it needs.
    server->AddTool(
        std::move(tool),
        [runner, authorize, confirm, registration = std::move(registration)](
            const Context& ctx, const sdk::CallToolRequest& req) -> Result<sdk::CallToolResult> {
          PLUVO_TRY(authorize(ctx));
          // A call without arguments is a call with none.
          const json::Raw arguments = req.arguments.empty() ? json::Raw("{}") : req.arguments;
          // The run must still be active right before the tool runs, however long the user
          // took to confirm.
          ExecuteTool execute = [&]() -> Result<ToolResult> {
            PLUVO_TRY(authorize(ctx));
            return runner->Execute(ctx, registration.name, arguments);
          };
          if (!registration.declaration.confirmation) return ShapePluginResult(execute());
          if (!confirm) {
            return ShapePluginResult(Error("tool confirmation service unavailable"));
          }
          // The execute callback holds references to this call's locals, so confirm must invoke it
          // before returning and must not store it.
          return ShapePluginResult(confirm(ctx, arguments, execute, registration));
        });
  }
  return server;
}

Result<std::string> CanonicalArguments(std::string_view arguments) {
  // With exceptions off, malformed text yields a discarded value, which is refused along with
  // valid JSON that isn't an object, such as [1] or "x".
  nlohmann::json value = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    return Error("tool arguments are not a JSON object", ErrorKind::kInvalidInput);
  }
  // nlohmann's objects keep their members sorted, at every level.
  try {
    // {"b":1, "a":2} becomes {"a":2,"b":1}, without whitespace. Encoding can throw on strings that
    // aren't valid UTF-8.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("encoding tool arguments: %s", e.what());
  }
}

std::string CallFingerprint(std::string_view plugin_id, std::string_view tool_id,
                            std::string_view canonical_arguments) {
  std::string bytes;
  // The NUL after each id keeps the boundaries distinct: without it, plug-in "ab" with tool "c"
  // would hash like plug-in "a" with tool "bc".
  bytes.append(plugin_id).push_back('\0');
  bytes.append(tool_id).push_back('\0');
  bytes.append(canonical_arguments);
  return crypto::Sha256Hex(bytes);
}

std::string Localize(const std::map<std::string, std::string>& text) {
  auto zh = text.find("zh-CN");
  const std::string zh_text = zh == text.end() ? std::string() : zh->second;
  const std::string en_text = EnglishText(text);
  // Equal texts are shown once. That includes the case where both languages are absent, which
  // gives an empty string.
  if (zh_text == en_text) return en_text;
  return zh_text + " / " + en_text;
}

namespace {

// An array is shown as its element count, so [4,5,6] reads "3". Strings appear without quotes, and
// other values as JSON.
std::string ShownValue(const nlohmann::json& value) {
  std::string shown;
  if (value.is_array()) {
    shown = std::to_string(value.size());
  } else if (value.is_string()) {
    shown = value.get<std::string>();
  } else {
    shown = value.dump();
  }
  if (utf8::CountRunes(shown) <= kMaxShownValueRunes) return shown;
  // Walks whole runes so that the cut never splits a multi-byte character. Advancing by at least
  // one byte keeps the loop moving when nothing decodes, and the ellipsis comes on top of the
  // limit.
  size_t at = 0;
  for (size_t i = 0; i < kMaxShownValueRunes && at < shown.size(); ++i) {
    char32_t rune = 0;
    size_t n = utf8::DecodeRune(std::string_view(shown).substr(at), &rune);
    at += n == 0 ? 1 : n;
  }
  return shown.substr(0, at) + "…";
}

}  // namespace

std::string ConfirmationPrompt(const modelplugins::pluginapi::ToolConfirmation& confirmation,
                               std::string_view canonical_arguments, std::string_view fingerprint) {
  nlohmann::json args =
      nlohmann::json::parse(canonical_arguments, nullptr, /*allow_exceptions=*/false);
  std::string prompt = Localize(confirmation.description);
  for (const auto& field : confirmation.fields) {
    // Fields missing from the arguments get no line. The check also matters because operator[] on
    // a mutable JSON object would insert a null for an absent name.
    if (!args.is_object() || !args.contains(field.name)) continue;
    prompt += "\n" + Localize(field.label) + ": " + ShownValue(args[field.name]);
  }
  // Twelve characters are for the user to compare; the confirmation callback uses the full
  // fingerprint for the card and the claim.
  prompt += "\n指纹 / Fingerprint: " + std::string(fingerprint.substr(0, 12));
  return prompt;
}

}  // namespace pluvo::mcpservers::plugintools
