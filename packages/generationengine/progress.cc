/*
 * Carries three kinds of notice from a running provider to the host through callbacks stored in
 * the context. Each With function stores a sink under its own key, and the matching Report
 * function looks it up there. The reports first return the context's error if it has ended, then
 * succeed quietly without a sink, and otherwise return the sink's own error.
 */
#include "packages/generationengine/progress.h"

#include "packages/base/json.h"

namespace pluvo::generationengine {
namespace {

constexpr int64_t kMaxProgressTotal = 1024;
constexpr size_t kMaxProgressBytes = 64 << 20;

const ContextKey<ProgressSink> kProgressSinkKey;
const ContextKey<ResumeSink> kResumeSinkKey;
const ContextKey<SendSink> kSendSinkKey;

}  // namespace

Context WithProgressSink(const Context& parent, ProgressSink sink) {
  return WithValue(parent, kProgressSinkKey, std::move(sink));
}

Error ReportProgress(const Context& ctx, const ProgressUpdate& update) {
  if (Error err = ctx.Err()) return err;
  const ProgressSink* sink = ctx.Value(kProgressSinkKey);
  // An empty std::function counts as no sink, since calling it would throw. Malformed updates also
  // pass here unchecked.
  if (sink == nullptr || !*sink) return Error();
  const Response& response = update.response;
  // The count must agree with the assets: two assets of four need completed 2 and total 4.
  if (response.id.empty() || response.model.empty() || update.completed <= 0 ||
      update.completed != static_cast<int64_t>(response.assets.size()) ||
      update.total < update.completed || update.total > kMaxProgressTotal) {
    return Error("invalid synchronous generation progress");
  }
  Result<std::string> encoded = json::MarshalChecked(update);
  // The limit applies to the encoded size, so the update is serialised before it can be refused.
  if (!encoded.ok() || encoded->size() > kMaxProgressBytes) {
    return Error("generation progress is invalid or too large");
  }
  // Through the encoded form, so the sink never shares memory with the provider.
  ProgressUpdate copy;
  if (json::UnmarshalComplete(*encoded, &copy)) return Error("cannot copy generation progress");
  return (*sink)(ctx, copy);
}

Context WithResumeSink(const Context& parent, ResumeSink sink) {
  return WithValue(parent, kResumeSinkKey, std::move(sink));
}

Error ReportResumable(const Context& ctx, const std::string& resume_id) {
  if (Error err = ctx.Err()) return err;
  const ResumeSink* sink = ctx.Value(kResumeSinkKey);
  if (sink == nullptr || !*sink) return Error();
  // Counts bytes: 4096 pass, 4097 are refused.
  if (resume_id.empty() || resume_id.size() > kMaxResumeIDBytes) {
    return Error("invalid generation resume id");
  }
  return (*sink)(ctx, resume_id);
}

Context WithSendSink(const Context& parent, SendSink sink) {
  return WithValue(parent, kSendSinkKey, std::move(sink));
}

Error ReportSending(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  const SendSink* sink = ctx.Value(kSendSinkKey);
  if (sink == nullptr || !*sink) return Error();
  return (*sink)(ctx);
}

}  // namespace pluvo::generationengine
