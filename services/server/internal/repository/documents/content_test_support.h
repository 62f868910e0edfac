// A workspace database for one document repository test, on a real SQLite file and on the
// PostgreSQL test server (skipped without one), with stored snapshots built from blocks
// and helpers that seed the rows of other subsystems the content store checks against.
//
//   class ContentTest : public documents::testing::ContentDatabaseTest {};
//   Create(Row("p1", "d1", 1, {Raw("intro"), Section("section_a", "## A")}), {Observed(...)});
//   AddCandidate("p1", "d1", "section_a", "a1");
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/documents/section_repository.h"
#include "services/server/internal/repository/generationstore/generation_test_support.h"

namespace pluvo::repository::documents::testing {

using generationstore::testing::At;

// Whether id is empty decides the kind: Snapshot writes a block with an id as type "section" and
// one without as "raw".
struct Block {
  std::string id;  // empty for the text before the first marker
  std::string text;
};

// Leaves the id empty, which is what makes Snapshot treat the block as raw text.
inline Block Raw(std::string text) { return {"", std::move(text)}; }
// A section with an empty id would come out of Snapshot as a raw block, so tests have to pass a
// real one.
inline Block Section(std::string id, std::string text) { return {std::move(id), std::move(text)}; }

// The stored snapshot of a document with these blocks and asset ids, in the stored format.
inline std::string Snapshot(const std::string& document_id, int64_t version,
                            const std::vector<Block>& blocks,
                            const std::vector<std::string>& asset_ids = {}) {
  std::string body;
  // The separator depends on the text gathered so far, so no comma leads or trails: Raw and
  // Section blocks give {raw},{section}, and an empty list gives "body":[].
  for (const Block& b : blocks) {
    if (!body.empty()) body += ",";
    body += "{";
    // A raw block has no "id" key at all, rather than an empty one. Ids and texts go through
    // json::Marshal, so quotes and line breaks in a test's markdown stay valid JSON.
    if (!b.id.empty()) body += "\"id\":" + json::Marshal(b.id) + ",";
    body += std::string("\"type\":\"") + (b.id.empty() ? "raw" : "section") +
            "\",\"format\":\"markdown\",\"text\":" + json::Marshal(b.text) + "}";
  }
  return "{\"format\":\"quorvel-document\",\"schemaVersion\":2,\"document\":{\"assetIds\":" +
         json::Marshal(asset_ids) + ",\"id\":" + json::Marshal(document_id) +
         ",\"version\":" + std::to_string(version) +
         ",\"title\":\"T\",\"category\":\"\",\"tags\":[],\"body\":[" + body + "]}}";
}

// The version goes into both the column and the snapshot's document.version, which have to agree.
// It also sets the update time: version 3 is created at At(0) and updated at At(3), so later
// versions carry later times.
inline DocumentContentModel Row(const std::string& project, const std::string& document,
                                int64_t version, const std::vector<Block>& blocks,
                                const std::vector<std::string>& asset_ids = {}) {
  return {.project_id = project,
          .document_id = document,
          .version = version,
          .sort_order = 0,
          .snapshot_json = Snapshot(document, version, blocks, asset_ids),
          .created_at = At(0),
          .updated_at = At(static_cast<int>(version))};
}

// An observed heading section of the document.
inline DocumentSectionModel Observed(const std::string& project, const std::string& document,
                                     const std::string& section, int line = 1,
                                     const std::string& status = "active", int seen = 0) {
  DocumentSectionModel row;
  // Fields not set here keep the model's defaults, such as section_type "unknown" and
  // metadata_json "{}".
  row.project_id = project;
  row.section_id = section;
  row.document_id = document;
  row.title = "Title " + section;
  row.observed_title = row.title;
  row.status = status;
  // A detached section has no heading and so gets level 0; every other status, "missing" included,
  // gets level 2.
  row.heading_level = status == "detached" ? 0 : 2;
  row.line_start = line;
  row.line_end = line;
  // Built from the section id alone, so the same section hashes alike at any line or status. A
  // test that needs changed content must set content_hash itself.
  row.content_hash = "hash-" + section;
  // The three times are equal, so observing a section again with a larger seen moves them together
  // while its content fields stay the same.
  row.created_at = At(seen);
  row.updated_at = At(seen);
  row.last_seen_at = At(seen);
  return row;
}

// Fixture that adds the content and section repositories, both on the base fixture's db_, to the
// generation test database. Its helpers insert rows directly with SQL, so a test can set up states
// without going through the subsystems that own those tables.
class ContentDatabaseTest : public generationstore::testing::GenerationDatabaseTest {
 protected:
  void SetUp() override {
    GenerationDatabaseTest::SetUp();
    // The base SetUp may skip the test or fail, and a return there doesn't stop this function;
    // without the check the repositories would be built on a database that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    contents_ = std::make_unique<DocumentContentRepository>(db_);
    sections_ = std::make_unique<DocumentSectionRepository>(db_);
  }
  void TearDown() override {
    // Both repositories were built from db_, so they go before the base class tears the database
    // down.
    contents_.reset();
    sections_.reset();
    GenerationDatabaseTest::TearDown();
  }

