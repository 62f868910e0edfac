/*
 * Builds the list of capabilities and decides which of them can be used now. The registry holds
 * the fixed descriptions and joins them with the catalog's routes by kind at each listing, so a
 * change in the catalog shows without rebuilding the registry. Get and Filter work on such a fresh
 * listing, and the service turns one into records by asking the predicate about the joined routes.
 */
#include "services/server/internal/service/capability/capability.h"

#include <map>

namespace pluvo::service::capability {

std::vector<AtomicCapability> StaticCapabilities() {
  // The kind is the key that List matches with a route's kind; related_routes stays empty here
  // because List fills it.
  return {
      {.id = "audio.generate", .name = "音频生成", .description = "根据文本生成配音和旁白音频。",
       .kind = "audio", .category = "generation", .inputs = {"text"}, .outputs = {"audio"},
       .status = "available", .icon = "AudioLines", .surface = "generation"},
      {.id = "image.generate", .name = "图片生成",
       .description = "根据提示词和参考图生成图片素材。", .kind = "image",
       .category = "generation", .inputs = {"text", "image"}, .outputs = {"image"},
       .status = "available", .icon = "Image", .surface = "generation"},
      {.id = "video.generate", .name = "视频生成",
       .description = "根据提示词和参考素材生成视频片段。", .kind = "video",
       .category = "generation", .inputs = {"text", "image", "video"}, .outputs = {"video"},
       .status = "available", .icon = "Film", .surface = "generation"},
      {.id = "text.generate", .name = "文本生成", .description = "生成、改写和续写创作文本。",
       .kind = "text", .category = "generation", .inputs = {"text"}, .outputs = {"text"},
       .status = "available", .icon = "FileText", .surface = "generation"},
  };
}

std::vector<AtomicCapability> Registry::List() const {
  std::map<std::string, std::vector<std::string>> by_kind;
  // An empty std::function throws when called, so a registry without a catalog skips the join and
  // its generation capabilities end up with no routes.
  if (routes_) {
    for (const CatalogRoute& route : routes_()) by_kind[route.kind].push_back(route.id);
  }
  std::vector<AtomicCapability> out = capabilities_;
  for (AtomicCapability& cap : out) {
    // Other categories keep whatever routes they were constructed with; for generation the list is
    // replaced, not extended.
    if (cap.category != "generation") continue;
    auto it = by_kind.find(cap.kind);
    cap.related_routes = it == by_kind.end() ? std::vector<std::string>{} : it->second;
  }
  return out;
}

std::optional<AtomicCapability> Registry::Get(std::string_view id) const {
  for (AtomicCapability& cap : List()) {
    // Moving out is fine because the listing is a temporary copy; the registry's own entries stay
    // intact. With duplicate ids the first wins.
    if (cap.id == id) return std::move(cap);
  }
  return std::nullopt;
}

std::vector<AtomicCapability> Registry::Filter(std::string_view category, std::string_view status,
                                               std::string_view kind) const {
  std::vector<AtomicCapability> out;
  // The criteria combine with "and", and the listing order is kept.
  for (AtomicCapability& cap : List()) {
    if (!category.empty() && cap.category != category) continue;
    if (!status.empty() && cap.status != status) continue;
    if (!kind.empty() && cap.kind != kind) continue;
    out.push_back(std::move(cap));
  }
  return out;
}

std::vector<CapabilityRecord> Service::ListCapabilities() const {
  std::vector<CapabilityRecord> out;
  if (!registry_) return out;
  for (AtomicCapability& cap : registry_->List()) {
    bool available = false;
    // Hidden wins over configured routes. The status is otherwise not consulted, only passed on.
    if (cap.status == "hidden") {
      available = false;
    } else if (cap.related_routes.empty()) {
      // With no routes, a generation capability has nothing to run on and is unavailable, while
      // one of another category needs none and is available.
      available = cap.category != "generation";
    } else if (configured_) {
      // One configured route is enough: with routes r1 and r2 and only r2 configured, the second
      // round sets the flag and stops.
      for (const std::string& route : cap.related_routes) {
        if (configured_(route)) {
          available = true;
          break;
        }
      }
    }
    // The moves empty cap, so availability has to be settled before this point.
    out.push_back({.id = std::move(cap.id), .name = std::move(cap.name),
                   .description = std::move(cap.description), .kind = std::move(cap.kind),
                   .category = std::move(cap.category), .icon = std::move(cap.icon),
                   .surface = std::move(cap.surface), .inputs = std::move(cap.inputs),
                   .outputs = std::move(cap.outputs),
                   .related_routes = std::move(cap.related_routes),
                   .status = std::move(cap.status), .available = available});
  }
  return out;
}

}  // namespace pluvo::service::capability
