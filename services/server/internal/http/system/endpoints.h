// The small handler groups of the system area: announcements of the online business
// service, the count of active background work, the capability catalog, the system prompt
// catalog with the run report (diagnostic routes), and the internal route through which
// child processes publish agent UI events.
//
//   Announcements news = NewAnnouncements(announcement::NewService(base_url));
//   api.Get("/announcements", [news](auto& req, auto& w) { news.HandleList(req, w); });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/json_value.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/activity/activity.h"
#include "services/server/internal/service/announcement/announcement.h"
#include "services/server/internal/service/capability/capability.h"
#include "services/server/internal/service/promptcatalog/catalog.h"

namespace pluvo::http::system {

inline constexpr std::string_view kAnnouncementsUnavailableMessage = "公告暂时无法加载";
inline constexpr std::string_view kSystemPromptsUnavailableMessage = "系统提示词目录暂时不可用";
inline constexpr std::string_view kSystemPromptsFailedMessage = "系统提示词目录加载失败";
inline constexpr std::string_view kRunReportUnavailableMessage = "运行快照暂时不可用";
inline constexpr std::string_view kRunReportNotFoundMessage = "指定运行不存在或不属于当前会话";
inline constexpr std::string_view kUnauthorizedPublishMessage =
    "unauthorized internal event publish request";
inline constexpr size_t kMaxInternalEventBodyBytes = size_t{4} << 20;

class Announcements {
 public:
  explicit Announcements(std::shared_ptr<const service::announcement::AnnouncementReader> reader)
      : reader_(std::move(reader)) {}
  void HandleList(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleLatest(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::announcement::AnnouncementReader> reader_;
};

class ActiveTasks {
 public:
  explicit ActiveTasks(std::shared_ptr<const service::activity::ActiveTaskSnapshotService> tasks)
      : tasks_(std::move(tasks)) {}
  void HandleActiveTasks(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::activity::ActiveTaskSnapshotService> tasks_;
};

class Capabilities {
 public:
  explicit Capabilities(std::shared_ptr<const service::capability::Service> service)
      : service_(std::move(service)) {}
  void HandleListCapabilities(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::capability::Service> service_;
};

// The run report of the debug export, already encoded; an error means the run is not in
// the session.
using AgentRunReportReader = std::function<Result<json::Raw>(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view run_id)>;

class SystemPrompts {
 public:
  explicit SystemPrompts(std::shared_ptr<const service::promptcatalog::Service> catalog)
      : catalog_(std::move(catalog)) {}
  // A copy that also answers the run report.
  [[nodiscard]] SystemPrompts WithRunReports(AgentRunReportReader reports) const;

  void HandleList(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleRunReport(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::shared_ptr<const service::promptcatalog::Service> catalog_;
  AgentRunReportReader reports_;
};

// Decodes a posted event and publishes it; the error's text is shown to the poster.
using InternalEventPublisher = std::function<pluvo::Error(std::string_view raw)>;

class InternalEvents {
 public:
  InternalEvents(std::string bridge_token, InternalEventPublisher publish)
      : bridge_token_(std::move(bridge_token)), publish_(std::move(publish)) {}
  void HandleInternalPublishEvent(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  std::string bridge_token_;
  InternalEventPublisher publish_;
};

}  // namespace pluvo::http::system
