// The interfaces a generation provider implements (synchronous, asynchronous with its
// optional observer, canceller and receipt form, text streams) and the host services it may
// use: the artifact sink for generated files and the store of provider-side projects.
// Providers are called from many threads at once and keep no shared mutable state without
// locks of their own.
//
//   class Echo : public generationengine::Provider { ... };
//   PLUVO_ASSIGN_OR_RETURN(generationengine::Response out, provider->Generate(ctx, request));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/records.h"

namespace pluvo::generationengine {

// A readable, closable byte stream. Read gives 0 at the end.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual Error Close() = 0;
};

// A piece of generated content a provider hands to the host to be stored; the host closes
// the stream after reading.
struct ArtifactInput {
  std::string key;  // the provider's name for the piece
  Kind kind;
  std::string mime_type;
  std::function<Result<std::unique_ptr<ByteStream>>(const Context&)> open;
};

// Stores the content and returns the Asset that refers to it (an artifact URL).
using ArtifactSink = std::function<Result<Asset>(const Context&, const ArtifactInput&)>;

class Provider {
 public:
  virtual ~Provider() = default;
  // Runs the whole generation.
  virtual Result<Response> Generate(const Context& ctx, const Request& request) = 0;
  // Reads a result again by the id Generate returned.
  virtual Result<Response> Get(const Context& ctx, const std::string& id) = 0;
  virtual std::string Name() const = 0;
};

class AsyncProvider {
 public:
  virtual ~AsyncProvider() = default;
  // Advances and reads a submitted task.
  virtual Result<TaskUpdate> Poll(const Context& ctx, const TaskHandle& handle) = 0;
  // Starts the work and returns at once; attempt_id names this submission attempt.
  virtual Result<TaskHandle> Submit(const Context& ctx, const Request& request,
                                    const std::string& attempt_id) = 0;
};

// Optional on an AsyncProvider (found with dynamic_cast): reads a task's state without
// driving it.
class AsyncObserver {
 public:
  virtual ~AsyncObserver() = default;
  virtual Result<TaskUpdate> Observe(const Context& ctx, const TaskHandle& handle) = 0;
};

// Optional: asks the provider to stop a task; the boolean tells whether it confirmed.
class AsyncCanceler {
 public:
  virtual ~AsyncCanceler() = default;
  virtual Result<bool> Cancel(const Context& ctx, const TaskHandle& handle) = 0;
};

// Optional: like Submit, but publishes the handle as soon as the remote side accepted the
// task, before returning, so the host can checkpoint the submission durably.
class ReceiptSubmitter {
 public:
  using Publish = std::function<Error(const TaskHandle&)>;
  virtual ~ReceiptSubmitter() = default;
  virtual Result<TaskHandle> SubmitWithReceipt(const Context& ctx, const Request& request,
                                               const std::string& attempt_id,
                                               const Publish& publish) = 0;
};

class TextStream {
 public:
  virtual ~TextStream() = default;
  virtual Error Close() = 0;
  // The next event; the one with done set is the last.
  virtual Result<TextStreamEvent> Recv() = 0;
};

class TextStreamProvider {
 public:
  virtual ~TextStreamProvider() = default;
  virtual Result<std::unique_ptr<TextStream>> GenerateTextStream(const Context& ctx,
                                                                 const Request& request) = 0;
};

// A binding looked up in a ProjectStore, and whether one was found.
struct FoundProjectBinding {
  ProjectBinding binding;
  bool found = false;
};

// Offered by the host to providers that keep provider-side projects.
class ProjectStore {
 public:
  virtual ~ProjectStore() = default;
  // ErrProjectBindingNoAccount for a binding stored without an account key.
  virtual Result<FoundProjectBinding> Get(const Context& ctx, const std::string& account_key,
                                          const std::string& project_key) = 0;
  virtual Error Put(const Context& ctx, const ProjectBinding& binding) = 0;
};

}  // namespace pluvo::generationengine
