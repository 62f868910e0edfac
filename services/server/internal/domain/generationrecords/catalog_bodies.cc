/*
 * Turns the three parts of a queue group's key into one text id.
 */
#include "services/server/internal/domain/generationrecords/catalog_bodies.h"

#include "packages/base/json.h"

namespace pluvo::domain::generationrecords {

// Fixed positions keep keys distinct: ("p", "", "r") gives ["p","","r"], not ["p","r",""].
std::string QueueGroupID(std::string_view plugin_id, std::string_view target_id,
                         std::string_view route_id) {
  return json::Marshal(std::vector<std::string>{std::string(plugin_id), std::string(target_id),
                                                std::string(route_id)});
}

}  // namespace pluvo::domain::generationrecords
