// The fake runtime with the calls of synchronous runs and text streams: a provider whose
// answers the test writes as a function, a preflight answer, the routes that stream text and
// the stream itself. Executions can be gated to watch how many reads run at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packages/generationengine/progress.h"
#include "services/server/internal/service/generation/execution/fake_runtime.h"

namespace pluvo::service::generation::execution::testing {

class FakeProvider : public generationengine::Provider {
 public:
  using Answer = std::function<Result<generationengine::Response>(
      const Context& ctx, const generationengine::Request& request)>;
  explicit FakeProvider(Answer answer) : answer_(std::move(answer)) {}

  Result<generationengine::Response> Generate(const Context& ctx,
                                              const generationengine::Request& request) override {
    // As the runtime's providers do once the call leaves its queue.
    PLUVO_TRY(generationengine::ReportSending(ctx));
    ++calls;
    return answer_(ctx, request);
  }
  Result<generationengine::Response> Get(const Context& ctx, const std::string& id) override {
    std::function<Result<generationengine::Response>(const Context&, const std::string&)> read;
    {
      std::lock_guard lock(get_mu);
      read_ids.push_back(id);
      read = get;
    }
    if (!read) return Errorf("fake provider keeps no results");
    return read(ctx, id);
  }
  std::string Name() const override { return "fake-provider"; }

  std::atomic<int> calls = 0;
  // Reads a result again by its id; unset: there are none.
  std::mutex get_mu;
  std::function<Result<generationengine::Response>(const Context&, const std::string&)> get;
  std::vector<std::string> read_ids;

 private:
  Answer answer_;
};

class FakeProviderRuntime : public FakeRuntime {
 public:
  using Stream = std::function<Error(const Context& ctx,
                                     const generationengine::runtime::TextStreamConsumer& consumer,
                                     const generationengine::Request& request)>;

  Result<std::shared_ptr<generationengine::Provider>> Provider(
      const Context&, const std::string& route_id) override {
    std::lock_guard<std::mutex> lock(mu);
    provider_routes.push_back(route_id);
    if (provider_err) return provider_err;
    if (!provider) return Errorf("no provider for %s", route_id.c_str());
    return std::shared_ptr<generationengine::Provider>(provider);
  }
  Error Preflight(const Context&, const generationengine::Request&) override {
    std::lock_guard<std::mutex> lock(mu);
    return preflight_err;
  }
  bool SupportsTextStream(const std::string& route_id) const override {
    std::lock_guard<std::mutex> lock(mu);
    return stream_routes.contains(route_id);
  }
  Error StreamText(const Context& ctx,
                   const generationengine::runtime::TextStreamConsumer& consumer,
                   const generationengine::Request& request) override {
    Stream run;
    {
      std::lock_guard<std::mutex> lock(mu);
      run = stream;
    }
    return run ? run(ctx, consumer, request) : Errorf("no stream");
  }

  // Each read waits while reads_held is set and counts how many wait at once.
  Result<Task> Execution(const Context& ctx, const std::string& execution_id) override {
    {
      std::unique_lock<std::mutex> lock(gate_mu);
      ++reading;
      most_reading = std::max(most_reading, reading);
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return !reads_held; });
      --reading;
    }
    return FakeRuntime::Execution(ctx, execution_id);
  }
  void HoldReads(bool held) {
    std::lock_guard<std::mutex> lock(gate_mu);
    reads_held = held;
    gate_cv.notify_all();
  }
  int Reading() {
    std::lock_guard<std::mutex> lock(gate_mu);
    return reading;
  }
  int MostReading() {
    std::lock_guard<std::mutex> lock(gate_mu);
    return most_reading;
  }

  // Under mu.
  std::shared_ptr<FakeProvider> provider;
  Error provider_err;
  Error preflight_err;
  std::set<std::string> stream_routes;
  Stream stream;
  std::vector<std::string> provider_routes;

 private:
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool reads_held = false;
  int reading = 0;
  int most_reading = 0;
};

}  // namespace pluvo::service::generation::execution::testing
