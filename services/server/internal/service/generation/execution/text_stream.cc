// Streamed text generation: the task is created "running", every piece of text that arrives
// goes out to the caller at once, the text is saved on the task at most a save window after
// it arrived (all pieces of a window appended as one stream piece beside the row, so a save
// writes only the new text), and the call returns once the task has its final text and
// state, written together (the text after the last save as one more piece). A cancel of the
// task stops the stream through the cancellation group and writes the cancelled state only
// once the stream saved the text after its last save; a streamed task counts as a
// synchronous run, so Close waits for it.
#include "services/server/internal/service/generation/execution/text_stream.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "packages/base/strings.h"
#include "packages/base/thread_start.h"
#include "services/server/internal/domain/generationrecords/errors.h"
#include "services/server/internal/domain/generationrecords/record_rules.h"
#include "services/server/internal/platform/id/id.h"
#include "services/server/internal/service/generation/execution/coordinator.h"
#include "services/server/internal/service/generation/execution/message.h"
#include "services/server/internal/service/generation/execution/root_tie.h"
#include "services/server/internal/service/generation/results/failure_details.h"
#include "services/server/internal/service/generation/tasks/task_execution.h"
#include "services/server/internal/service/generation/tasks/task_status.h"

namespace pluvo::service::generation::execution {

namespace {

namespace dg = domain::generationrecords;
namespace gen = generationengine;

constexpr auto kTextStreamLimit = std::chrono::seconds(1000);

Error StreamClassified(std::string_view kind, const Error& err) { return dg::WrapError(kind, err); }

// Pieces are saved together, each save appending the text that arrived since the last one:
// a piece is saved at once (with the unsaved ones before it) when the last save is a window
// old or this much text behind, and otherwise when the window ends. A crash loses at most
// one window.
constexpr auto kStreamSaveWindow = std::chrono::milliseconds(50);
constexpr size_t kStreamSaveBytes = size_t{64} << 10;

// The text of one stream and its saves. Saves run one at a time under mu_, on the piece's
// thread when it is due and on the saver thread when a window ends with text still unsaved;
// each appends the text after the last save as the next piece. The first failed save ends
// the stream: every later piece gets its error, and the piece whose save failed is not sent,
// so it leaves the text.
class StreamSaves {
 public:
  // (piece number from 1, the text since the last save, the usage when it changed).
  using Save = std::function<Error(int64_t seq, const std::string& window,
                                   const std::optional<gen::Usage>& usage)>;

  StreamSaves(const TimeSource& time, Save save) : time_(time), save_(std::move(save)) {
    // Without the saver, text left at a window's end waits for the next piece or the end.
    Result<std::thread> saver = StartThread<std::thread>([this] { RunSaver(); });
    if (saver.ok()) saver_ = std::move(*saver);
  }
  StreamSaves(const StreamSaves&) = delete;
  StreamSaves& operator=(const StreamSaves&) = delete;
  ~StreamSaves() { StopSaver(); }

  Error Add(const std::string& delta, const std::optional<gen::Usage>& usage) {
    std::unique_lock lock(mu_);
    if (failed_) return failed_;
    if (text_.size() + delta.size() > kTextStreamMaxBytes) return ErrTextResultTooLarge();
    text_ += delta;
    if (usage) {
      usage_ = usage;
      usage_unsaved_ = true;
    }
    if (delta.empty() && !usage) return Error();
    unsaved_ = true;
    const TimeSource::time_point now = time_.Now();
    if (!saved_once_ || now - last_save_ >= kStreamSaveWindow ||
        text_.size() - saved_bytes_ >= kStreamSaveBytes) {
      if (Error failed = SaveLocked(now)) {
        text_.resize(text_.size() - delta.size());
        return failed;
      }
      return Error();
    }
    lock.unlock();
    cv_.notify_all();
    return Error();
  }

  // Stops the saver; the first failed save's error. What is still unsaved is left to the
  // stream's last write: the one of its final state, which carries the whole text in the
  // same transaction, or the last piece saved for a cancel.
  Error Finish() {
    StopSaver();
    std::lock_guard lock(mu_);
    return failed_;
  }

  // After Finish: the whole text sent, its latest usage and the next piece's number. A failed
  // save may or may not have landed, so the caller saves what the task lacks of it.
  using Rest = TextStreamRest;
  Rest TakeRest() {
    std::lock_guard lock(mu_);
    return {.text = std::move(text_),
            .usage = usage_,
            .usage_unsaved = usage_ && (usage_unsaved_ || bool(failed_)),
            .next_seq = pieces_ + 1};
  }

