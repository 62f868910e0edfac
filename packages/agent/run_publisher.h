// RunPublisher: the single door through which every event of one run passes. It stamps the
// run's identity, a new event id, the next number (1 for the first) and the time on each
// event, validates it and hands a copy to the sink on the caller's thread, holding its mutex
// until the sink returns, so the sink sees a run's events one at a time in number order. A
// number taken by an event refused later is spent: the next event gets the following one.
//
//   PLUVO_ASSIGN_OR_RETURN(auto publisher,
//                          internal::NewRunPublisher(project, session, run, sink, clock, ids));
//   PLUVO_TRY(publisher->Publish(ctx, started));   // number 1
//   publisher->Close();                             // later: ErrRunTerminal
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "packages/agent/clock.h"
#include "packages/agent/event.h"
#include "packages/agent/id_generator.h"
#include "packages/agent/identifier.h"
#include "packages/base/context.h"
#include "packages/base/result.h"

namespace pluvo::agent::internal {

class RunPublisher {
 public:
  RunPublisher(ProjectID project, SessionID session, RunID run, std::shared_ptr<EventSink> sink,
               std::shared_ptr<Clock> clock, std::shared_ptr<IDGenerator> ids);

  // The caller's event is not changed; it does not learn the id or number assigned.
  Error Publish(const Context& ctx, Event event);
  // Every later publication fails with ErrRunTerminal itself. Closing twice is harmless.
  void Close();

 private:
  std::mutex mu_;
  const ProjectID project_id_;
  const SessionID session_id_;
  const RunID run_id_;
  const std::shared_ptr<EventSink> sink_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<IDGenerator> ids_;
  uint64_t sequence_ = 0;
  bool closed_ = false;
};

Result<std::unique_ptr<RunPublisher>> NewRunPublisher(const ProjectID& project,
                                                      const SessionID& session, const RunID& run,
                                                      std::shared_ptr<EventSink> sink,
                                                      std::shared_ptr<Clock> clock,
                                                      std::shared_ptr<IDGenerator> ids);

}  // namespace pluvo::agent::internal
