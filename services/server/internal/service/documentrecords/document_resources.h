// The creative resources of a project as clients and agents see them: one record per
// level-two heading of its character, scene, prop and storyboard documents, the paged
// resources with permanent ids that agents mention, and the media tied to one document.
//
//   documentrecords::WorkspaceDocumentResourcesResponse listed =
//       docs->ListWorkspaceDocumentResources(ctx, project_id).value();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"

namespace pluvo::service::documentrecords {

// Carries the full section text as well as its summary, so a client can show a resource without
// loading the document. Keys without kOmitEmpty are written even when empty or 0.
struct WorkspaceDocumentResourceRecord {
  // Category c, document d1 and section s2 give "c:d1:s2". The id is made of its parts, so it
  // changes when one of them does.
  std::string id;  // category ":" document id ":" section id
  std::string type;
  std::string title;
  std::string summary;
  std::string prompt;
  std::string document_id;
  std::string document_title;
  std::string section_id;
  std::string block_id;
  // Starts at 2 because there is one record for each level-two heading.
  int64_t heading_level = 2;
  int64_t heading_occurrence = 0;
  std::string markdown;
  std::string plain_text;
  // False unless the code that fills the record sets it, and written either way, so clients see an
  // explicit answer.
  bool can_generate = false;
  std::string source_category;
  int64_t generated_image_count = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &WorkspaceDocumentResourceRecord::id),
      json::Field("type", &WorkspaceDocumentResourceRecord::type),
      json::Field("title", &WorkspaceDocumentResourceRecord::title),
      json::Field("summary", &WorkspaceDocumentResourceRecord::summary, json::kOmitEmpty),
      json::Field("prompt", &WorkspaceDocumentResourceRecord::prompt, json::kOmitEmpty),
      json::Field("documentId", &WorkspaceDocumentResourceRecord::document_id),
      json::Field("documentTitle", &WorkspaceDocumentResourceRecord::document_title),
      json::Field("sectionId", &WorkspaceDocumentResourceRecord::section_id),
      json::Field("blockId", &WorkspaceDocumentResourceRecord::block_id),
      json::Field("headingLevel", &WorkspaceDocumentResourceRecord::heading_level),
      json::Field("headingOccurrence", &WorkspaceDocumentResourceRecord::heading_occurrence),
      json::Field("markdown", &WorkspaceDocumentResourceRecord::markdown),
      json::Field("plainText", &WorkspaceDocumentResourceRecord::plain_text, json::kOmitEmpty),
      json::Field("canGenerate", &WorkspaceDocumentResourceRecord::can_generate),
      json::Field("sourceCategory", &WorkspaceDocumentResourceRecord::source_category),
      json::Field("generatedImageCount", &WorkspaceDocumentResourceRecord::generated_image_count));
};

// An empty project id drops the projectId key, while resources is written even without entries.
struct WorkspaceDocumentResourcesResponse {
  std::string project_id;
  std::vector<WorkspaceDocumentResourceRecord> resources;  // [] when none
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("projectId", &WorkspaceDocumentResourcesResponse::project_id, json::kOmitEmpty),
      json::Field("resources", &WorkspaceDocumentResourcesResponse::resources));
};

// A resource with a permanent section id and the link agents paste to mention it.
struct ProjectResource {
  // There is no joined id here as in WorkspaceDocumentResourceRecord; document_id and section_id
  // together tell which section is meant.
  std::string type;
  std::string title;
  std::string summary;
  std::string document_id;
  std::string document_title;
  // The version of the document this resource belongs to, carried on each entry because one page
  // can mix documents.
  int64_t document_version = 0;
  std::string section_id;
  int64_t heading_level = 2;
  std::string mention;
  // No entry has kOmitEmpty, so an empty summary is written as "" here, whereas
  // WorkspaceDocumentResourceRecord leaves the key out.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &ProjectResource::type), json::Field("title", &ProjectResource::title),
      json::Field("summary", &ProjectResource::summary),
      json::Field("documentId", &ProjectResource::document_id),
      json::Field("documentTitle", &ProjectResource::document_title),
      json::Field("documentVersion", &ProjectResource::document_version),
      json::Field("sectionId", &ProjectResource::section_id),
      json::Field("headingLevel", &ProjectResource::heading_level),
      json::Field("mention", &ProjectResource::mention));
};