 private:
  Error SaveLocked(TimeSource::time_point now) {
    const std::string window = text_.substr(saved_bytes_);
    Error saved = save_(++pieces_, window, usage_unsaved_ ? usage_ : std::nullopt);
    unsaved_ = false;
    usage_unsaved_ = false;
    saved_once_ = true;
    last_save_ = now;
    if (saved) {
      failed_ = Errorf("文本进度未能确认保存: %w", saved);
    } else {
      saved_bytes_ = text_.size();
    }
    return failed_;
  }

  void RunSaver() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (!unsaved_ || failed_) {
        cv_.wait(lock, [&] { return stopping_ || (unsaved_ && !failed_); });
        continue;
      }
      // A save on the piece's thread meanwhile moves the window on.
      time_.WaitUntil(lock, cv_, last_save_ + kStreamSaveWindow,
                      [&] { return stopping_ || !unsaved_ || bool(failed_); });
      if (stopping_ || !unsaved_ || failed_) continue;
      const TimeSource::time_point now = time_.Now();
      if (now - last_save_ >= kStreamSaveWindow) (void)SaveLocked(now);
    }
  }

  void StopSaver() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (saver_.joinable()) saver_.join();
  }

  const TimeSource& time_;
  const Save save_;
  std::mutex mu_;  // over every field below
  std::condition_variable cv_;
  std::string text_;
  std::optional<gen::Usage> usage_;
  bool usage_unsaved_ = false;
  bool unsaved_ = false;
  bool saved_once_ = false;
  size_t saved_bytes_ = 0;
  int64_t pieces_ = 0;
  TimeSource::time_point last_save_;
  Error failed_;
  bool stopping_ = false;
  std::thread saver_;  // last: it starts once the fields above exist
};

// Runs on every way out, in reverse order of declaration.
struct StreamOnExit {
  std::function<void()> run;
  ~StreamOnExit() {
    if (run) run();
  }
};

tasks::GenerationUsage StreamTaskUsage(const gen::Usage& u) {
  return {.input_tokens = u.input_tokens,
          .output_tokens = u.output_tokens,
          .total_tokens = u.total_tokens,
          .reasoning_tokens = u.reasoning_tokens,
          .cached_tokens = u.cached_tokens};
}

dg::GenerationMessageResponse InitialStreamMessage(const std::string& task_id) {
  return {.id = task_id, .role = "assistant", .status = "running", .message = "文本生成中..."};
}

// The turn that ends the stream, with the text and usage the task saved.
dg::GenerationMessageResponse FinishedStreamMessage(const GenerationTaskRecord& task,
                                                    const Error& err) {
  dg::GenerationMessageResponse turn = err ? results::FailedResponse(task.id, err)
                                           : dg::GenerationMessageResponse{
                                                 .id = task.id,
                                                 .role = "assistant",
                                                 .status = "completed",
                                                 .message = "文本生成已完成。",
                                             };
  const dg::GenerationMessageResponse saved = TaskMessageView(task);
  turn.text = saved.text;
  turn.usage = saved.usage;
  turn.assets.clear();
  return turn;
}

// The stream's task as it is created, "running", under its own run of the plug-in.
GenerationTaskRecord NewStreamTask(const dg::GenerationMessageRequest& message,
                                   const gen::ModelRoute& route,
                                   const dg::GenerationMessageResponse& initial,
                                   const std::string& account_id, std::string* execution_id) {
  GenerationTaskRecord task = TaskFromMessage(message, route, initial);
  task.owner_account_id = account_id;
  *execution_id = tasks::ExecutionPrefix(task.id) + platform::id::MustRandomID("run");
  task.params[std::string(dg::kParamPluginExecution)] =
      json::Value(nlohmann::ordered_json(*execution_id));
  task.params[std::string(dg::kParamPluginAsync)] = json::Value(nlohmann::ordered_json(false));
  task.params[std::string(dg::kParamPluginTextStream)] = json::Value(nlohmann::ordered_json(true));
  return task;
}

dg::GenerationTextStreamEvent StreamEvent(std::string type, const GenerationTaskRecord& task,
                                          const std::string& conversation_id) {
  return dg::GenerationTextStreamEvent{
      .type = std::move(type), .task_id = task.id, .conversation_id = conversation_id};
}

}  // namespace

