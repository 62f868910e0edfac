// What a management action receives: its id and arguments, the plug-in's stored
// configuration values, and on the host side the restricted host and the progress sink.
//
//   ControlRequest request{.id = "refresh", .arguments = json::Raw("{}")};
//   request.progress = [&](const ControlProgress& p) { return p.Validate(); };
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/json_value.h"
#include "packages/modelplugins/pluginapi/control_results.h"
#include "packages/modelplugins/pluginapi/tool_host.h"

namespace pluvo::modelplugins::pluginapi {

struct ControlRequest {
  std::string id;  // the action
  json::Raw arguments;
  std::map<std::string, std::string> values;
  // Host side only, never in JSON: limited to the declared host services.
  std::shared_ptr<ToolHost> host;
  std::function<Error(const ControlProgress&)> progress;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ControlRequest::id), json::Field("arguments", &ControlRequest::arguments),
      json::Field("values", &ControlRequest::values, json::kOmitEmpty));
};

}  // namespace pluvo::modelplugins::pluginapi
