/*
 * Finds the place in a CREATE text where SQLite would put a new column, and offers small lookups
 * and edits over lists of such texts. AddColumnText walks the text once, tracking the open quote
 * and the parenthesis depth, and asks StartsTableConstraint at each comma between columns. The
 * edits leave the list itself alone: objects keep their place and number, and only a text is
 * replaced.
 */
#include "services/server/internal/repository/migrations/schema_text.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"

namespace pluvo::repository::migrations {

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a table constraint starts at text[at] (after blanks).
bool StartsTableConstraint(std::string_view text, size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  // Reads a whole word, so a column called check_sum is not taken for CHECK. A quoted name gives
  // an empty word and counts as a column.
  size_t end = at;
  while (end < text.size() && IsWordChar(text[end])) ++end;
  std::string word = strings::ToUpperASCII(text.substr(at, end - at));
  return word == "CONSTRAINT" || word == "PRIMARY" || word == "UNIQUE" || word == "CHECK" ||
         word == "FOREIGN";
}

}  // namespace

Result<std::string> AddColumnText(std::string_view sql, std::string_view definition) {
  if (!strings::HasPrefix(sql, "CREATE TABLE ")) {
    return Errorf("not a CREATE TABLE text: %s", sql);
  }
  int depth = 0;
  char quote = 0;  // the closing character of the quoted text being read
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote != 0) {
      if (c == quote) {
        // A doubled quote stands for itself inside the quoted text.
        if (quote != ']' && i + 1 < sql.size() && sql[i + 1] == quote) {
          ++i;
        } else {
          quote = 0;
        }
      }
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
      case '`':
        quote = c;
        break;
      case '[':
        quote = ']';
        break;
      case '(':
        ++depth;
        break;
      case ')':
        // Depth 0 means the column list has closed with no constraint found; whatever follows it,
        // such as WITHOUT ROWID, stays behind the new column.
        if (--depth == 0) {
          return std::string(sql.substr(0, i)) + ", " + std::string(definition) +
                 std::string(sql.substr(i));
        }
        break;
      case ',':
        if (depth == 1 && StartsTableConstraint(sql, i + 1)) {
          return std::string(sql.substr(0, i)) + ", " + std::string(definition) +
                 std::string(sql.substr(i));
        }
        break;
      default:
        break;
    }
  }
  return Errorf("frozen table text has no column list: %s", sql);
}

std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  // An empty from would be found at 0 and put to in front of the text; here it counts as absent.
  size_t at = from.empty() ? std::string_view::npos : text.find(from);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out += to;
  out += text.substr(at + from.size());
  return out;
}

// Points into the vector, so it is good only until the list grows.
SchemaObject* FindObject(std::vector<SchemaObject>& objects, std::string_view name) {
  for (SchemaObject& o : objects) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const SchemaObject* FindObject(const std::vector<SchemaObject>& objects, std::string_view name) {
  for (const SchemaObject& o : objects) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

Error EditObject(std::vector<SchemaObject>& objects, std::string_view name,
                 const std::function<Result<std::string>(std::string_view sql)>& edit) {
  SchemaObject* object = FindObject(objects, name);
  if (object == nullptr) return Errorf("missing frozen table %s", name);
  // The text is stored only after edit has succeeded, so a failure leaves the object as it was.
  PLUVO_ASSIGN_OR_RETURN(std::string sql, edit(object->sql));
  object->sql = std::move(sql);
  return Error();
}

}  // namespace pluvo::repository::migrations
