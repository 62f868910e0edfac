// The user's answers to interactions and permissions, and continuing an ended session in a
// new one through a continuation file that carries its visible history.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "packages/agent/errors.h"
#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/service/agentapp/application.h"
#include "services/server/internal/service/agentapp/application_internal.h"
#include "services/server/internal/service/chat/chat_records.h"
#include "services/server/internal/service/workspacepaths/path_names.h"

namespace pluvo::service::agentapp {

namespace ag = pluvo::agent;

namespace {

// The visible history a continuation file carries, newest messages kept first.
constexpr size_t kContinuationHistoryBudget = 98'304;
// The most of a continuation file that is read.
constexpr size_t kContinuationReadLimit = 1'048'576;

// Decides which chat records ContinueSession copies. A user message passes with an empty status as
// well as with "complete", while an assistant message needs both the "final_answer" phase and
// "complete", so an assistant record with an empty status is dropped where a user one is kept.
// Every other role is left out.
bool VisibleHistoryMessage(const chat::AgentChatMessageRecord& m) {
  if (m.role == "user") return m.status.empty() || m.status == "complete";
  if (m.role == "assistant") return m.phase == "final_answer" && m.status == "complete";
  return false;
}

// Creates the file or fails, and never overwrites one: O_EXCL refuses a path that already exists,
// and O_NOFOLLOW a symlink as its last component. Mode 0600 keeps the chat history readable by the
// owner alone.
Error WriteNewContinuationFile(const std::string& path, const std::string& body) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Returns before the unlink below, so a file that was already at this path survives the failed
  // open.
  if (!fd) return SysError("open", path, errno);
  Error err;
  if (int code = WriteAll(fd.get(), body)) {
    err = SysError("write", path, code);
  } else if (::fsync(fd.get()) != 0) {
    err = SysError("fsync", path, errno);
  }
  // release() gives up ownership first, so the UniqueFd destructor does not close the descriptor a
  // second time. A close error is reported only when no earlier write or fsync error would be
  // hidden by it.
  if (::close(fd.release()) != 0 && !err) err = SysError("close", path, errno);
  // The file was created by this call, so removing it after a failure destroys nobody else's data
  // and lets the same path be tried again.
  if (err) ::unlink(path.c_str());
  return err;
}

}  // namespace

// The sentinel is built once, on first use, and the same object is handed out from then on, so
// callers can match errors that wrap it.
const Error& ErrDecisionRunNotOfSession() {
  static const Error kErr = Sentinel("agent decision names a run the session does not have");
  return kErr;
}

// The text serves both as the error's message and inside the AgentMessageRefusal payload, hence
// the copy taken before text is moved. This kind of refusal also carries ErrRevisionConflict and
// is classed as a conflict, unlike MessageRefusedAsSent.
Error MessageRefusal(std::string text) {
  std::string message = text;
  return WithPayload(std::move(message), AgentMessageRefusal{std::move(text)},
                     {pluvo::agent::ErrRevisionConflict()}, ErrorKind::kConflict);
}

// Differs from MessageRefusal in three ways: the payload's second field is true, no other error is
// wrapped, and the kind is invalid input.
Error MessageRefusedAsSent(std::string text) {
  std::string message = text;
  return WithPayload(std::move(message), AgentMessageRefusal{std::move(text), true}, {},
                     ErrorKind::kInvalidInput);
}

const Error& ErrInteractionNotOpen() {
  static const Error kErr = Sentinel("agent interaction is not open");
  return kErr;
}

// Tries the coordinator of this instance first, then the relay to other instances, and finally
// asks the run's record why nobody took the decision. Write access is checked before any of these
// steps.
Error AgentApplication::ResolveInteraction(
    const Context& ctx, const agentcontracts::AgentInteractionDecisionRequest& request) {
  const std::string project = internal::CleanProject(request.project_id);
  PLUVO_TRY(RequireProjectWrite(project));
  PLUVO_TRY(Available(ctx));
  const std::string session_id = strings::TrimSpaceCopy(request.session_id);
  const std::string run_id = strings::TrimSpaceCopy(request.run_id);
  const std::string interaction_id = strings::TrimSpaceCopy(request.interaction_id);
  if (session_id.empty() || run_id.empty() || interaction_id.empty()) {
    return Error("resolving Agent interaction: session, run, and interaction ids are required");
  }
  PLUVO_ASSIGN_OR_RETURN(ag::Session session, Session(ctx, project, session_id));
  const std::string action = strings::TrimSpaceCopy(request.action_id);
  Error err = coordinator_->ResolveInteraction(ctx, session.id, ag::RunID(run_id),
                                               {.interaction_id = ag::InteractionID(interaction_id),
                                                .action_id = action,
                                                .cancelled = request.cancelled,
                                                .values = request.values.text()});
  // Only "not found" leads on to the relay. Success and every other failure are final here, so a
  // decision this instance has already taken is not sent out a second time.
  if (!Is(err, ag::ErrNotFound())) return err;
  // The run may be another instance's.
  PLUVO_ASSIGN_OR_RETURN(std::optional<RelayedRunAnswer> relayed,
                         Relay(ctx, {.kind = kRelayInteraction,
                                     .session_id = session.id.String(),
                                     .run_id = run_id,
                                     .interaction_id = interaction_id,
                                     .action_id = action,
                                     .cancelled = request.cancelled,
                                     .values = request.values.text()}));
  // An empty optional means the relay brought no answer; an answer that is itself an error still
  // counts as one and is returned.
  if (relayed) return ErrorOfAnswer(*relayed);
  return WhyNoOpenInteraction(ctx, session.id, ag::RunID(run_id), err);
}

