// The JSON-lines records between the server and a plug-in's tool process: the one request
// line, the process's reply lines (host callbacks, progress, the final reply) and the host
// replies the server writes back while a request runs. Every line carries protocol 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/modelplugins/pluginapi/control_request.h"
#include "packages/modelplugins/pluginapi/control_results.h"
#include "packages/modelplugins/pluginapi/tool_host.h"

namespace pluvo::modelplugins::toolrpc {

inline constexpr int64_t kProtocol = 1;
inline constexpr std::string_view kMethodToolsCall = "tools.call";
inline constexpr std::string_view kMethodManagementCall = "management.call";

// Every line in either direction, the line feed included where the process writes it.
inline constexpr size_t kMaxLineBytes = 2097152;
inline constexpr size_t kMaxHostOutputBytes = 2097152;
inline constexpr int kMaxHostCallbacks = 4096;
inline constexpr int kMaxProgressLines = 20000;

// What the process sees of the host's failure: never the host's own text.
inline constexpr std::string_view kHostOperationFailed = "host_operation_failed";

struct Request {
  int64_t protocol = kProtocol;
  std::string method;
  pluginapi::ToolRequest input;
  std::optional<pluginapi::ControlRequest> control;
  bool host = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("protocol", &Request::protocol), json::Field("method", &Request::method),
      json::Field("input", &Request::input),
      json::Field("control", &Request::control, json::kOmitEmpty),
      json::Field("host", &Request::host, json::kOmitEmpty));
};

struct HostCall {
  std::string method;
  json::Raw input;
  bool events = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("method", &HostCall::method),
                      json::Field("input", &HostCall::input, json::kOmitEmpty),
                      json::Field("events", &HostCall::events, json::kOmitEmpty));
};

struct Reply {
  int64_t protocol = 0;
  std::optional<pluginapi::ToolResult> result;
  std::string error;
  std::optional<HostCall> host_call;
  std::optional<pluginapi::ControlResult> control;
  std::optional<pluginapi::ControlProgress> progress;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("protocol", &Reply::protocol),
                      json::Field("result", &Reply::result, json::kOmitEmpty),
                      json::Field("error", &Reply::error, json::kOmitEmpty),
                      json::Field("hostCall", &Reply::host_call, json::kOmitEmpty),
                      json::Field("control", &Reply::control, json::kOmitEmpty),
                      json::Field("progress", &Reply::progress, json::kOmitEmpty));
};

struct HostReply {
  int64_t protocol = kProtocol;
  json::Raw output;
  std::string error;
  json::Raw event;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("protocol", &HostReply::protocol),
                      json::Field("output", &HostReply::output, json::kOmitEmpty),
                      json::Field("error", &HostReply::error, json::kOmitEmpty),
                      json::Field("event", &HostReply::event, json::kOmitEmpty));
};

}  // namespace pluvo::modelplugins::toolrpc