Error GenerationCoordinator::AppendStreamTextLocked(Lock& lock, const Context& ctx,
                                                    const GenerationTaskRecord& task,
                                                    const std::string& execution_id, int64_t seq,
                                                    const std::string& window,
                                                    const std::optional<gen::Usage>& usage,
                                                    bool last_for_cancel) const {
  if (RefusedWhileClosingLocked(/*finishing=*/last_for_cancel, execution_id)) return ErrClosing();
  if (last_for_cancel) {
    // The cancel holds the task's mutation until this piece is saved.
    for (auto w = state_->writes.find(task.id); w != state_->writes.end();
         w = state_->writes.find(task.id)) {
      OneShot earlier = w->second.done;
      lock.unlock();
      const bool done = earlier.WaitOrEnd(ctx);
      lock.lock();
      if (!done) return ctx.Err();
    }
  } else if (!WaitPluginTaskWriteLocked(lock, ctx, task.id)) {
    return ctx.Err();
  }
  if (state_->admissions.contains(task.id)) return ErrCanceled();
  // Registered like every coordinator write of the task, so that the others wait for it.
  auto [write_ctx, cancel_write] = WithCancel(ctx);
  OneShot done;
  state_->writes[task.id] = PluginTaskWrite{
      .owner_account_id = task.owner_account_id,
      .cancel = cancel_write,
      .done = done,
      .conversation_id = strings::TrimSpaceCopy(task.conversation_id),
      .execution_id = execution_id,
  };
  state_->jobs.Add();
  lock.unlock();
  std::optional<tasks::GenerationUsage> counts;
  if (usage) counts = StreamTaskUsage(*usage);
  Result<bool> appended =
      store_->AppendStreamText(write_ctx, task.id, execution_id, seq, window, counts);
  lock.lock();
  state_->writes.erase(task.id);
  done.Fire();
  state_->jobs.Done();
  cancel_write();
  if (!appended.ok()) return appended.error();
  return *appended ? Error() : ErrCanceled();
}

const Error& ErrTextResultTooLarge() {
  static const Error err = Sentinel("文本结果超过大小限制");
  return err;
}

Error GenerationCoordinator::StreamPluginText(
    const Context& ctx, const TextStreamEmit& emit, const dg::GenerationMessageRequest& message,
    gen::ModelRoute route, gen::Request request,
    const GenerationConversationRecord& conversation) const {
  if (!runtime_) {
    return StreamClassified(dg::kErrorKindUnavailable,
                            Errorf("generation plugins are not installed"));
  }
  if (!store_)
    return StreamClassified(dg::kErrorKindInternal, Errorf("generation task service is nil"));
  Result<RuntimeAdmission> admitted = runtime_->Admit(ctx, route.id);
  if (!admitted.ok()) return StreamClassified(dg::kErrorKindUnavailable, admitted.error());
  StreamOnExit release_admission{admitted->release};
  Result<HeldContext> prepared = PrepareConversation(admitted->ctx, conversation.id, conversation);
  if (!prepared.ok()) return StreamClassified(dg::kErrorKindConflict, prepared.error());
  StreamOnExit release_reservation{prepared->release};
  if (Error refused = runtime_->Preflight(prepared->ctx, request)) {
    return StreamClassified(dg::kErrorKindInvalidInput, refused);
  }
  if (transcripts_) {
    transcripts_->Append(conversation,
                         {.role = "user", .kind = message.kind, .content = message.prompt});
  }

  auto [limited, cancel_limit] = WithTimeout(prepared->ctx, kTextStreamLimit);
  internal::TiedContext stream(limited, state_->root);
  StreamOnExit stop_limit{[cancel_limit] { cancel_limit(); }};

  Lock lock(state_->mu);
  if (state_->closing || stream.ctx.Done()) {
    return StreamClassified(dg::kErrorKindUnavailable, Errorf("生成服务正在关闭或请求已取消"));
  }
  Result<std::string> task_id = store_->NewID("generation");
  if (!task_id.ok()) return StreamClassified(dg::kErrorKindInternal, task_id.error());
  const dg::GenerationMessageResponse initial = InitialStreamMessage(*task_id);
  std::string execution_id;
  GenerationTaskRecord task = NewStreamTask(message, route, initial, account_id_, &execution_id);
  // Leased before the task row names the run, so that no other instance takes it for gone.
  Result<std::function<void()>> leased = HoldSyncRunLocked(stream.ctx, execution_id);
  if (!leased.ok()) return StreamClassified(dg::kErrorKindUnavailable, leased.error());
  StreamOnExit release_lease{std::move(leased).value()};
  PLUVO_TRY(PreparePluginTaskLocked(lock, stream.ctx, task));

  state_->sync_runs.insert(execution_id);
  state_->sync_run_stops[execution_id] = [cancel = stream.cancel] { cancel(); };
  state_->text_streams[task.id] = TextStreamEnd{};
  state_->jobs.Add();
  std::function<void()> unregister =
      RegisterCancellation(task.id, [cancel = stream.cancel] { cancel(); });
  // The lock is held again on every way out after the emits below.
  StreamOnExit unregister_run{[&] {
    unregister();
    if (!lock.owns_lock()) lock.lock();
    EndTextStreamLocked(task.id);
    state_->sync_runs.erase(execution_id);
    state_->sync_run_stops.erase(execution_id);
    state_->sync_runs_lost.erase(execution_id);
    lock.unlock();
    state_->jobs.Done();
  }};
  lock.unlock();

  (void)store_->RecordAttempt(task.id, "create", "running", initial.message, Error());
  const std::string conversation_id =
      task.conversation_id.empty() ? conversation.id : task.conversation_id;
  dg::GenerationTextStreamEvent start = StreamEvent("start", task, conversation_id);
  start.message = initial;
  Error stream_err = emit(start);
  // The whole text sent and its usage, for the last write to add what the task lacks of it.
  std::optional<TextStreamRest> rest;
  if (!stream_err) {
    stream_err =
        PumpTextStream(stream.ctx, emit, route, request, task, execution_id, conversation_id, rest);
  }

  lock.lock();
  if (state_->sync_runs_lost.contains(execution_id)) {
    // Another instance may hold the run now: what was saved stays, nothing more is written.
    return StreamClassified(dg::kErrorKindUnavailable, ErrSyncRunLeaseLost());
  }
  if (TextStreamEnd& end = state_->text_streams[task.id]; end.cancel_waits) {
    // A cancel waits to write its state until the text sent after the last save is on the
    // task, as one more piece while the task still runs.
    if (rest) SaveRestForCancelLocked(lock, task, execution_id, *rest);
    end.text_saved.Fire();
  }
  Result<FinishedTextStream> finished =
      FinishTextStreamLocked(lock, task, execution_id, rest, stream_err);
  if (!finished.ok()) return finished.error();
  EndTextStreamLocked(task.id);
  lock.unlock();
  dg::GenerationMessageResponse final_turn = std::move(finished->final_turn);
  if (finished->written) {
    SyncNotification(finished->stored);
    (void)store_->RecordAttempt(task.id, "stream", final_turn.status, final_turn.message, Error());
    if (transcripts_) transcripts_->AppendAssistant(conversation, final_turn);
  }

  dg::GenerationTextStreamEvent last =
      StreamEvent(final_turn.status == "failed" ? "error" : "done", task, conversation_id);
  last.status = final_turn.status;
  last.error = final_turn.error;
  last.usage = final_turn.usage;
  last.message = std::move(final_turn);
  if (Error err = emit(last)) return StreamClassified(dg::kErrorKindInternal, err);
  return Error();
}

