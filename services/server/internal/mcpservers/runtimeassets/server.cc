/*
 * Carries out a global agent run's two resource actions through the plug-in service. A listing
 * passes straight through with its filters. A change takes a fixed path: the request is normalised
 * and hashed, a card showing it is raised or found again, and only an approved card is claimed for
 * the one creation. The same hash ties these steps together, from the card's prompt to the claim
 * and the answer. Both handlers run Check before they touch a service.
 */
#include "services/server/internal/mcpservers/runtimeassets/server.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "services/server/internal/mcpservers/selection/action_confirmation.h"

namespace pluvo::mcpservers::runtimeassets {
namespace {

namespace sel = service::selections;
namespace mp = service::pluginstore;

// The pending text asks for identical input because a retry finds its card again only when the
// same fingerprint comes out.
constexpr selection::ConfirmedActionTexts kRuntimeAssetTexts{
    .what = "Runtime asset",
    .pending = "等待页面确认；请用完全相同的输入再次调用本工具。",
    .not_approved = "用户未批准创建这项 Runtime 资源。",
    .rejected = "用户拒绝创建这项 Runtime 资源。",
    .applied = "Runtime 资源已创建。",
    .unknown = "该确认已被消费，但结果尚未可靠记录；为避免重复创建，服务端不会再次执行。"};

class RuntimeAssetsPlugins final : public PluginAssets {
 public:
  explicit RuntimeAssetsPlugins(std::shared_ptr<mp::RuntimeAssets> assets)
      : assets_(std::move(assets)) {}

  Result<RuntimeAssetChangeOutput> ApplyRuntimeAssetChange(
      const Context& ctx, const RuntimeAssetChangeInput& in) override {
    return assets_->ApplyRuntimeAssetChange(ctx, in);
  }
  Result<RuntimeAssetListOutput> ListRuntimeAssets(const Context& ctx,
                                                   const RuntimeAssetListInput& in) override {
    return assets_->ListRuntimeAssets(ctx, in.plugin_id, in.kind);
  }
  Result<RuntimeAssetChangeInput> NormalizeRuntimeAssetChange(
      const Context& ctx, const RuntimeAssetChangeInput& in) override {
    return assets_->NormalizeRuntimeAssetChange(ctx, in);
  }