// One page of resources with its paging state.
struct ProjectResourcesOutput {
  std::vector<ProjectResource> resources;
  int64_t total = 0;
  // Optional rather than a number with a special value: without a next offset the key is missing,
  // and 0 keeps its meaning as an offset.
  std::optional<int64_t> next_offset;
  // Starts false, so an output that is only partly filled does not claim to be complete.
  bool complete = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("resources", &ProjectResourcesOutput::resources),
      json::Field("total", &ProjectResourcesOutput::total),
      json::Field("nextOffset", &ProjectResourcesOutput::next_offset, json::kOmitEmpty),
      json::Field("complete", &ProjectResourcesOutput::complete));
};

// One reason why an asset belongs to a document. The service always writes the type
// (kTypeFlags 0); the document tool's answer leaves an empty one out (json::kOmitEmpty).
template <unsigned kTypeFlags>
struct BasicDocumentAssetRelation {
  std::string type;  // embedded, generation_input, generation_output, candidate, selected
  std::string section_id;
  std::string section_title;
  std::string block_id;
  std::string task_id;
  bool historical = false;
  bool target_missing = false;
  bool unassigned = false;
  using R = BasicDocumentAssetRelation;
  // kTypeFlags reaches the type entry alone. With 0 an empty type is written as "type":""; with
  // json::kOmitEmpty the key goes. The other entries are fixed: an embedded relation in section s1
  // with its flags false and the rest empty gives {"type":"embedded","sectionId":"s1"}.
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("type", &R::type, kTypeFlags),
                      json::Field("sectionId", &R::section_id, json::kOmitEmpty),
                      json::Field("sectionTitle", &R::section_title, json::kOmitEmpty),
                      json::Field("blockId", &R::block_id, json::kOmitEmpty),
                      json::Field("taskId", &R::task_id, json::kOmitEmpty),
                      json::Field("historical", &R::historical, json::kOmitEmpty),
                      json::Field("targetMissing", &R::target_missing, json::kOmitEmpty),
                      json::Field("unassigned", &R::unassigned, json::kOmitEmpty));
};

// Takes the flags only to hand them to its relations; its own keys do not depend on them.
template <unsigned kTypeFlags>
struct BasicDocumentAsset {
  std::string asset_id;
  std::string filename;
  std::string kind;
  std::string status;
  std::string url;
  // One asset can belong to a document for several reasons, so these are gathered here instead of
  // repeating the asset.
  std::vector<BasicDocumentAssetRelation<kTypeFlags>> relations;  // [] when none
  using R = BasicDocumentAsset;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("assetId", &R::asset_id), json::Field("filename", &R::filename, json::kOmitEmpty),
      json::Field("kind", &R::kind, json::kOmitEmpty), json::Field("status", &R::status),
      json::Field("url", &R::url, json::kOmitEmpty), json::Field("relations", &R::relations));
};

// The outermost of three nested templates: the flags chosen here pass through the asset to the
// type key of each relation. Outputs with different flags are unrelated types, so one cannot be
// assigned to the other without copying the members across.
template <unsigned kTypeFlags>
struct BasicDocumentAssetsOutput {
  std::string document_id;
  int64_t document_version = 0;
  std::vector<BasicDocumentAsset<kTypeFlags>> assets;  // [] when none
  int64_t total = 0;
  // Follows the same paging form as ProjectResourcesOutput, with the key left out when there is no
  // next offset.
  std::optional<int64_t> next_offset;
  bool complete = false;
  using R = BasicDocumentAssetsOutput;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &R::document_id),
      json::Field("documentVersion", &R::document_version), json::Field("assets", &R::assets),
      json::Field("total", &R::total), json::Field("nextOffset", &R::next_offset, json::kOmitEmpty),
      json::Field("complete", &R::complete));
};

using DocumentAssetRelation = BasicDocumentAssetRelation<0>;
using DocumentAsset = BasicDocumentAsset<0>;
using DocumentAssetsOutput = BasicDocumentAssetsOutput<0>;

}  // namespace pluvo::service::documentrecords