void GenerationCoordinator::EndTextStreamLocked(const std::string& task_id) const {
  // A cancel waiting for the stream goes on.
  auto end = state_->text_streams.find(task_id);
  if (end == state_->text_streams.end()) return;
  end->second.text_saved.Fire();
  end->second.ended.Fire();
  state_->text_streams.erase(end);
}

Error GenerationCoordinator::PumpTextStream(
    const Context& stream_ctx, const TextStreamEmit& emit, const gen::ModelRoute& route,
    const gen::Request& request, const GenerationTaskRecord& task, const std::string& execution_id,
    const std::string& conversation_id, std::optional<TextStreamRest>& rest) const {
  // What the saves so far put on the task, and the rest of its output as the first save
  // found it: only this stream changes them while it runs, so a task whose output moved
  // otherwise is no longer this stream's to write.
  std::string saved_text;
  std::optional<std::string> output_seen;
  auto save = [&](int64_t seq, const std::string& window,
                  const std::optional<gen::Usage>& usage) -> Error {
    Lock save_lock(state_->mu);
    if (state_->sync_runs_lost.contains(execution_id)) return ErrSyncRunLeaseLost();
    if (!WaitPluginTaskWriteLocked(save_lock, stream_ctx, task.id)) return stream_ctx.Err();
    Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(task.id);
    if (!read.ok()) return read.error();
    GenerationTaskRecord& seen = read->first;
    if (!read->second || !tasks::IsActiveGenerationStatus(seen.status) ||
        tasks::ExecutionID(seen) != execution_id) {
      return ErrCanceled();
    }
    if (seen.text != saved_text) return tasks::ErrTaskChangedDuringPreparation();
    seen.text.clear();
    seen.usage = {};
    PLUVO_ASSIGN_OR_RETURN(std::string output, PluginTaskOutputSnapshot(seen));
    if (!output_seen) {
      output_seen = std::move(output);
    } else if (output != *output_seen) {
      return tasks::ErrTaskChangedDuringPreparation();
    }
    PLUVO_TRY(
        AppendStreamTextLocked(save_lock, stream_ctx, task, execution_id, seq, window, usage));
    saved_text += window;
    return Error();
  };
  StreamSaves saves(*state_->text_stream_time, save);
  auto piece = [&](const Context&, const std::string& delta, std::optional<gen::Usage> got,
                   bool) -> Error {
    if (stream_ctx.Done()) return stream_ctx.Err();
    PLUVO_TRY(saves.Add(delta, got));
    if (delta.empty()) return Error();
    dg::GenerationTextStreamEvent step = StreamEvent("delta", task, conversation_id);
    step.delta = delta;
    return emit(step);
  };
  Error stream_err;
  if (runtime_->SupportsTextStream(route.id)) {
    stream_err = runtime_->StreamText(stream_ctx, piece, request);
  } else {
    Result<std::shared_ptr<gen::Provider>> provider = runtime_->Provider(stream_ctx, route.id);
    if (!provider.ok()) {
      stream_err = provider.error();
    } else if (Result<gen::Response> answer = (*provider)->Generate(stream_ctx, request);
               !answer.ok()) {
      stream_err = answer.error();
    } else if (answer->status != "completed") {
      stream_err = Errorf("同步文本没有返回完整结果");
    } else {
      stream_err = piece(stream_ctx, answer->text, answer->usage, true);
    }
  }
  if (!stream_err) stream_err = stream_ctx.Err();
  if (Error failed = saves.Finish(); failed && !stream_err) stream_err = failed;
  // Kept whether or not the stream's context ended: its client was sent all of it.
  rest = saves.TakeRest();
  return stream_err;
}

