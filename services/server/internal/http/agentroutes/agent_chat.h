// AgentChat: the chat of a scope or of one session as a ready-to-render state (messages,
// activity, pending permission requests), appending message records to the scope's chat
// history and clearing the scope's chat. Only HTTP is adapted here: the state comes from
// the chat journal service and, for a signed-in account, the facade's account reader.
//
//   AgentChat chat = NewAgentChat(chat_service_store, pending)
//       .WithAccountReader(read).WithHistoryProjection(decorate);
//   project.Get("/agent/chat", [chat](auto& req, auto& w) { chat.HandleGetAgentChat(req, w); });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/httpserver/request.h"
#include "packages/httpserver/response_writer.h"
#include "services/server/internal/service/agentcontracts/agent_payloads.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::http::agentroutes {

using service::chat::AgentChatAppendRequest;
using service::chat::AgentChatStateResponse;

// The chat journal service's operations.
class AgentChatStore {
 public:
  virtual ~AgentChatStore() = default;
  virtual Result<AgentChatStateResponse> AppendAgentMessages(
      const Context& ctx, std::string_view project_id, const AgentChatAppendRequest& request) = 0;
  virtual Result<AgentChatStateResponse> ClearAgentChat(const Context& ctx,
                                                        std::string_view project_id) = 0;
  virtual Result<AgentChatStateResponse> LoadAgentChat(const Context& ctx,
                                                       std::string_view project_id,
                                                       std::string_view session_id) = 0;
};

using PendingPermissionsFunc =
    std::function<std::vector<service::agentcontracts::AgentPermissionRequest>(
        std::string_view session_id)>;
using HistoryProjectionFunc = std::function<Result<AgentChatStateResponse>(
    const Context& ctx, const AgentChatStateResponse& state)>;
using AccountChatReader = std::function<Result<AgentChatStateResponse>(
    const Context& ctx, std::string_view project_id, std::string_view session_id)>;
using SessionOpenedFunc = std::function<void(const Context& ctx, std::string_view project_id,
                                             std::string_view session_id)>;

class AgentChat {
 public:
  AgentChat(std::shared_ptr<AgentChatStore> store, PendingPermissionsFunc pending)
      : store_(std::move(store)), pending_(std::move(pending)) {}

  [[nodiscard]] AgentChat WithAccountReader(AccountChatReader reader) const;
  [[nodiscard]] AgentChat WithHistoryProjection(HistoryProjectionFunc projection) const;
  // Told of every session whose chat a local user opened.
  [[nodiscard]] AgentChat WithSessionOpened(SessionOpenedFunc opened) const;

  // GET /agent/chat and /agent/sessions/:sessionId/chat.
  void HandleGetAgentChat(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGetGlobalAgentChat(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGetAgentSessionChat(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleGetGlobalAgentSessionChat(httpserver::Request& req,
                                       httpserver::ResponseWriter& w) const;
  // POST /agent/chat/messages.
  void HandleAppendAgentChat(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleAppendGlobalAgentChat(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  // DELETE /agent/chat.
  void HandleDeleteAgentChat(httpserver::Request& req, httpserver::ResponseWriter& w) const;
  void HandleDeleteGlobalAgentChat(httpserver::Request& req, httpserver::ResponseWriter& w) const;

 private:
  void Get(httpserver::Request& req, httpserver::ResponseWriter& w, const std::string& project_id,
           const std::string& session_id) const;
  void Append(httpserver::Request& req, httpserver::ResponseWriter& w,
              const std::string& project_id) const;
  void Clear(httpserver::Request& req, httpserver::ResponseWriter& w,
             const std::string& project_id) const;

  std::shared_ptr<AgentChatStore> store_;
  PendingPermissionsFunc pending_;
  HistoryProjectionFunc projection_;
  AccountChatReader account_reader_;
  SessionOpenedFunc opened_;
};

[[nodiscard]] AgentChat NewAgentChat(std::shared_ptr<AgentChatStore> store,
                                     PendingPermissionsFunc pending = nullptr);

}  // namespace pluvo::http::agentroutes
