#include "services/server/internal/repository/migrations/step_definitions.h"

#include <map>
#include <string>

#include "services/server/internal/repository/migrations/definitions.h"

namespace pluvo::repository::migrations {

namespace {

using Files = std::vector<std::string_view>;

Files Join(std::initializer_list<Files> parts) {
  Files out;
  for (const Files& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Document {
  std::string_view name;
  Files files;
};

// Built on first use, so that no other static initialiser can see it half made.
const std::vector<Document>& Documents() {
  static const std::vector<Document> documents = [] {
    // What every step shares: its contract and line in the registry, the role gate, and
    // the declarations of the expected-schema transforms with their constants.
    const Files shared = {"step.h",  "steps.h",  "registry.cc",      "../schema_steps.inc",
                          "roles.h", "roles.cc", "expected_schema.h"};
    const Files step_sql = {"step_sql.h", "step_sql.cc"};
    const Files schema_text = {"schema_text.h", "schema_text.cc"};
    const Files json_text = {"json_text.h", "json_text.cc"};
    const Files frozen_files = {"frozen_files.h", "frozen_files.cc"};

    // The source file of each group of steps with the helpers it includes, then the shared
    // files.
    const Files agent = Join({{"agent_steps.cc"}, step_sql, shared});
    const Files workflow =
        Join({{"workflow_steps.cc", "workflow_graph_v5.h", "workflow_graph_v5.cc"},
              json_text,
              schema_text,
              frozen_files,
              shared});
    const Files frozen_objects = Join({{"frozen_object_steps.cc"}, frozen_files, step_sql, shared});
    const Files execution_queue =
        Join({{"execution_queue_steps.cc", "queue_header.h", "queue_header.cc"},
              json_text,
              frozen_files,
              shared});
    const Files project_storage = Join({{"project_storage_step.cc"}, schema_text, shared});
    const Files document = Join({{"document_steps.cc"}, step_sql, shared});
    const Files library = Join({{"library_steps.cc"}, frozen_files, step_sql, shared});
    const Files project_category =
        Join({{"project_category_step.cc"}, json_text, step_sql, shared});
    const Files account = Join({{"account_steps.cc"}, schema_text, shared});
    const Files stream_pieces = Join({{"stream_piece_step.cc"}, shared});
    const Files document_listing = Join({{"document_listing_step.cc"}, shared});
    const Files document_section_status = Join({{"document_section_status_step.cc"}, shared});
    const Files library_metadata_queue =
        Join({{"library_metadata_queue_step.cc"}, schema_text, shared});
    const Files document_section_version_index =
        Join({{"document_section_version_index_step.cc"}, shared});
    // The recognition, the computed sets (built with the account transforms) and the
    // document rebuild run in place of the registered step.
    const Files legacy_web =
        Join({{"legacy_web.h", "legacy_web.cc", "document_steps.cc", "account_steps.cc"},
              step_sql,
              schema_text,
              shared});
    // The normalisers' size bounds are the canvas limits of the domain.
    const Files canvas =
        Join({{"canvas_v7_v8.h", "canvas_v7_v8.cc", "../../domain/canvas_limits.h"}, json_text});

    return std::vector<Document>{
        {"migrations_v3_v4", agent},
        {"migrations_v4_v5", workflow},
        {"migrations_v5_v6", workflow},
        {"migrations_v6_v7", workflow},
        {"migrations_v7_v8", workflow},
        {"migrations_v8_v9", workflow},
        {"migrations_v9_v10", frozen_objects},
        {"migrations_v10_v11", execution_queue},
        {"migrations_v11_v12", execution_queue},
        {"migrations_v12_v13", frozen_objects},
        {"migrations_v13_v14", agent},
        {"migrations_v14_v15", project_storage},
        {"migrations_v15_v16", document},
        {"migrations_v16_v17", document},
        {"migrations_v17_v18", library},
        {"migrations_v18_v19", library},
        {"migrations_v19_v20", project_category},
        {"migrations_v20_v21", document},
        {"migrations_v21_v22", account},
        {"migrations_v22_v23", account},
        {"migrations_v23_v24", account},
        {"migrations_v24_v25", account},
        {"migrations_v25_v26", stream_pieces},
        {"migrations_v26_v27", document_listing},
        {"migrations_v27_v28", document_section_status},
        {"migrations_v28_v29", library_metadata_queue},
        {"migrations_v29_v30", document_section_version_index},
        {"migrations_legacy_web", legacy_web},
        {"workflow/canvas_media_v7", canvas},
        {"workflow/canvas_outputs_v8", canvas},
    };
  }();
  return documents;
}

// The concatenated bytes of every document whose files are all embedded; a document with a
// file missing from the build is left out, so that it does not resolve.
const std::map<std::string, std::string, std::less<>>& Assembled() {
  static const std::map<std::string, std::string, std::less<>> documents = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const Document& doc : Documents()) {
      std::string bytes;
      bool complete = true;
      for (std::string_view file : doc.files) {
        std::optional<std::string_view> data = definitions::File(file);
        if (!data) {
          complete = false;
          break;
        }
        bytes.append(*data);
      }
      if (complete) out.emplace(std::string(doc.name), std::move(bytes));
    }
    return out;
  }();
  return documents;
}

}  // namespace

std::optional<std::string_view> StepDefinition(std::string_view name) {
  const auto& documents = Assembled();
  auto it = documents.find(name);
  if (it == documents.end()) return std::nullopt;
  return std::string_view(it->second);
}

const std::vector<std::string_view>& StepDefinitionNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Document& doc : Documents()) out.push_back(doc.name);
    return out;
  }();
  return names;
}

}  // namespace pluvo::repository::migrations
