// The weave session preparer: before every run of a session already bound to weave, the
// snapshot its latest checkpoint names is read back from the history store and checked, and
// its path and digest become the run's history bootstrap.
#include "packages/agent/errors.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/agentapp/engine/weave/history.h"
#include "services/server/internal/service/chat/chat_records.h"

namespace pluvo::service::agentapp::engine::weave {

namespace {

// Prepare decides whether a run may go ahead and which history it starts from. The stored snapshot
// is only read here, and the run receives its path and digest, not its content.
class WeaveSessionPreparer final : public SessionPreparer {
 public:
  WeaveSessionPreparer(SessionPreparationDependencies deps, std::shared_ptr<HistoryStore> store)
      : deps_(std::move(deps)), store_(std::move(store)) {}

  Result<chat::AgentChatStateResponse> DecorateHistory(
      const Context&, const pluvo::agent::Session&,
      const chat::AgentChatStateResponse& chat) override {
    return chat;
  }

  // The answer is an empty engine name whatever the session holds.
  std::string PreparedEngine(const pluvo::agent::Session&) override { return std::string(); }

  Result<SessionPreparation> Prepare(const Context& ctx,
                                     const pluvo::agent::Session& session) override {
    // The order of the refusals matters: a session with a run in progress or one that is not
    // active is turned away before its binding is looked at. A session without a binding has no
    // earlier history to continue, so it gets an empty preparation with no prepare_run.
    if (!session.active_run_id.String().empty()) return pluvo::agent::ErrActiveRun();
    if (session.status.String() != "active") return Error("请先恢复已归档会话");
    if (!session.engine_binding) return SessionPreparation{};
    const pluvo::agent::EngineBinding& binding = *session.engine_binding;
    if (binding.engine_id != kEngineID) return Error("此会话须使用原引擎；请新建 Weave 会话");
    // A missing checkpoint reader is answered like an unknown configuration, so it ends in an
    // error and not in a run that silently starts without its history.
    if (binding.configuration_id != kConfigurationID || !deps_.read_session_checkpoint) {
      return Error("Weave 历史版本不受支持，原始数据已保留");
    }
    PLUVO_ASSIGN_OR_RETURN(pluvo::agent::Run run,
                           deps_.read_session_checkpoint(ctx, session.id.String()));
    // The checkpoint has to name the same session, project and engine binding. Otherwise the path
    // built below would join this session's directory with another conversation's digest.
    if (!run.execution || run.session_id != session.id || run.project_id != session.project_id ||
        run.execution->binding != binding) {
      return Error("Weave 历史 checkpoint 与会话不匹配");
    }
    PLUVO_ASSIGN_OR_RETURN(CheckpointMetadata metadata,
                           DecodeCheckpointMetadata(run.execution->metadata.text()));
    std::string project_id = session.project_id.String();
    // The project "global" becomes an empty id for the directory and for ReadHistory. This comes
    // after the comparison above, which needs the id as the session stores it.
    if (project_id == "global") project_id.clear();
    if (!deps_.session_directory) return Error("Weave 历史版本不受支持，原始数据已保留");
    PLUVO_ASSIGN_OR_RETURN(std::string dir,
                           deps_.session_directory(project_id, session.id.String()));
    PLUVO_ASSIGN_OR_RETURN(std::string path,
                           SnapshotPath(dir, binding.session_id, metadata.digest));
    // Only the error of the read is kept. A snapshot that cannot be read or does not match its
    // digest and owners stops the preparation, before any run exists.
    PLUVO_TRY(ReadHistory(ctx, StoreOrFiles(store_), path, metadata.digest, domain::AccountID(ctx),
                          project_id, session.id.String(), binding.session_id)
                  .error());
    SessionPreparation prepared;
    prepared.prepare_run =
        [path, digest = metadata.digest](const Context& run_ctx) -> Result<RunHistory> {
      // The lambda holds copies of path and digest because it is called after Prepare has
      // returned. It checks the context of the run itself, which may have ended in the meantime.
      if (run_ctx.Done()) return run_ctx.Err();
      return RunHistory{.path = path, .digest = digest};
    };
    return prepared;
  }

 private:
  SessionPreparationDependencies deps_;
  std::shared_ptr<HistoryStore> store_;
};

}  // namespace

std::shared_ptr<SessionPreparer> NewSessionPreparer(SessionPreparationDependencies deps,
                                                    std::shared_ptr<HistoryStore> store) {
  return std::make_shared<WeaveSessionPreparer>(std::move(deps), std::move(store));
}

}  // namespace pluvo::service::agentapp::engine::weave