// No run here took the decision: its run has ended, is not the session's, or is live and
// has no such interaction waiting. The run's own record tells, on whichever instance ran it.
Error AgentApplication::WhyNoOpenInteraction(const Context& ctx, const ag::SessionID& session,
                                             const ag::RunID& run, const Error& err) {
  // The order of the checks matters: a run missing from the session is reported first, then an
  // ended run, and only a run that exists and is still live yields ErrInteractionNotOpen. Any
  // other lookup failure is passed on unchanged.
  Result<ag::Run> found = coordinator_->GetRun(ctx, session, run);
  if (!found.ok()) {
    if (Is(found.error(), ag::ErrNotFound())) {
      return Errorf("%w: run %s", ErrDecisionRunNotOfSession(), run.String());
    }
    return found.error();
  }
  if (found->status.Terminal()) return Errorf("%w: run %s", ag::ErrRunTerminal(), run.String());
  return Errorf("%w: %v", ErrInteractionNotOpen(), err);
}

// The request is used without a run id, so the event projector has to supply one from the session,
// request and option. With that run id the decision becomes an ordinary ResolveInteraction call.
Error AgentApplication::ResolvePermission(
    const Context& ctx, const agentcontracts::AgentPermissionDecisionRequest& request) {
  if (!config_.events) return Error("resolving Agent permission: event projector is unavailable");
  Result<PermissionTargetResult> found = config_.events->PermissionTarget(
      request.session_id, request.request_id, request.option_id, request.cancelled);
  // A failed lookup is kept in found rather than returned at once, because another instance may
  // know the permission. If the relay gives no answer either, this first error is what the caller
  // gets.
  if (!found.ok() && config_.relay) {
    // The permission may wait in a turn another instance runs.
    const std::string project = internal::CleanProject(request.project_id);
    // These checks are repeated here because the relayed path returns without reaching
    // ResolveInteraction, which makes them for the local path.
    PLUVO_TRY(RequireProjectWrite(project));
    PLUVO_TRY(Available(ctx));
    PLUVO_ASSIGN_OR_RETURN(ag::Session session, Session(ctx, project, request.session_id));
    // With no target found locally, the run id comes from the session's own active_run_id.
    PLUVO_ASSIGN_OR_RETURN(std::optional<RelayedRunAnswer> relayed,
                           Relay(ctx, {.kind = kRelayPermission,
                                       .session_id = session.id.String(),
                                       .run_id = session.active_run_id.String(),
                                       .interaction_id = strings::TrimSpaceCopy(request.request_id),
                                       .action_id = strings::TrimSpaceCopy(request.option_id),
                                       .cancelled = request.cancelled}));
    if (relayed) return ErrorOfAnswer(*relayed);
  }
  PLUVO_ASSIGN_OR_RETURN(PermissionTargetResult target, std::move(found));
  return ResolveInteraction(ctx, {.project_id = request.project_id,
                                  .session_id = request.session_id,
                                  .run_id = target.run_id,
                                  .interaction_id = request.request_id,
                                  .action_id = request.option_id,
                                  .cancelled = request.cancelled});
}

Result<std::string> AgentApplication::ContinuationPath(const Context& ctx,
                                                       std::string_view project_id,
                                                       std::string_view session_id,
                                                       bool new_session) const {
  const std::string& file = config_.backend.continuation.file_name;
  // Only a new session in web mode gets its path built from the caller's account, so an empty
  // account is an error. The account appears in the path as its SHA-256 hex. In all other cases
  // SessionDirectory decides the directory.
  if (config_.web_mode && new_session) {
    // The new session has no stored owner yet: it is the caller's.
    const std::string account = domain::AccountID(ctx);
    if (account.empty()) return Error("account required");
    return filepath::Join(config_.workspace_dir, ".quorvel-pluvo", "accounts",
                          crypto::Sha256Hex(account), "agent-sessions",
                          workspacepaths::AssetPathSegment(session_id, "session"), file);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string dir, SessionDirectory(project_id, session_id));
  return filepath::Join(dir, file);
}