  // A ready library asset of the project, linked to it.
  void AddLinkedAsset(const std::string& project, const std::string& asset) {
    // The two helpers take their arguments in opposite order: asset first here, project first in
    // Link.
    AddAsset(asset, project);
    Link(project, asset);
  }
  void AddCandidate(const std::string& project, const std::string& document,
                    const std::string& section, const std::string& asset) {
    // The scope id joins section and asset, "section_a-a1" for example, so one asset can be a
    // candidate of several sections under different scopes.
    Exec(
        "INSERT INTO generation_list_assets (project_id, scope_id, kind, asset_id, document_id, "
        "section_id, created_at) VALUES (?, ?, 'image', ?, ?, ?, ?)",
        project, section + "-" + asset, asset, document, section, At(0));
  }
  void AddSelection(const std::string& id, const std::string& project, const std::string& document,
                    const std::string& section, const std::string& asset, bool deleted = false,
                    std::optional<std::string> task = std::nullopt) {
    // Stays NULL for a live selection; a deleted one gets At(5), later than its creation at At(0).
    std::optional<Time> deleted_at;
    if (deleted) deleted_at = At(5);
    // The section is stored as resource_id, with the fixed resource type 'character'; this table's
    // insert names no section column.
    Exec(
        "INSERT INTO project_selected_assets (id, project_id, resource_type, resource_id, "
        "asset_id, source_task_id, source_slot_index, source_document_id, deleted_at, "
        "created_at, updated_at) VALUES (?, ?, 'character', ?, ?, ?, 0, ?, ?, ?, ?)",
        id, project, section, asset, task, document, deleted_at, At(0), At(0));
  }
  void AddTask(const std::string& id, const std::string& project, const std::string& document,
               const std::optional<std::string>& section, const std::string& status) {
    // A section of nullopt is stored as NULL, giving a task that belongs to the document but to no
    // section.
    Exec(
        "INSERT INTO generation_tasks (id, project_id, document_id, section_id, kind, route_id, "
        "family_id, version_id, provider, model, prompt, params_json, status, message, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, 'image', 'r', 'f', 'v1', 'p', 'm', 'x', "
        "'{}', ?, '', ?, ?)",
        id, project, document, section, status, At(0), At(0));
  }

  void CreateOK(const DocumentContentModel& row,
                const std::vector<DocumentSectionModel>& sections) {
    // The hash follows the version, "hash-v2" for version 2, so a test can work out the value it
    // needs later.
    PLUVO_ASSERT_OK(contents_->Create(ctx_, row, "hash-v" + std::to_string(row.version), sections));
  }

  std::vector<DocumentSectionModel> Sections(const std::string& project,
                                             const std::string& document) {
    auto rows = sections_->ListProjectSectionsByDocument(ctx_, project, document);
    PLUVO_EXPECT_OK(rows);
    // A failed read is reported by the line above and then yields an empty list, so the caller
    // never dereferences a failed result.
    return rows.ok() ? *rows : std::vector<DocumentSectionModel>{};
  }

  std::unique_ptr<DocumentContentRepository> contents_;
  std::unique_ptr<DocumentSectionRepository> sections_;
};

}  // namespace pluvo::repository::documents::testing
