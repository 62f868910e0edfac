/*
 * Turns a reason code into the text shown to the user and wraps both in an error that callers can
 * unpack. The factory looks the text up through the value's own method, so the error's message and
 * its payload agree. The upstream status is only carried along and affects neither text nor kind.
 */
#include "services/server/internal/domain/agent_model_catalog_error.h"

#include <string_view>

namespace pluvo::domain {
namespace {

struct ReasonText {
  std::string_view reason;
  std::string_view text;
};

constexpr ReasonText kTexts[] = {
    {"empty", "当前账号没有可用的官方文本模型，请检查模型权限和服务目录"},
    {"invalid", "模型服务返回的目录格式无效"},
    {"timeout", "模型列表加载超时，请稍后重试"},
    {"endpoint", "模型列表接口不存在，请检查模型服务地址"},
    {"upstream", "模型服务暂时不可用，请稍后重试"},
    {"forbidden", "当前账号无权访问模型列表"},
    {"unauthorized", "模型服务拒绝 Web 授权，请检查模型服务地址与授权配置"},
    {"authorization", "模型授权失败，请检查登录状态、Web 授权入口和可信来源配置"},
    {"benefit_source_required", "请先在账户页选择有效的权益来源，再加载模型"},
};
constexpr std::string_view kConnectionText = "无法连接模型服务，请检查模型服务地址和网络连接";

}  // namespace

std::string AgentModelCatalogError::Error() const {
  for (const ReasonText& t : kTexts) {
    // The match is exact and case-sensitive, so "Timeout" would get the connection text.
    if (t.reason == reason) return std::string(t.text);
  }
  return std::string(kConnectionText);
}

pluvo::Error NewAgentModelCatalogError(std::string reason, int upstream_status) {
  AgentModelCatalogError value{std::move(reason), upstream_status};
  std::string text = value.Error();
  // The agent runtime answers 409 when the user must pick a benefit source first, 503
  // for every other reason.
  ErrorKind kind =
      value.reason == "benefit_source_required" ? ErrorKind::kConflict : ErrorKind::kUnavailable;
  // The text and the kind are worked out before this move, since a moved-from reason can no longer
  // be relied on.
  return WithPayload(std::move(text), std::move(value), {}, kind);
}

}  // namespace pluvo::domain