Result<std::optional<AgentSessionContinuation>> AgentApplication::ReadContinuation(
    std::string_view project_id, std::string_view session_id) const {
  const engine::ContinuationPolicy& policy = config_.backend.continuation;
  // With new_session false the context is not asked for an account, so a background context is
  // enough.
  PLUVO_ASSIGN_OR_RETURN(std::string path,
                         ContinuationPath(Context::Background(), project_id, session_id, false));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // No file is the normal case for a session that did not continue another, so it gives an empty
    // optional; other open failures are errors.
    if (errno == ENOENT) return std::optional<AgentSessionContinuation>();
    return SysError("open", path, errno);
  }
  std::string data;
  char buf[65536];
  // Each read asks for no more than what is left of the limit: after 1,000,000 bytes, at most
  // 48,576 more. Input past the limit is not read and raises no error in this loop.
  while (data.size() < kContinuationReadLimit) {
    const ssize_t n =
        ::read(fd.get(), buf, std::min(sizeof buf, kContinuationReadLimit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  AgentSessionContinuation record;
  if (Error err = json::Unmarshal(data, &record)) {
    return Errorf("%s: %w", policy.read_error_prefix, err);
  }
  // Version 1 is what ContinueSession writes; a change to the record's layout has to keep both
  // places in step.
  if (record.version != 1 || strings::TrimSpace(record.source_session_id).empty()) {
    return Error(policy.invalid_format_message);
  }
  return std::optional<AgentSessionContinuation>(std::move(record));
}

// Gathers the source's visible history, writes it to the new session's continuation file, and only
// then creates the session, so the session does not come into being without its history. The
// source must have no active run.
Error AgentApplication::ContinueSession(const Context& ctx, std::string_view project_id,
                                        std::string_view new_session_id,
                                        std::string_view source_session_id,
                                        const ChatReader& read_chat) {
  const std::string project = internal::CleanProject(project_id);
  PLUVO_TRY(RequireProjectWrite(project));
  const std::string source_id = strings::TrimSpaceCopy(source_session_id);
  PLUVO_ASSIGN_OR_RETURN(ag::Session source, Session(ctx, project, source_id));
  if (!source.active_run_id.empty()) return ag::ErrActiveRun();
  // The binding is dereferenced below for source_engine_id, so this check must stay ahead of it.
  if (!source.engine_binding) return Error("此会话尚未创建引擎状态");
  const engine::ContinuationPolicy& policy = config_.backend.continuation;
  if (policy.validate_source) PLUVO_TRY(policy.validate_source(source));
  if (!read_chat) return Error("历史聊天读取不可用");
  PLUVO_ASSIGN_OR_RETURN(chat::AgentChatStateResponse chat, read_chat(project, source.id.String()));

  AgentSessionContinuation record{.version = 1,
                                  .source_session_id = source.id.String(),
                                  .source_engine_id = source.engine_binding->engine_id};
  // The source may itself be a continuation. Its inherited messages go in ahead of its own chat,
  // which keeps the list oldest first, and an earlier truncation stays marked even if nothing is
  // dropped this time.
  PLUVO_ASSIGN_OR_RETURN(std::optional<AgentSessionContinuation> inherited,
                         ReadContinuation(project, source.id.String()));
  if (inherited) {
    record.messages = std::move(inherited->messages);
    record.truncated = inherited->truncated;
  }
  for (const chat::AgentChatMessageRecord& m : chat.messages) {
    if (!VisibleHistoryMessage(m)) continue;
    std::string content = strings::TrimSpaceCopy(m.content);
    if (content.empty()) continue;
    record.messages.push_back({.role = m.role, .content = std::move(content)});
  }
  size_t kept = 0;
  size_t bytes = 0;
  // Walks from the newest message back and drops everything from the first one that does not fit,
  // so what remains is an unbroken tail of whole messages. With sizes 50,000, 40,000 and 30,000,
  // oldest first, the last two make 70,000, the next would make 120,000, so kept is 2 and one
  // message is erased. If the newest alone exceeds the budget, none remain.
  for (auto it = record.messages.rbegin(); it != record.messages.rend(); ++it, ++kept) {
    if (bytes + it->content.size() > kContinuationHistoryBudget) {
      record.messages.erase(
          record.messages.begin(),
          record.messages.begin() + static_cast<std::ptrdiff_t>(record.messages.size() - kept));
      record.truncated = true;
      // The erase invalidates the reverse iterators, so the loop must end here.
      break;
    }
    bytes += it->content.size();
  }

  PLUVO_ASSIGN_OR_RETURN(std::string path, ContinuationPath(ctx, project, new_session_id, true));
  PLUVO_TRY(MkdirAll(filepath::Dir(path), 0700));
  PLUVO_ASSIGN_OR_RETURN(std::string body, json::MarshalChecked(record));
  body.push_back('\n');
  // An existing file at this path makes the call fail here, before any session is created.
  PLUVO_TRY(WriteNewContinuationFile(path, body));

  std::string title = strings::TrimSpaceCopy(source.title);
  if (title.empty()) title = "历史会话";
  title += policy.title_suffix;
  Result<ag::Session> created = CreateSession(ctx, project, new_session_id, title);
  // Without its session the file would be left over, and its O_EXCL creation would block a retry
  // with the same session id.
  if (!created.ok()) {
    ::unlink(path.c_str());
    return created.error();
  }
  return Error();
}

}  // namespace pluvo::service::agentapp
