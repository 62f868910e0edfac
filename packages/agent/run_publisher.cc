/*
 * Creates a publisher from checked parts and takes each event through a fixed series of steps:
 * refuse if closed, take an id, take a number, stamp, validate, hand to the sink. One mutex covers
 * Publish and Close, so Close waits for a publication in progress and no event reaches the sink
 * after it returns.
 */
#include "packages/agent/run_publisher.h"

#include "packages/agent/errors.h"
#include "packages/base/format.h"

namespace pluvo::agent::internal {

Result<std::unique_ptr<RunPublisher>> NewRunPublisher(const ProjectID& project,
                                                      const SessionID& session, const RunID& run,
                                                      std::shared_ptr<EventSink> sink,
                                                      std::shared_ptr<Clock> clock,
                                                      std::shared_ptr<IDGenerator> ids) {
  // Only the verdict is used; the publisher keeps the identifiers as the caller passed them.
  PLUVO_TRY(NormalizeIdentifier("project id", project.String()).error());
  PLUVO_TRY(NormalizeIdentifier("session id", session.String()).error());
  PLUVO_TRY(NormalizeIdentifier("run id", run.String()).error());
  if (!sink || !clock || !ids) {
    return Errorf("%w: event publisher dependency is nil", ErrInvalidArgument());
  }
  return std::make_unique<RunPublisher>(project, session, run, std::move(sink), std::move(clock),
                                        std::move(ids));
}

RunPublisher::RunPublisher(ProjectID project, SessionID session, RunID run,
                           std::shared_ptr<EventSink> sink, std::shared_ptr<Clock> clock,
                           std::shared_ptr<IDGenerator> ids)
    : project_id_(std::move(project)),
      session_id_(std::move(session)),
      run_id_(std::move(run)),
      sink_(std::move(sink)),
      clock_(std::move(clock)),
      ids_(std::move(ids)) {}

Error RunPublisher::Publish(const Context& ctx, Event event) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrRunTerminal();
  // Asked for before the number is taken, so a failing generator leaves no gap in the sequence.
  Result<std::string> id = ids_->NewID("event");
  if (!id.ok()) return Errorf("generating event id: %w", id.error());
  event.sequence = ++sequence_;
  event.id = EventID(std::move(id).value());
  // These assignments replace whatever the caller put in, including another run's id.
  event.project_id = project_id_;
  event.session_id = session_id_;
  event.run_id = run_id_;
  event.created_at = clock_->Now();
  if (event.created_at.IsZero()) return Errorf("%w: event time is zero", ErrInvalidEvent());
  PLUVO_TRY(event.Validate());
  // The sink must not call back into this publisher on the same thread, because the mutex is still
  // held and is not recursive.
  if (Error err = sink_->Publish(ctx, event.Clone())) {
    return Errorf("publishing agent event: %w", err);
  }
  return Error();
}

void RunPublisher::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace pluvo::agent::internal
