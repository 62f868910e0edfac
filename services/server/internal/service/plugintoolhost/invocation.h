// Invocation: the host of one tool call. Host calls run one at a time under its mutex
// (file copies and forwarded runtime calls included); the cleanup takes the same mutex,
// so it waits for a running host call and no call starts after it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packages/modelplugins/pluginapi/tool_host.h"
#include "services/server/internal/service/plugintoolhost/session.h"

namespace pluvo::service::plugintoolhost {

class Invocation : public modelplugins::pluginapi::ToolHost,
                   public modelplugins::pluginapi::StreamingToolHost {
 public:
  Invocation(std::shared_ptr<Session> session, std::string temp,
             std::shared_ptr<modelplugins::pluginapi::ToolHost> runtime,
             std::function<void()> runtime_release);

  [[nodiscard]] Result<json::Raw> Call(const Context& ctx, std::string_view method,
                                       const json::Raw& input) override;
  [[nodiscard]] Result<json::Raw> CallWithEvents(
      const Context& ctx, std::string_view method, const json::Raw& input,
      const modelplugins::pluginapi::ToolEventFunc& emit) override;

  // Ends the call once: the gathered releases last first, the runtime's release, then the
  // temporary directory with everything in it.
  void Cleanup();

  const std::string& TempDir() const { return temp_; }

 private:
  Result<json::Raw> Dispatch(const Context& ctx, std::string_view method, const json::Raw& input,
                             const modelplugins::pluginapi::ToolEventFunc& emit);
  Result<json::Raw> Resolve(const Context& ctx, const json::Raw& input);
  Result<json::Raw> StageFile(const Context& ctx, const json::Raw& input);
  Result<json::Raw> CallRuntime(const Context& ctx, std::string_view method, const json::Raw& input,
                                const modelplugins::pluginapi::ToolEventFunc& emit);

  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  std::shared_ptr<Session> session_;
  std::string temp_;
  std::shared_ptr<modelplugins::pluginapi::ToolHost> runtime_;
  std::function<void()> runtime_release_;
  std::vector<std::function<void()>> releases_;  // guarded by mu_
};

}  // namespace pluvo::service::plugintoolhost
