// Streamed text generation: the same admission, binding checks, queue slot and start gate as
// a synchronous call, then a read loop that hands each checked event to the caller's
// consumer. The stream is closed once, either when the call ends or as soon as its context
// does, which unblocks a pending Recv.
#include <algorithm>
#include <atomic>

#include "packages/base/utf8.h"
#include "packages/generationengine/runtime/registered_provider.h"
#include "packages/generationengine/runtime/registry.h"

namespace pluvo::generationengine::runtime {
namespace {

// Closes a stream at most once, from whichever thread gets there first; shared with the
// context hook, which may outlive the call by a moment.
class StreamCloser {
 public:
  explicit StreamCloser(std::shared_ptr<TextStream> stream) : stream_(std::move(stream)) {}
  void Close() {
    if (!closed_.exchange(true)) stream_->Close().Ignore();
  }

 private:
  std::shared_ptr<TextStream> stream_;
  std::atomic<bool> closed_{false};
};

bool NegativeUsage(const Usage& usage) {
  return usage.input_tokens < 0 || usage.output_tokens < 0 || usage.total_tokens < 0 ||
         usage.reasoning_tokens < 0 || usage.cached_tokens < 0;
}

bool ListedAsTextStream(const ModelCatalog& catalog, const std::string& route_id) {
  return std::find(catalog.text_stream_routes.begin(), catalog.text_stream_routes.end(),
                   route_id) != catalog.text_stream_routes.end();
}

// Reads until the event with done set; the call context wins over whatever Recv gave.
Error ReadStream(const Context& ctx, TextStream& stream, const TextStreamConsumer& consumer) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    Result<TextStreamEvent> event = stream.Recv();
    if (ctx.Done()) return ctx.Err();
    if (!event.ok()) {
      if (Is(event.error(), ErrEndOfStream())) return ErrUnexpectedEOF();
      return event.error();
    }
    if (!utf8::Valid(event->delta)) return Error("invalid text stream encoding");
    std::optional<Usage> usage = event->usage;
    if (usage && NegativeUsage(*usage)) return Error("invalid text stream usage");
    PLUVO_TRY(consumer(ctx, event->delta, std::move(usage), event->done));
    if (event->done) return {};
  }
}

}  // namespace

bool Registry::SupportsTextStream(const std::string& route_id) const {
  std::lock_guard lock(mu_);
  return ListedAsTextStream(catalog_, route_id);
}

Error Registry::StreamText(const Context& ctx, const TextStreamConsumer& consumer,
                           const Request& request) {
  if (!consumer || request.params_resolved) {
    return Error("text stream requires a consumer and public parameters");
  }
  PLUVO_ASSIGN_OR_RETURN(CallAdmission call, BeginRoute(ctx, request.route_id));
  internal::ReleaseOnExit release_admission(call.release);

  Binding binding;
  bool listed = false;
  {
    std::lock_guard lock(mu_);
    if (auto route = routes_.find(request.route_id); route != routes_.end()) {
      binding.exists = true;
      binding.route = route->second.Clone();
      binding.plugin_id = owners_.at(request.route_id);
      binding.plugin = plugins_.at(binding.plugin_id);
      listed = ListedAsTextStream(catalog_, request.route_id);
    }
  }
  if (!binding.exists || !listed || !binding.plugin->create_text_stream) {
    return ErrTextStreamUnsupported();
  }
  PLUVO_ASSIGN_OR_RETURN(Request prepared, PrepareBound(binding, request));
  PLUVO_TRY(CheckBinding(call.ctx, binding));

  PLUVO_ASSIGN_OR_RETURN(std::function<void()> release_slot,
                         Acquire(call.ctx, *binding.plugin, binding.route));
  internal::ReleaseOnExit release_queue(std::move(release_slot));
  // The catalog may have changed while the call waited for its slot; the plug-in's own check
  // passed for this same binding before the wait.
  PLUVO_TRY(CheckCurrent(call.ctx, binding));
  PLUVO_ASSIGN_OR_RETURN(std::shared_ptr<TextStreamProvider> provider,
                         binding.plugin->create_text_stream(call.ctx, binding.route.Clone()));
  if (!provider) return Error("text stream factory returned nil");
  PLUVO_TRY(WaitStart(call.ctx, binding.plugin_id, binding.route));

  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<TextStream> opened,
                         provider->GenerateTextStream(call.ctx, prepared));
  if (!opened) return Error("text stream provider returned nil");
  std::shared_ptr<TextStream> stream(std::move(opened));
  auto closer = std::make_shared<StreamCloser>(stream);
  CancelRegistration on_end = call.ctx.AfterCancel([closer] { closer->Close(); });
  // Runs before the slot and the admission are given back.
  internal::ReleaseOnExit close_stream([&on_end, closer] {
    on_end.Stop();
    closer->Close();
  });
  return ReadStream(call.ctx, *stream, consumer);
}

}  // namespace pluvo::generationengine::runtime
