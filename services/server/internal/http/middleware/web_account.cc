#include "services/server/internal/http/middleware/web_account.h"

#include <memory>
#include <string>

#include "packages/base/strings.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/account_verifier.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/domain/request_memo.h"
#include "services/server/internal/http/middleware/web_agent_bridge.h"
#include "services/server/internal/http/response/envelope.h"
#include "services/server/internal/http/response/error_table.h"

namespace pluvo::http::middleware {

httpserver::Middleware WebAccount(bool web_mode, AccountLookup lookup,
                                  AccountProjectCheck project_check,
                                  std::vector<AccountSessionCheck> session_checks) {
  AccountSessionCheck session_check =
      session_checks.empty() ? AccountSessionCheck() : session_checks.front();
  return
      [web_mode, lookup = std::move(lookup), project_check = std::move(project_check),
       session_check = std::move(session_check)](
          httpserver::Request& req, httpserver::ResponseWriter& w, const httpserver::Next& next) {
        const std::string& path = req.Path();
        if (!web_mode || !strings::HasPrefix(path, "/api/")) return next();
        w.Header().Set("Cache-Control", "no-store");
        w.Header().Set("X-Quorvel-Workspace-Isolation", "1");
        if (path == "/api/v1/health" || strings::HasPrefix(path, "/api/v1/account/")) return next();
        if (const bool* authorized = req.ValueAs<bool>(kWebAgentAuthorizedKey);
            authorized != nullptr && *authorized) {
          return next();
        }
        // The account service's own words for being missing or out of reach, in the language
        // of every other answer.
        if (!lookup) {
          return response::Error(req, w, 503, "Quorvel 账号服务暂不可用，请检查账号服务地址后重启");
        }
        Result<std::string> found = lookup(req.Context());
        if (!found.ok()) {
          // A look-up the server's stop cut short is the stop, not the account service.
          if (response::AnswerStopping(req, w, found.error())) return;
          return response::Error(req, w, 503, "Quorvel 账号服务暂不可用");
        }
        std::string account(strings::TrimSpace(*found));
        if (account.empty()) return response::Error(req, w, 401, "请先登录 Quorvel 账号");

        // The request's steps share what they ask the account services for; no other request
        // reads it.
        auto memo = std::make_shared<domain::RequestMemo>();
        struct EndMemo {
          std::shared_ptr<domain::RequestMemo> memo;
          bool kept = false;  // the answer ends it, after the handler returned
          ~EndMemo() {
            if (!kept) memo->End();
          }
        } end_memo{memo};
        Context ctx = domain::WithRequestMemo(domain::WithAccount(req.Context(), account), memo);
        // Work the request starts (an agent run) acts on what the request was answered.
        if (const domain::AccountRunBinder* bind = domain::AccountRunBinderFrom(ctx)) {
          ctx = domain::WithAccountRunBinder(ctx, [bind = *bind, memo](const Context& run) {
            return domain::WithRequestMemo(bind(run), memo->Carry());
          });
        }
        req.SetContext(std::move(ctx));
        w.Header().Set("X-Quorvel-Account-ID", account);
        if (req.HasQuery("accountScope") && req.Query("accountScope") != account) {
          return response::Error(req, w, 404, "素材不存在");
        }
        std::string believed(strings::TrimSpace(req.Header().Get("X-Quorvel-Account-ID")));
        if (!believed.empty() && believed != account) {
          return response::ErrorWithReason(req, w, 409, "account.session_changed", {},
                                           "账号已变化，请重新加载工作区");
        }
        std::string project_id = req.Param("projectId");
        // A route outside a project may name one in its query: it is the account's or it is
        // not there, as the path's is, so that no account learns which ids another has.
        std::string checked = project_id;
        if (checked.empty() && !strings::HasSuffix(req.RoutePattern(), "-mcp")) {
          checked = domain::CleanProjectID(req.Query("projectId"));
          if (checked == domain::kGlobalProjectID) checked.clear();
        }
        if (!checked.empty()) {
          if (!project_check)
            return response::Error(req, w, 503, "Project authorization unavailable");
          if (pluvo::Error err = project_check(account, checked)) {
            static const response::ErrorTable table(
                {{[](const pluvo::Error& e) { return e.Kind() == ErrorKind::kNotFound; },
                  {.status = 404, .message = "项目不存在"}},
                 {[](const pluvo::Error& e) { return Is(e, domain::ErrDatabaseUnavailable); },
                  {.status = 503, .message = domain::ErrDatabaseUnavailable.Message()}}},
                {.status = 500, .message = "Project authorization failed", .quiet = true});
            return table.Answer(req, w, err);
          }
        }
        std::string session_id = req.Param("sessionId");
        if (!session_id.empty() && strings::Contains(req.RoutePattern(), "/agent/")) {
          if (!session_check || session_check(req.Context(), project_id, session_id)) {
            return response::Error(req, w, 404, "会话不存在");
          }
        }
        next();
        // An answer given once the body has arrived still has the memo until then.
        if (w.Deferred()) {
          end_memo.kept = true;
          w.AfterAnswer([memo] { memo->End(); });
        }
      };
}

}  // namespace pluvo::http::middleware
