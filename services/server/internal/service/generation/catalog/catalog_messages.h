// The texts the catalog views fail with (plain errors: callers classify them), and the names
// of the providers the views treat apart.
#pragma once

#include <string_view>

namespace pluvo::service::generation::catalog {

// The retired subscription image channel: never configured, always refused.
inline constexpr std::string_view kRetiredSubscriptionProvider = "codex-subscription";
// The maker's online provider, the only one account mode lists.
inline constexpr std::string_view kOnlineProvider = "quorvel";

inline constexpr std::string_view kRouteChangedMessage = "模型路由已变更，请刷新模型参数后重试";
inline constexpr std::string_view kRetiredChannelMessage =
    "订阅图片通道已下线，请选择其他模型；历史成果保留";
inline constexpr std::string_view kProviderUnavailableMessage = "生成供应商不可用";
inline constexpr std::string_view kNoVisionDeclaredMessage = "此模型未声明图片理解能力";
inline constexpr std::string_view kNoVisionConfiguredMessage = "没有已配置的图片理解模型";
inline constexpr std::string_view kNoTextRouteMessage = "no text generation route is available";
inline constexpr std::string_view kUnknownTaskRouteMessage = "unknown generation task route";
// The status reason of a route whose account-mode check did not finish in time.
inline constexpr std::string_view kModelLoadTimeoutReason = "模型加载超时";

}  // namespace pluvo::service::generation::catalog
