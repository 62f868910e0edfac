// The data layer's tests name the shared temporary directory of a test by this name.
//
//   sqldb::testing::TempDir dir;   // #include "packages/sqldb/testing/temp_dir.h"
//   std::string db_path = dir.Join("app.db");
#pragma once

#include "packages/base/testing/temp_dir.h"

namespace pluvo::sqldb::testing {

using TempDir = ::pluvo::testsupport::TempDir;

}  // namespace pluvo::sqldb::testing
