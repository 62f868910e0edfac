// The PostgreSQL back end of the data layer, over libpq. A connection is described by
// libpq keywords and values (ParsePostgresConnString reads them from a URL or a
// key=value string); what they leave out, libpq takes from the standard PG* environment
// variables. Every call honours the caller's Context: connecting polls and gives up when
// the context ends or the "connect_timeout" passes, and a running statement is cancelled
// on the server when the context ends.
//
//   PLUVO_ASSIGN_OR_RETURN(sqldb::PostgresConnParams params,
//                          sqldb::ParsePostgresConnString("postgres://app@db.internal/pluvo"));
//   params.Set("connect_timeout", "5");
//   PLUVO_ASSIGN_OR_RETURN(auto driver, sqldb::NewPostgresDriver(std::move(params)));
//   std::shared_ptr<sqldb::DB> db = sqldb::DB::Open(std::move(driver), {.max_open = 16});
//
// Parameters are sent as text (bytes as binary) with types left to the server; a text
// holding a NUL byte is refused, since PostgreSQL text cannot hold one. Result columns
// come back as integers, reals, booleans and bytes where the column type says so and as
// the server's text otherwise (times in ISO form, in the session's time zone).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/result.h"
#include "packages/sqldb/driver.h"

namespace pluvo::sqldb {

// libpq connection keywords with their values, in the order given.
struct PostgresConnParams {
  std::vector<std::pair<std::string, std::string>> values;

  std::optional<std::string> Get(std::string_view keyword) const;
  // Replaces the keyword's value, or appends it.
  void Set(std::string_view keyword, std::string value);
};

// The keywords a connection string sets, read with libpq's own rules (a "postgres://" or
// "postgresql://" URL, or key=value pairs). The error never quotes the string, which may
// hold a password.
Result<PostgresConnParams> ParsePostgresConnString(std::string_view conn);

// The driver always talks UTF-8 and has the server print dates in ISO form and bytes in
// hex, whatever the parameters say: results are decoded on that assumption.
Result<std::unique_ptr<Driver>> NewPostgresDriver(PostgresConnParams params);

}  // namespace pluvo::sqldb
