// Partial results of a synchronous generation travel from the provider to the host through a
// sink carried in the call's context.
//
//   Context ctx = generationengine::WithProgressSink(parent, ShowPartialResults);
//   PLUVO_TRY(generationengine::ReportProgress(ctx, update));   // from inside the provider
//
// A synchronous run that waits on the remote side may also tell the host the id under which
// Provider::Get reads its result again, so that another process can take the run up after
// this one died, without a second submission.
//
// And the host learns when a synchronous call leaves its queue to be sent, so that a call
// stopped before that is known never to have reached the provider.
#pragma once

#include <functional>
#include <string>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/generationengine/records.h"

namespace pluvo::generationengine {

using ProgressSink = std::function<Error(const Context&, const ProgressUpdate&)>;

// A derived context that carries sink.
Context WithProgressSink(const Context& parent, ProgressSink sink);

// Checks update and hands the sink a private copy of it; succeeds without checks when the
// context carries no sink. Fails with the context's error once it has ended.
Error ReportProgress(const Context& ctx, const ProgressUpdate& update);

using ResumeSink = std::function<Error(const Context&, const std::string& resume_id)>;
inline constexpr size_t kMaxResumeIDBytes = 4096;

// A derived context that carries sink.
Context WithResumeSink(const Context& parent, ResumeSink sink);

// Hands the sink the id (non-empty, at most kMaxResumeIDBytes); succeeds without a sink.
// Fails with the context's error once it has ended.
Error ReportResumable(const Context& ctx, const std::string& resume_id);

using SendSink = std::function<Error(const Context&)>;

// A derived context that carries sink.
Context WithSendSink(const Context& parent, SendSink sink);

// Tells the sink the call is about to be sent; an error keeps it unsent. Succeeds without a
// sink; fails with the context's error once it has ended.
Error ReportSending(const Context& ctx);

}  // namespace pluvo::generationengine
