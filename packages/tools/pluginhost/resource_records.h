// The records that plug-in code and the local runtime manager exchange through the
// "runtime-resources@1/" host methods. Payloads that belong to the runtime library (an
// action's request and run result, catalog and installed projects) travel as raw JSON.
//
//   LockRequest lock;
//   PLUVO_TRY(json::UnmarshalComplete(input.text(), &lock));
//   std::string reply = json::Marshal(LockReceipt{.token = token});
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "packages/base/json_record.h"
#include "packages/base/json_value.h"

namespace pluvo::tools::pluginhost {

struct ResourceRequest {
  std::string resource_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("resourceId", &ResourceRequest::resource_id));
};

struct PrepareRequest {
  std::string resource_id;
  bool update = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("resourceId", &PrepareRequest::resource_id),
                      json::Field("update", &PrepareRequest::update, json::kOmitEmpty));
};

struct ServiceRequest {
  std::string resource_id;
  std::string target;
  std::string instance_id;
  bool start = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("resourceId", &ServiceRequest::resource_id),
                      json::Field("target", &ServiceRequest::target, json::kOmitEmpty),
                      json::Field("instanceId", &ServiceRequest::instance_id, json::kOmitEmpty),
                      json::Field("start", &ServiceRequest::start, json::kOmitEmpty));
};

struct ServiceEndpointResult {
  std::string url;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("url", &ServiceEndpointResult::url));
};

struct ActionRequest {
  std::string resource_id;
  std::string action;
  json::Raw request;  // the runtime library's action request

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("resourceId", &ActionRequest::resource_id),
                      json::Field("action", &ActionRequest::action),
                      json::Field("request", &ActionRequest::request));
};

struct ActionResponse {
  json::Raw result;  // the runtime library's run result
  bool failed = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("result", &ActionResponse::result),
                      json::Field("failed", &ActionResponse::failed, json::kOmitEmpty));
};

// One piece of a running action's output.
struct ActionEvent {
  std::string stream;
  std::string data;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("stream", &ActionEvent::stream),
                                                      json::Field("data", &ActionEvent::data));
};

struct LockRequest {
  std::string resource_id;
  std::string key;
  bool exclusive = false;
  bool wait = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("resourceId", &LockRequest::resource_id), json::Field("key", &LockRequest::key),
      json::Field("exclusive", &LockRequest::exclusive), json::Field("wait", &LockRequest::wait));
};

struct LockReceipt {
  std::string token;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("token", &LockReceipt::token));
};

struct LockState {
  int64_t readers = 0;
  bool writer = false;

  bool operator==(const LockState&) const = default;

  static constexpr auto kJsonFields = std::make_tuple(json::Field("readers", &LockState::readers),
                                                      json::Field("writer", &LockState::writer));
};

struct ResourceSnapshot {
  uint64_t generation = 0;
  json::Raw catalog;  // the runtime library's catalog project
  json::Raw project;  // the installed project, absent when not installed

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("generation", &ResourceSnapshot::generation),
                      json::Field("catalog", &ResourceSnapshot::catalog),
                      json::Field("project", &ResourceSnapshot::project, json::kOmitEmpty));
};

}  // namespace pluvo::tools::pluginhost
