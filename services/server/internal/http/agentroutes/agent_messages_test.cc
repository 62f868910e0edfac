// How the message and decision handlers answer what the agent application refused.
#include "services/server/internal/http/agentroutes/agent_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "packages/agent/errors.h"
#include "packages/base/format.h"
#include "services/server/internal/service/agentapp/engine/model_routes.h"

namespace pluvo::http::agentroutes {
namespace {

namespace ag = pluvo::agent;

// The plain Error rows carry no sentinel, so their status has to come from their text, while the
// ag:: rows are recognised by kind, bare or wrapped with %w. ErrInvalidArgument answers 404 here,
// although the same sentinel answers 400 for a message in the test below. The storage row matches
// neither way and lands on 500.
TEST(PermissionDecisionStatusTest, KeepsInternalFailuresFromTheClient) {
  struct Case {
    std::string name;
    Error err;
    int status;
  } cases[] = {
      {"missing ids", Error("resolving Agent permission: session and request ids are required"),
       400},
      {"missing text", Error("缺少 requestId"), 400},
      {"unknown request", Error("permission request not found"), 404},
      {"unknown session", Errorf("loading: %w", ag::ErrNotFound()), 404},
      {"other project", ag::ErrProjectMismatch(), 404},
      {"closed run", Errorf("x: %w", ag::ErrInvalidArgument()), 404},
      {"storage", Error("database is locked"), 500},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the trace names the row that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PermissionDecisionStatus(c.err), c.status);
  }
}

// Two kinds of answer are pinned here. Some sentinels replace the text, so "loading: ..." never
// shows for a session that was not found. The active run and revision rows put a fixed prefix
// before the whole chain, so the "x: " wrapper stays visible. An error without a sentinel keeps
// its own text, with 400 or 500 depending on that text.
TEST(CoordinatorMessageErrorTest, MapsSentinelsAnywhereInTheChain) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string want;  // the shown message, or its start for the state change
  } cases[] = {
      {"route change",
       Errorf("sending: %w", service::agentapp::engine::ErrAgentRuntimeRouteChanged()), 409,
       "Agent runtime route change requires a new session: "
       "当前会话使用的是另一条模型线路，请新建会话后再切换模型 / This session uses another model "
       "connection; start a new session to switch models"},
      {"not found", Errorf("loading: %w", ag::ErrNotFound()), 409,
       "Agent 会话不存在，请刷新后重试"},
      {"project mismatch", Errorf("x: %w", ag::ErrProjectMismatch()), 409,
       "Agent 会话与当前项目不匹配，请刷新后重试"},
      {"active run", Errorf("x: %w", ag::ErrActiveRun()), 409,
       "会话或消息状态已变化，请刷新后重试：x: agent session already has an active run"},
      {"revision", ag::ErrRevisionConflict(), 409,
       "会话或消息状态已变化，请刷新后重试：agent state revision conflict"},
      {"archived", ag::ErrSessionArchived(), 409, "Agent 会话已归档，请恢复后重试"},
      {"invalid", Errorf("%w: 缺少消息内容", ag::ErrInvalidArgument()), 400,
       "invalid agent argument: 缺少消息内容"},
      {"unavailable text", Error("当前项目目录不可用"), 400, "当前项目目录不可用"},
      {"anything else", Error("disk full"), 500, "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, shown] = CoordinatorMessageError(c.err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(shown.Message(), c.want);
  }
  // The prefixed error must still wrap its cause, so that Is finds the sentinel after the text was
  // changed.
  EXPECT_TRUE(Is(CoordinatorMessageError(ag::ErrActiveRun()).second, ag::ErrActiveRun()));
}

}  // namespace
}  // namespace pluvo::http::agentroutes
