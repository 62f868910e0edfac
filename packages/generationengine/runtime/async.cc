/*
 * Turns a prepared Submission into a task at the remote side and into a record that can be saved.
 * A submission is admitted by the registry, checked against the present binding and given a fresh
 * provider before anything is sent; failures up to there are marked as not submitted. From then on
 * a receipt that the caller has stored decides the result, ahead of the provider's answer. The
 * route fingerprint lets a saved submission be compared with the route as it stands later.
 */
#include "packages/generationengine/runtime/async.h"

#include <memory>
#include <mutex>
#include <optional>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/generationengine/errors.h"
#include "packages/generationengine/runtime/registered_provider.h"
#include "packages/generationengine/runtime/registry.h"

namespace pluvo::generationengine::runtime {
namespace {

// Guards the one handle a submission may publish; closed once the provider has returned.
struct ReceiptState {
  std::mutex mu;
  bool closed = false;
  std::optional<TaskHandle> published;
  Submission::Publish publish;
};

Error Receive(ReceiptState& state, const TaskHandle& handle) {
  std::lock_guard lock(state.mu);  // held while publish runs: reports never overlap
  if (state.closed || !state.publish) return Error("receipt checkpoint is unavailable");
  PLUVO_TRY(CheckTaskHandle(handle));
  if (state.published) {
    // Repeating the same receipt is harmless and does not publish twice; another id or state is
    // refused.
    if (state.published->id == handle.id && state.published->state == handle.state) return {};
    return Error("published receipt identity cannot change");
  }
  TaskHandle copy{.id = handle.id, .state = json::Raw(handle.state.text())};
  // published is set only after publish succeeds, so a provider may report again when storing
  // failed.
  PLUVO_TRY(state.publish(copy));
  state.published = std::move(copy);
  return {};
}

Error NotSubmitted(const Error& cause) { return Errorf("%w: %v", ErrNotSubmitted(), cause); }

}  // namespace

const Error& ErrQueuedModelChanged() {
  static const Error err = Sentinel(
      "queued model changed; submit a new task with current parameters", ErrorKind::kConflict);
  return err;
}

// A new label leaves the digest as it was, while a changed parameter limit gives another one.
std::string RouteFingerprint(const ModelRoute& route) {
  ModelRoute stable = route.Clone();
  stable.label.clear();
  stable.execution_target_label.clear();
  stable.presentation_version_id.clear();
  stable.presentation_label.clear();
  stable.preferred = false;
  stable.display_order = 0;
  stable.quality_label.clear();
  stable.reference_policy.reset();
  Result<std::string> encoded = json::MarshalChecked(stable);
  return crypto::Sha256Hex(encoded.ok() ? *encoded : std::string());
}

Error CheckTaskHandle(const TaskHandle& handle) {
  const std::string& state = handle.state.text();
  // The size is checked before parsing, and an empty state is allowed.
  if (strings::TrimSpace(handle.id).empty() || state.size() > kMaxTaskStateBytes ||
      (!state.empty() && !json::Parse(state).ok())) {
    return Error("plugin returned invalid task handle");
  }
  return {};
}

Result<TaskHandle> Submission::SubmitWithReceipt(const Context& ctx, const std::string& attempt_id,
                                                 const Publish& publish) const {
  Result<CallAdmission> call = registry_->Begin(ctx, ref_.plugin_id);
  if (!call.ok()) return NotSubmitted(call.error());
  // Keeps the call counted until this function returns, so the plug-in cannot be replaced or
  // removed during the submission.
  internal::ReleaseOnExit release(call->release);

  // Joins the route fixed at preparation with the plug-in registered now; CheckBinding decides
  // whether they still belong together.
  Registry::Binding binding{.exists = true,
                            .route = route_,
                            .plugin_id = ref_.plugin_id,
                            .plugin = registry_->GetPlugin(ref_.plugin_id)};
  if (!binding.plugin || !binding.plugin->async) {
    return NotSubmitted(ErrPluginNotRegistered());
  }
  if (Error err = registry_->CheckBinding(call->ctx, binding)) {
    return Errorf("%w: %w", ErrNotSubmitted(), err);
  }
  Result<std::shared_ptr<AsyncProvider>> provider =
      binding.plugin->async->create(call->ctx, route_.Clone());
  if (!provider.ok()) return NotSubmitted(provider.error());
  if (!*provider) return NotSubmitted(Error("async factory returned nil"));
  if (Error err = registry_->WaitStart(call->ctx, ref_.plugin_id, route_)) {
    return NotSubmitted(err);
  }

  // Shared with the callback, because a provider may keep it beyond this call; the state must then
  // still exist to refuse.
  auto receipt = std::make_shared<ReceiptState>();
  receipt->publish = publish;
  auto* receipts = dynamic_cast<ReceiptSubmitter*>(provider->get());
  Result<TaskHandle> returned =
      publish && receipts ? receipts->SubmitWithReceipt(call->ctx, request_, attempt_id,
                                                        [receipt](const TaskHandle& handle) {
                                                          return Receive(*receipt, handle);
                                                        })
                          : (*provider)->Submit(call->ctx, request_, attempt_id);
  std::optional<TaskHandle> published;
  {
    // Waits for a publish that is still running, then shuts the door, so no receipt can be stored
    // after the result is chosen.
    std::lock_guard lock(receipt->mu);
    receipt->closed = true;
    published = receipt->published;
  }
  if (published) return std::move(*published);
  // Passed on without the not-submitted mark: the remote side may have accepted the task before
  // the error.
  if (!returned.ok()) return returned.error();
  PLUVO_TRY(CheckTaskHandle(*returned));
  return TaskHandle{.id = returned->id, .state = json::Raw(returned->state.text())};
}

PendingSubmission Submission::Pending() const {
  PendingSubmission pending;
  // Saves the request as the caller gave it and not the prepared one, so that restoring can
  // prepare it anew.
  Result<std::string> encoded = json::MarshalChecked(original_);
  if (encoded.ok()) json::UnmarshalComplete(*encoded, &pending.request).Ignore();
  pending.fingerprint = RouteFingerprint(route_);
  return pending;
}

}  // namespace pluvo::generationengine::runtime
