// The stored project both document benchmarks measure: a WAL SQLite file of the workspace
// schema holding one database project, and documents of marked Markdown written through the
// content repository with their section rows, the way the server writes them.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/db.h"
#include "services/server/internal/repository/documents/content_repository.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/repository/schema_create.h"
#include "services/server/internal/repository/sqlite_open.h"
#include "services/server/internal/service/documents/document_snapshot.h"
#include "services/server/internal/service/documents/sections/section_markers.h"
#include "services/server/internal/service/documents/sections/section_observation.h"

namespace pluvo::bench {

// Serves as the project's id and its relative_dir, and as project_id in each stored document row,
// so all of them have to use this one constant.
inline constexpr const char* kProject = "bench-project";
// Divides the requested size into section lengths; it is an upper bound on the numbered sections
// DocumentText writes, not an exact count.
inline constexpr int kSectionsPerDocument = 12;

// Takes the name from glibc's program_invocation_short_name, so each bench that includes this
// header reports under its own name.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// An Error tests true when it holds a failure; an empty one passes through without output.
inline void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

// Picks a stored value without interpolating: with 10 values, p = 0.5 gives index 5, the sixth
// smallest. For p = 1 the product is 10, one past the end, and min brings it back to 9. The vector
// must not be empty, since size() - 1 is unsigned and would wrap.
inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Differs from the Flag of bench_args.h in the same namespace by its int fallback, and the type of
// that argument selects the overload when both headers are included.
inline int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

// Markdown of about `bytes` bytes: a title (marked when asked), then marked level-two
// sections of prose (with characters the snapshot writer escapes and multi-byte text) and a
// code fence, then `tail`.
inline std::string DocumentText(int doc, size_t bytes, bool mark_title,
                                std::string_view tail = "") {
  const std::string paragraph =
      "The harbour lights <flicker> & fade while 雨 falls on the quay; the keeper counts "
      "boats, notes the tide, and writes a line in the log before the next bell rings.\n\n";
  std::string text;
  if (mark_title) {
    char title_id[32];
    // The second half, ffffffff, keeps the title's id apart from the section ids, which count up
    // from 0 in the same place. Document 1 gets section_00000001ffffffff.
    std::snprintf(title_id, sizeof title_id, "section_%08xffffffff", doc);
    text = service::documents::sections::FormatSectionMarker(title_id) + "\n";
  }
  text += "# Document " + std::to_string(doc) + "\n\nOpening notes.\n\n";
  // Integer division: 12,000 bytes make 1,000 per section.
  const size_t per_section = bytes / kSectionsPerDocument;
  int section = 0;
  // Each pass adds at least a marker, a heading and a fence, so the loop ends even when
  // per_section is 0. If the opening text already reaches `bytes`, no section is written.
  while (text.size() < bytes) {
    char id[32];
    // Both numbers are eight hex digits, so ids stay distinct across documents and sections:
    // document 3, section 10 gives section_000000030000000a.
    std::snprintf(id, sizeof id, "section_%08x%08x", doc, section);
    text += service::documents::sections::FormatSectionMarker(id) + "\n## Part " +
            std::to_string(section) + "\n\n";
    // Measured after the heading, so per_section covers prose alone and the extra text leads to at
    // most twelve sections. The cap at `bytes` shortens the last one. Whole paragraphs are
    // appended, so a section can run past its end by less than one paragraph.
    const size_t end = std::min(bytes, text.size() + per_section);
    while (text.size() < end) text += paragraph;
    text += "```\ncode sample " + std::to_string(section) + "\n```\n\n";
    ++section;
  }
  // Added after the size loop, so the tail comes on top of `bytes` and is always the very end of
  // the document.
  text += tail;
  return text;
}

// Stores document "doc-<doc>" at version 1 and sort order `doc`, with its section rows.
inline void StoreDocument(const Context& ctx,
                          const repository::documents::DocumentContentRepository& repo, int doc,
                          std::string content, std::string category = "") {
  namespace records = service::documentrecords;
  // Fixed times, 60 seconds apart, so that repeated runs store the same values.
  const Time created = Time::FromUnix(1714550400);
  const Time updated = Time::FromUnix(1714550460);
  records::WorkspaceDocument d;
  d.id = "doc-" + std::to_string(doc);
  d.title = "Document " + std::to_string(doc);
  d.category = std::move(category);
  d.version = 1;
  d.sort_order = doc;
  // The parameter is moved from here, so the hash and the section rows below have to read
  // d.content.
  d.content = std::move(content);
  d.updated_at = FormatRFC3339Nano(updated);
  // Encoded only once every field above is set, because the snapshot is made from d as it stands.
  auto snapshot = service::documents::EncodeDatabaseDocument(d);
  if (!snapshot.ok()) Die("encode: " + snapshot.error().Message());
  repository::documents::DocumentContentModel row{.project_id = kProject,
                                                  .document_id = d.id,
                                                  .version = 1,
                                                  .sort_order = doc,
                                                  .snapshot_json = *snapshot,
                                                  .created_at = created,
                                                  .updated_at = updated};
  // The hash is taken over the Markdown, not over the snapshot JSON. The section rows get
  // d.updated_at, the text form of the time stored in the row, so both carry the same moment.
  Check(repo.Create(ctx, row, service::documents::DocumentContentHash(d.content),
                    service::documents::sections::ObserveWorkspace(kProject, {d}, d.updated_at)),
        "store document");
}

// The workspace database under `dir` with the one database project and no documents yet.
inline std::shared_ptr<sqldb::DB> OpenProjectDatabase(const Context& ctx, const std::string& dir) {
  auto db = repository::OpenSQLite(ctx, dir + "/app.db");
  if (!db.ok()) Die(db.error().Message());
  Check(repository::EnsureWorkspaceSchema(ctx, **db), "schema");
  const Time now = Time::FromUnix(1714550400);
  // The name is the literal 'P', which leaves six placeholders for the six values after the
  // statement. kProject is passed twice, first for id and then for relative_dir.
  Check((*db)
            ->Exec(ctx,
                   "INSERT INTO projects (id, name, relative_dir, project_dir, storage_mode, "
                   "created_at, updated_at) VALUES (?, 'P', ?, ?, ?, ?, ?)",
                   kProject, kProject, dir + "/workspace/projects/" + kProject,
                   repository::projects::kStorageModeDocumentDB, now, now)
            .error(),
        "project");
  return *db;
}

}  // namespace pluvo::bench