 private:
  std::shared_ptr<mp::RuntimeAssets> assets_;
};

// The argument "name" as the card shows it: text as it is, a missing one as "<nil>".
std::string ResourceNameText(const json::Value& arguments) {
  if (arguments.is_null() || !arguments.get().is_object()) return "<nil>";
  auto it = arguments.get().find("name");
  if (it == arguments.get().end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  // A name of another type is shown as its JSON text: {"name":5} gives 5.
  return it->dump();
}

}  // namespace

std::shared_ptr<PluginAssets> PluginAssetsOver(std::shared_ptr<mp::RuntimeAssets> assets) {
  // Null stays null so that Check reports the missing service; a wrapper around null would pass
  // that test and then be called.
  if (!assets) return nullptr;
  return std::make_shared<RuntimeAssetsPlugins>(std::move(assets));
}

Result<std::string> RuntimeAssetChangeFingerprint(const RuntimeAssetChangeInput& in) {
  // Sorting makes the hash independent of key order: arguments {"b":1,"a":2} and {"a":2,"b":1}
  // hash alike.
  Result<std::string> text = json::MarshalChecked(in, json::kSortKeys);
  if (!text.ok()) return Errorf("encoding Runtime asset change fingerprint: %w", text.error());
  return crypto::Sha256Hex(*text);
}

Error RuntimeAssetServer::Check() const {
  if (!settings_.plugins || !selections_) {
    return Error("global Runtime asset services are not configured");
  }
  // Ids made of blanks alone count as missing, since the card and its claim use the trimmed ids.
  if (strings::TrimSpace(config_.session_id).empty() ||
      strings::TrimSpace(config_.run_id).empty()) {
    return Error("global Runtime asset mcp requires sessionId and runId");
  }
  return Error();
}

Result<RuntimeAssetListOutput> RuntimeAssetServer::ListRuntimeAssets(
    const Context& ctx, RuntimeAssetListInput in) const {
  PLUVO_TRY(Check());
  return settings_.plugins->ListRuntimeAssets(ctx, in);
}

Result<RuntimeAssetChangeOutput> RuntimeAssetServer::ApplyRuntimeAssetChange(
    const Context& ctx, RuntimeAssetChangeInput in) const {
  PLUVO_TRY(Check());
  // Normalising comes first so that the user confirms, the hash covers and the creation receives
  // one and the same request.
  PLUVO_ASSIGN_OR_RETURN(RuntimeAssetChangeInput normalized,
                         settings_.plugins->NormalizeRuntimeAssetChange(ctx, in));
  PLUVO_ASSIGN_OR_RETURN(std::string fingerprint, RuntimeAssetChangeFingerprint(normalized));
  const std::string session = strings::TrimSpaceCopy(config_.session_id);
  const std::string run = strings::TrimSpaceCopy(config_.run_id);
  // AnswerBeforeUse compares the option id with "apply"; under another id an approval would be
  // answered as rejected. The prompt holds the first 12 of the fingerprint's 64 hex digits, so a
  // changed request normally changes the prompt and gets a card of its own.
  selection::ActionCard card{
      .session_id = session,
      .run_id = run,
      .kind = std::string(kRuntimeAssetChangeKind),
      .title = "确认创建插件资源 / Confirm resource creation",
      .prompt = "插件 / Plugin: " + normalized.plugin_id +
                "\n操作 / Operation: " + normalized.operation +
                "\n资源 / Resource: " + ResourceNameText(normalized.arguments) +
                "\n内容指纹 / Fingerprint: " + fingerprint.substr(0, 12),
      .options = {{.id = "apply",
                   .label = "确认创建",
                   .description = "只创建当前指纹对应的这一份资源"},
                  {.id = "reject", .label = "取消", .description = "不创建 Runtime 资源"}},
      .timeout_seconds = normalized.timeout_seconds};
  // Should two requests agree in the whole prompt, those 12 digits included, comparing all 64 ends
  // in a conflict rather than letting one use the other's approval.
  PLUVO_ASSIGN_OR_RETURN(
      selection::ActionCardState state,
      selection::ConfirmAction(
          ctx, *selections_, events_.get(), card, fingerprint,
          [&fingerprint](std::string_view existing) { return existing == fingerprint; }, {}));
  PLUVO_ASSIGN_OR_RETURN(
      std::optional<RuntimeAssetChangeOutput> unapplied,
      selection::AnswerBeforeUse<RuntimeAssetChangeOutput>(state, fingerprint, kRuntimeAssetTexts));
  // A value ends the call with nothing created by it: pending, expired, cancelled or rejected.
  // Empty means the user chose "apply".
  if (unapplied) return std::move(*unapplied);
  // The claim decides whether the creation runs now or a stored outcome is replayed. A creation
  // error comes back as an answer with status "failed", not as an error of this call. Both
  // fingerprints are equal here because only an exact match was accepted above.
  return selection::UseConfirmedAction<RuntimeAssetChangeOutput>(
      ctx, *selections_,
      {.session_id = strings::TrimSpaceCopy(config_.session_id),
       .run_id = strings::TrimSpaceCopy(config_.run_id),
       .selection_id = state.answer.selection_id,
       .kind = std::string(kRuntimeAssetChangeKind),
       .action_fingerprint = fingerprint,
       .fingerprint = fingerprint},
      kRuntimeAssetTexts,
      [&] { return settings_.plugins->ApplyRuntimeAssetChange(ctx, normalized); });
}

}  // namespace pluvo::mcpservers::runtimeassets