void GenerationCoordinator::SaveRestForCancelLocked(Lock& lock, const GenerationTaskRecord& task,
                                                    const std::string& execution_id,
                                                    const TextStreamRest& rest) const {
  Result<std::pair<GenerationTaskRecord, bool>> seen = store_->Get(task.id);
  if (seen.ok() && seen->second && tasks::IsActiveGenerationStatus(seen->first.status) &&
      tasks::ExecutionID(seen->first) == execution_id && rest.text.starts_with(seen->first.text) &&
      (rest.text.size() > seen->first.text.size() || rest.usage_unsaved)) {
    (void)AppendStreamTextLocked(lock, Context::Background(), task, execution_id, rest.next_seq,
                                 rest.text.substr(seen->first.text.size()),
                                 rest.usage_unsaved ? rest.usage : std::nullopt,
                                 /*last_for_cancel=*/true);
  }
}

Result<GenerationCoordinator::FinishedTextStream> GenerationCoordinator::FinishTextStreamLocked(
    Lock& lock, const GenerationTaskRecord& task, const std::string& execution_id,
    std::optional<TextStreamRest>& rest, const Error& stream_err) const {
  // From here a cancel lets the final write below go first.
  state_->text_streams[task.id].finishing = true;
  (void)WaitPluginTaskWriteLocked(lock, Context::Background(), task.id);
  Result<std::pair<GenerationTaskRecord, bool>> read = store_->Get(task.id);
  if (!read.ok() || !read->second || tasks::ExecutionID(read->first) != execution_id) {
    return StreamClassified(dg::kErrorKindInternal, Errorf("文本任务已移除或无法读取"));
  }
  FinishedTextStream out{.stored = std::move(read->first)};
  out.final_turn = TaskMessageView(out.stored);
  if (!tasks::IsActiveGenerationStatus(out.stored.status)) return out;
  // The final text goes on the task in the write that finishes it.
  GenerationTaskRecord ended = out.stored;
  // Only a text this stream's saves led to: one that another writer changed stays.
  if (rest && rest->text.starts_with(out.stored.text)) {
    ended.text = std::move(rest->text);
    if (rest->usage) ended.usage = StreamTaskUsage(*rest->usage);
  }
  const dg::GenerationMessageResponse finished = FinishedStreamMessage(ended, stream_err);
  Result<Rewrite> rewritten = RewritePluginTaskLocked(
      lock, Context::Background(), /*finishing=*/true,
      [&finished](GenerationTaskRecord row) { return TaskWithMessage(std::move(row), finished); },
      out.stored);
  if (!rewritten.ok()) {
    return StreamClassified(dg::kErrorKindInternal,
                            Errorf("文本结束状态未能保存: %w", rewritten.error()));
  }
  out.final_turn = TaskMessageView(rewritten->task);
  out.written = rewritten->written;
  out.stored = std::move(rewritten->task);
  return out;
}

}  // namespace pluvo::service::generation::execution
