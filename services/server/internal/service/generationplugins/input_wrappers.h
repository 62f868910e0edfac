// Input wrappers: providers that resolve a request's references just before the plug-in's
// provider sees it. A resolver failure never reaches the plug-in: a synchronous or text call
// fails with its own text, an asynchronous submission fails marked as never submitted.
//
//   plugin.async->create = WithAsyncInputs(plugin.async->create, runtime->ResolveInputs());
#pragma once

#include <functional>
#include <memory>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/catalog.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"

namespace pluvo::service::generationplugins {

// Replaces a request by its resolved form for the route the provider was made for.
using InputResolver = std::function<Result<generationengine::Request>(
    const Context& ctx, const generationengine::ModelRoute& route,
    const generationengine::Request& request)>;

using SyncFactory = std::function<Result<std::shared_ptr<generationengine::Provider>>(
    const Context&, const generationengine::ModelRoute&)>;
using TextFactory = std::function<Result<std::shared_ptr<generationengine::TextStreamProvider>>(
    const Context&, const generationengine::ModelRoute&)>;
using AsyncFactory = std::function<Result<std::shared_ptr<generationengine::AsyncProvider>>(
    const Context&, const generationengine::ModelRoute&)>;

// Each wraps what the factory creates; a factory error is returned unchanged. An empty
// resolver passes requests through.
SyncFactory WithSyncInputs(SyncFactory factory, InputResolver resolver);
TextFactory WithTextInputs(TextFactory factory, InputResolver resolver);
// The wrapped provider can cancel when the created one can.
AsyncFactory WithAsyncInputs(AsyncFactory factory, InputResolver resolver);

}  // namespace pluvo::service::generationplugins
