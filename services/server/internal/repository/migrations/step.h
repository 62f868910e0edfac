// The chain of SQLite schema steps that brings a database written by an earlier release
// to the current version, one version at a time, as the registry (schema_steps.inc) lists
// them.
//
// A step runs on the open transaction it is given and on nothing else: it never begins,
// commits or rolls back, never changes a pragma, and reads or writes no file outside the
// database. It never deletes a user row, changes a row's identity or gives an existing
// row an owner; a value it cannot convert under its own frozen rules fails the whole
// upgrade. Steps are frozen: each carries its own copies of the statements, record shapes
// and rules it was released with, so running it later gives the same result.
//
//   for (const migrations::Step& step : migrations::Steps()) {
//     if (step.from < version) continue;
//     PLUVO_TRY(step.apply(ctx, tx, role));   // then validate the schema of step.to
//   }
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/sqldb/handle.h"

namespace pluvo::repository::migrations {

// A step's operation: (open transaction, database role) → error.
using StepFunc = Error (*)(const Context& ctx, sqldb::Handle& tx, std::string_view role);

struct Step {
  int64_t from = 0;
  int64_t to = 0;
  StepFunc apply = nullptr;
};

// Every registered step in order (the lines of schema_steps.inc): contiguous, each from one
// version to the next.
const std::vector<Step>& Steps();

}  // namespace pluvo::repository::migrations
