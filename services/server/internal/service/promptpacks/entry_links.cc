// The links of pack entries: an entry linked to another shows the content of the end of its
// chain of links, with the link kept in its metadata; a loop or a missing target marks the
// reference missing. The rows of every pack are indexed once, so resolving many packs costs
// one pass over the rows.
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::service::promptpacks::internal {
namespace {

using nlohmann::json;
using repository::packs::PackEntryModel;

Entry ResolveLinked(const std::unordered_map<std::string_view, const PackEntryModel*>& index,
                    std::set<std::string>* visited, const PackEntryModel& row) {
  Entry entry = EntryFromModel(row);
  if (!entry.linked) return entry;
  if (!visited->insert(row.id).second) {
    entry.reference_missing = true;  // the links form a loop
    return entry;
  }
  auto found = index.find(entry.reference_entry_id);
  if (found == index.end()) {
    entry.reference_missing = true;
    return entry;
  }
  const Entry reference = ResolveLinked(index, visited, *found->second);
  std::tie(entry.source_package_id, entry.source_release_id) = ContentProvenance(reference);
  if (entry.kind == "prompt") entry.name = reference.name;
  entry.title = reference.title;
  entry.description = reference.description;
  entry.body = reference.body;
  entry.metadata = reference.metadata.is_object() ? reference.metadata : json::object();
  entry.metadata["copied_from"] = entry.reference_entry_id;
  entry.metadata["copied_from_pack"] = reference.pack_id;
  entry.metadata["linked"] = true;
  entry.reference_pack_id = reference.pack_id;
  entry.reference_slug = reference.slug;
  entry.reference_source = reference.source;
  entry.reference_editable = reference.source == kSourceUser && reference.overridden_from.empty();
  entry.reference_missing = reference.reference_missing;
  return entry;
}

}  // namespace

std::vector<Entry> ResolvePackEntryModels(const std::vector<PackEntryModel>& rows,
                                          std::string_view pack_id) {
  return std::move(ResolveEntryModelsOfPacks(rows, {std::string(pack_id)}).front());
}

std::vector<std::vector<Entry>> ResolveEntryModelsOfPacks(const std::vector<PackEntryModel>& rows,
                                                          const std::vector<std::string>& pack_ids,
                                                          std::string_view kind) {
  // One index of all rows and one pass grouping the wanted packs' rows: resolving pack by
  // pack over all rows would cost the number of packs times the number of rows.
  std::unordered_map<std::string_view, const PackEntryModel*> index;
  index.reserve(rows.size());
  for (const PackEntryModel& row : rows) index.emplace(row.id, &row);
  std::unordered_map<std::string_view, std::vector<const PackEntryModel*>> own;
  own.reserve(pack_ids.size());
  for (const std::string& id : pack_ids) own.try_emplace(id);
  for (const PackEntryModel& row : rows) {
    if (!kind.empty() && row.kind != kind) continue;  // a link keeps the kind of its own row
    if (auto it = own.find(row.pack_id); it != own.end()) it->second.push_back(&row);
  }
  std::vector<std::vector<Entry>> out;
  out.reserve(pack_ids.size());
  for (const std::string& id : pack_ids) {
    std::vector<Entry>& entries = out.emplace_back();
    for (const PackEntryModel* row : own.at(id)) {
      std::set<std::string> visited;
      Entry e = ResolveLinked(index, &visited, *row);
      if (!IsHidden(e.metadata)) entries.push_back(std::move(e));
    }
  }
  return out;
}

Entry ResolveLinkedEntryModel(const std::vector<PackEntryModel>& rows, const PackEntryModel& row) {
  std::unordered_map<std::string_view, const PackEntryModel*> index;
  index.reserve(rows.size());
  for (const PackEntryModel& r : rows) index.emplace(r.id, &r);
  std::set<std::string> visited;
  return ResolveLinked(index, &visited, row);
}

}  // namespace pluvo::service::promptpacks::internal
