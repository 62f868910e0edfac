// The sortable form of a record's createdAt / updatedAt text, kept beside the record in
// the library tables so that listings order by time with a plain text comparison.
//
//   row.created_at_sort = domain::CatalogSortTime(record.created_at);
//   // "2024-05-01T16:00:00.5+08:00" -> "2024-05-01 08:00:00.500000000+00:00"
#pragma once

#include <string>
#include <string_view>

namespace pluvo::domain {

// The time of the text (record time rules: any offset, blanks around it ignored) in UTC as
// date, a blank, time, a point, exactly nine fraction digits and "+00:00"; the empty text
// when the time is unreadable or empty.
[[nodiscard]] std::string CatalogSortTime(std::string_view text);

}  // namespace pluvo::domain
