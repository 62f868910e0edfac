// Handler: the handler group of the Feishu bot settings (/api/v1/settings/feishu and its
// status, check, reconnect, chats and onboarding routes) and of a project's Feishu binding
// (/api/v1/projects/:projectId/feishu). Errors of the bridge answer by their kind with one
// fixed text each; the app secret and its credential reference never appear in an answer.
// Without a service every route answers 503 "飞书服务不可用".
//
//   feishu::Handler group = feishu::New(feishu::BridgeService(bridge));
//   api.Get("/settings/feishu", [group](auto& req, auto& w) { group.Config(req, w); });
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/platform/feishu/records.h"

namespace pluvo::service::feishu {
class Service;
}  // namespace pluvo::service::feishu

namespace pluvo::http::feishu {

namespace records = platform::feishu;

inline constexpr std::string_view kServiceUnavailable = "飞书服务不可用";

// What the routes call of the bridge.
class Service {
 public:
  virtual ~Service() = default;
  virtual records::FeishuConfig Config() = 0;
  virtual Result<records::FeishuConfig> SaveConfig(const Context& ctx,
                                                   const records::FeishuConfigInput& input) = 0;
  virtual Result<records::FeishuStatus> Status(const Context& ctx) = 0;
  virtual Error Check(const Context& ctx) = 0;
  virtual Error Reconnect(const Context& ctx) = 0;
  virtual Result<records::FeishuChats> Chats(const Context& ctx, std::string_view page_token) = 0;
  virtual Result<records::FeishuOnboarding> BeginOnboarding(
      const Context& ctx, const records::FeishuOnboardingInput& input) = 0;
  virtual Result<records::FeishuOnboarding> PollOnboarding(const Context& ctx,
                                                           const std::string& id) = 0;
  virtual Result<records::FeishuOnboarding> CancelOnboarding(const std::string& id) = 0;
  virtual Result<records::FeishuBinding> Binding(const Context& ctx,
                                                 const std::string& project_id) = 0;
  virtual Result<records::FeishuBinding> SaveBinding(const Context& ctx,
                                                     const std::string& project_id,
                                                     const records::FeishuBindingInput& input) = 0;
};

// The bridge service behind the interface; null for a null bridge.
std::shared_ptr<Service> BridgeService(std::shared_ptr<service::feishu::Service> bridge);

// The status and message an error of the bridge answers with.
struct ErrorAnswer {
  int status;
  std::string_view message;
};
ErrorAnswer MapError(const Error& err);

class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  void Config(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void SaveConfig(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Status(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Check(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Reconnect(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Chats(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void BeginOnboarding(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void PollOnboarding(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void CancelOnboarding(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void Binding(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void SaveBinding(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<Service> service_;
};

[[nodiscard]] Handler New(std::shared_ptr<Service> service);

}  // namespace pluvo::http::feishu
