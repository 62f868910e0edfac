/*
 * Maps the status of a runtime execution onto the message view of its task, with the Chinese texts
 * the user reads. ExecutionTurn starts from TaskMessageView, clears the old error and then
 * overwrites what the status decides; failed and unknown executions take their error fields from
 * results::FailedResponse. WithRemovedPluginNotice works on a turn handed to it and puts the
 * removal notice over its message and error. Both build their answer from their arguments alone
 * and return it by value.
 */
#include "services/server/internal/service/generation/execution/execution_turn.h"

#include <string>
#include <string_view>

#include "packages/base/format.h"
#include "packages/generationengine/failures.h"
#include "services/server/internal/service/generation/execution/message.h"
#include "services/server/internal/service/generation/execution/reserved_params.h"
#include "services/server/internal/service/generation/results/failure_details.h"
#include "services/server/internal/service/generation/results/metadata_values.h"

namespace pluvo::service::generation::execution::internal {

namespace {

namespace dg = domain::generationrecords;
namespace gt = generationengine::tasks;

constexpr std::string_view kRunningMessage = "任务已提交，正在查询结果。";

// A running execution's message: what billing says once the result carries its status,
// and whether the provider can be asked at all.
std::string RunningMessage(const gt::Task& execution) {
  std::string billing;
  std::string generation;
  if (execution.result) {
    billing = results::StringFromMetadata(execution.result->metadata, "billing_status");
    generation = results::StringFromMetadata(execution.result->metadata, "generation_status");
  }
  // Without a billing status, an issue replaces the whole message; with one, it only adds a
  // sentence at the end, so the billing text stays visible.
  if (billing.empty()) {
    if (execution.issue.empty()) return std::string(kRunningMessage);
    return "供应商暂时无法查询，将继续重试；请检查网络及账号状态，勿重复生成。";
  }
  const bool generated = generation == "completed";
  // A billing status other than the two below keeps this default. For example, "awaiting_usage"
  // with generation "completed" and an issue set gives "视频已生成，费用待确认。 查询暂不可用，将自动重试。"
  std::string message(kRunningMessage);
  if (billing == "awaiting_usage") {
    message = generated ? "视频已生成，费用待确认。" : "费用待确认，正在核对生成状态。";
  } else if (billing == "needs_reconciliation") {
    message = generated ? "视频已生成，费用核对中。" : "费用核对中，正在确认生成状态。";
  }
  if (!execution.issue.empty()) message += " 查询暂不可用，将自动重试。";
  return message;
}

// Copies the failure fields one by one instead of assigning the whole response, so the text,
// assets and usage already in turn survive.
void TakeFailure(dg::GenerationMessageResponse& turn, const dg::GenerationMessageResponse& failed) {
  turn.status = failed.status;
  turn.message = failed.message;
  turn.error = failed.error;
  turn.error_code = failed.error_code;
  turn.error_type = failed.error_type;
  turn.retryable = failed.retryable;
}

}  // namespace

std::optional<dg::GenerationMessageResponse> ExecutionTurn(const tasks::GenerationTaskRecord& task,
                                                           const gt::Task& execution) {
  dg::GenerationMessageResponse turn = TaskMessageView(task);
  // The task's view may carry an error from an earlier state, which must not show on a queued or
  // running turn.
  turn.error.clear();
  turn.error_code.clear();
  const std::string& status = execution.status;
  if (status == gt::kStatusQueued) {
    turn.status = "queued";
    turn.message = "任务已排队，等待可用执行名额。";
  } else if (status == gt::kStatusSubmitting) {
    turn.status = "submitting";
    turn.message = "正在提交生成任务，请勿重复生成。";
  } else if (status == gt::kStatusRunning) {
    turn.status = "running";
    turn.message = RunningMessage(execution);
  } else if (status == gt::kStatusFailed) {
    // A failed execution may have no result, or a result without a failure; the generic error then
    // stands in, so FailedResponse gets a cause either way.
    const Error cause = execution.result && execution.result->failure
                            ? generationengine::ToError(*execution.result->failure)
                            : Errorf("生成失败，请检查账号和参数后显式重试");
    TakeFailure(turn, results::FailedResponse(task.id, cause));
  } else if (status == gt::kStatusCanceled) {
    turn.status = "cancelled";
    turn.message = "已取消本地任务；供应商未确认远端取消，将继续检查远端是否结束。";
  } else if (status == gt::kStatusUnknown) {
    TakeFailure(turn,
                results::FailedResponse(
                    task.id, Errorf("提交结果不确定，请先核对远端任务；确认远端已结束后才能重试")));
    // Must follow TakeFailure, which overwrites error_code with the one from FailedResponse.
    turn.error_code = std::string(kErrorCodePluginSubmissionUnknown);
  } else {
    return std::nullopt;
  }
  return turn;
}

dg::GenerationMessageResponse WithRemovedPluginNotice(dg::GenerationMessageResponse turn,
                                                      const tasks::GenerationTaskRecord& task,
                                                      const gt::Task& execution) {
  // Tests the execution's status, not the turn's: a running execution turns "failed", while a
  // queued or canceled one keeps the status the caller passed in.
  if (execution.status != gt::kStatusCanceled && execution.status != gt::kStatusQueued) {
    turn.status = "failed";
  }
  const dg::GenerationMessageResponse own = TaskMessageView(task);
  turn.text = own.text;
  turn.assets = own.assets;
  turn.usage = own.usage;
  turn.message = "原任务对应的插件已移除，已停止提交和查询；原回执及已保存结果保留。";
  turn.error_code = std::string(kErrorCodePluginRouteUnavailable);
  // A held slot overrides the code set just above, also for a canceled execution: the user is
  // asked to confirm the remote end first.
  if (execution.slot_held) {
    turn.message += " 请核实远端任务后确认结束。";
    turn.error_code = std::string(kErrorCodePluginSubmissionUnknown);
  }
  // Comes after the optional suffix, so error and message carry the same full text.
  turn.error = turn.message;
  turn.retryable = false;
  return turn;
}

}  // namespace pluvo::service::generation::execution::internal
