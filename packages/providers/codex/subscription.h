// The withdrawn subscription image route as a built-in generation plug-in: it keeps
// publishing the route "codex.gpt-image-2", gated with its reason, so past results still
// resolve, and refuses every check and every execution before anything is submitted.
//
//   generationengine::Plugin plugin = codex::Plugin();
//   registry.Register(plugin);   // catalog listed; Create fails with ErrNotSubmitted
#pragma once

#include "packages/generationengine/catalog.h"
#include "packages/generationengine/plugin.h"

namespace pluvo::providers::codex {

inline constexpr char kPluginID[] = "codex-subscription";
inline constexpr char kRouteID[] = "codex.gpt-image-2";
inline constexpr char kRetiredReason[] = "订阅图片通道已下线；历史成果保留";

// The plug-in options record; the retired plug-in takes none.
struct Config {};

// A fresh catalog on every call.
generationengine::ModelCatalog Catalog();

// ID, Catalog, Check and Create only.
generationengine::Plugin Plugin();

}  // namespace pluvo::providers::codex
