// The frozen data files of the steps, compiled into the executable: the schemas that
// databases of earlier versions were created with ("testdata/schema-v8/workspace.json"),
// the objects some steps create ("testdata/schema-v10-feishu.json") and the queue rules
// of the step to 12. They never change once released.
//
//   PLUVO_ASSIGN_OR_RETURN(auto objects, migrations::FrozenObjects("testdata/library-v19.json"));
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository::migrations {

// The bytes of an embedded data file, or nothing.
std::optional<std::string_view> FrozenFile(std::string_view name);

// The schema objects of an embedded file, in file order.
[[nodiscard]] Result<std::vector<SchemaObject>> FrozenObjects(std::string_view name);

// The 14 Feishu objects the step to 10 creates.
[[nodiscard]] Result<std::vector<SchemaObject>> FeishuSchemaV10();
// The 3 generation cost objects the step to 13 creates.
[[nodiscard]] Result<std::vector<SchemaObject>> GenerationCostSchemaV13();
// The 24 library objects the step to 19 creates.
[[nodiscard]] Result<std::vector<SchemaObject>> LibrarySchema19();

}  // namespace pluvo::repository::migrations
