/*
 * Parses the text into a time, prints it in UTC and recuts that print to a fixed width.
 */
#include "services/server/internal/domain/catalog_sort_time.h"

#include "packages/base/time_text.h"
#include "services/server/internal/domain/record_time.h"

namespace pluvo::domain {

std::string CatalogSortTime(std::string_view text) {
  Time t = TimeFromString(text);
  if (t.IsZero()) return "";
  // "2006-01-02T15:04:05[.fraction]Z" -> "2006-01-02 15:04:05.fffffffff+00:00"
  std::string wire = FormatRFC3339Nano(t);
  size_t tee = wire.find('T');
  size_t zee = wire.rfind('Z');
  if (tee == std::string::npos || zee == std::string::npos) return "";
  std::string clock = wire.substr(tee + 1, zee - tee - 1);
  size_t dot = clock.find('.');
  std::string fraction = dot == std::string::npos ? "" : clock.substr(dot + 1);
  if (dot != std::string::npos) clock.resize(dot);
  // Pads on the right: "5" becomes "500000000" and a missing fraction nine zeros, so the texts
  // line up digit by digit when compared.
  fraction.resize(9, '0');
  return wire.substr(0, tee) + " " + clock + "." + fraction + "+00:00";
}

}  // namespace pluvo::domain
