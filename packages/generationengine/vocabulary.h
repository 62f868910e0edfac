// The shared words of the generation contract: kinds, parameter dictionaries and
// translation dictionaries.
//
//   generationengine::Params params;
//   params["size"] = json::Value(nlohmann::ordered_json("16:9"));
//   if (kind == generationengine::kKindImage) { ... }
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "packages/base/json_value.h"

namespace pluvo::generationengine {

// The kind of output a route produces: one of the four words below.
using Kind = std::string;
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindVideo = "video";
inline constexpr std::string_view kKindAudio = "audio";

// True for the four kinds of the vocabulary (compared exactly).
bool IsKnownKind(std::string_view kind);

using ParamID = std::string;
using FailureReason = std::string;
using RouteStatus = std::string;
using ProviderType = std::string;

// A parameter or option dictionary: name -> any JSON value. A null Value is no value.
using Params = std::map<std::string, json::Value>;

// Language code ("en", "zh-CN") -> text.
using Translations = std::map<std::string, std::string>;

inline constexpr std::string_view kRouteStatusAvailable = "available";

}  // namespace pluvo::generationengine
