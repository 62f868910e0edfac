/*
 * Rewrites a statement in one left-to-right scan, without parsing the SQL. At each step the scan
 * copies a quoted run or comment whole, copies one ordinary character, or replaces a "?" and moves
 * its argument into the flat list. The skip helpers return the index after their run, where the
 * scan goes on. Placeholder numbers and flat arguments grow together, so $n stays paired with the
 * nth value.
 */
#include "packages/sqldb/placeholders.h"

#include "packages/base/format.h"

namespace pluvo::sqldb {

namespace {

// Bytes from 0x80 up count as identifier characters, so a multi-byte UTF-8 letter belongs to a
// name; the cast matters where char is signed. '$' is left out, which lets DollarTag stop at the
// closing dollar.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Copies a quoted run that starts at sql[i] (the opening quote) and ends with close; a
// doubled closing quote stands for itself. With backslash escapes a backslash protects
// the next character. Returns the index after the run (the end when unterminated).
size_t SkipQuoted(std::string_view sql, size_t i, char close, bool backslash_escapes) {
  size_t j = i + 1;
  while (j < sql.size()) {
    char c = sql[j];
    if (backslash_escapes && c == '\\') {
      j += 2;
      continue;
    }
    if (c == close) {
      // A ']' ends its run at once, even when another follows.
      if (j + 1 < sql.size() && sql[j + 1] == close && close != ']') {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return sql.size();
}

size_t SkipBlockComment(std::string_view sql, size_t i, bool nested) {
  int depth = 0;
  size_t j = i;
  while (j < sql.size()) {
    if (sql.compare(j, 2, "/*") == 0 && (nested || depth == 0)) {
      ++depth;
      j += 2;
    } else if (sql.compare(j, 2, "*/") == 0) {
      j += 2;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return sql.size();
}

// A dollar quote "$tag$" starting at sql[i]; returns the tag with its dollars, or empty.
std::string_view DollarTag(std::string_view sql, size_t i) {
  size_t j = i + 1;
  if (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') return {};  // $1 is a parameter
  while (j < sql.size() && IsIdentChar(sql[j])) ++j;
  if (j < sql.size() && sql[j] == '$') return sql.substr(i, j - i + 1);
  return {};
}

}  // namespace

bool NeedsRewrite(const Dialect& dialect, std::span<const Value> args) {
  if (dialect.RewritesPlaceholders()) return true;
  for (const Value& v : args) {
    if (v.type() == Value::Type::kList) return true;
  }
  return false;
}

Error RewritePlaceholders(const Dialect& dialect, std::string_view sql, Args* args,
                          std::string* out) {
  Args flat;
  // Flattens into a separate list because args is still being read. On failure *args keeps its
  // length, but values already consumed have been moved from.
  PLUVO_TRY(RewritePlaceholders(dialect, sql, std::span<Value>(*args), out, &flat));
  *args = std::move(flat);
  return Error();
}

// sql must not view *out, nor args the elements of *flat_out: both are cleared before the scan
// starts.
Error RewritePlaceholders(const Dialect& dialect, std::string_view sql, std::span<Value> args,
                          std::string* out, Args* flat_out) {
  Args& flat = *flat_out;
  flat.clear();
  flat.reserve(args.size());
  out->clear();
  out->reserve(sql.size() + 16);
  size_t used = 0;
  int number = 0;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    size_t end = i + 1;
    if (c == '\'') {
      // Backslashes escape only after a standalone E, as in E'\'?'; in nameE'...' the E merely
      // ends a longer word.
      bool escapes = dialect.DollarQuotedStrings() && i > 0 &&
                     (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                     (i < 2 || !IsIdentChar(sql[i - 2]));
      end = SkipQuoted(sql, i, '\'', escapes);
    } else if (c == '"') {
      end = SkipQuoted(sql, i, '"', false);
    } else if (c == '`' && dialect.BackquoteIdentifiers()) {
      end = SkipQuoted(sql, i, '`', false);
    } else if (c == '[' && dialect.BackquoteIdentifiers()) {
      end = SkipQuoted(sql, i, ']', false);
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      end = sql.find('\n', i);
      end = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      end = SkipBlockComment(sql, i, dialect.NestedBlockComments());
    } else if (c == '$' && dialect.DollarQuotedStrings() && (i == 0 || !IsIdentChar(sql[i - 1]))) {
      // Without a tag, end stays at i + 1 and the '$' is copied like an ordinary character.
      std::string_view tag = DollarTag(sql, i);
      if (!tag.empty()) {
        size_t close = sql.find(tag, i + tag.size());
        end = close == std::string_view::npos ? sql.size() : close + tag.size();
      }
    } else if (c == '?') {
      if (used >= args.size()) {
        ++used;  // counted for the message below
        i = end;
        continue;
      }
      Value& arg = args[used++];
      if (arg.type() == Value::Type::kList) {
        std::vector<Value>& items = arg.mutable_list();
        out->push_back('(');
        // NULL takes no number and adds no argument, so numbering goes on as if the list were
        // absent.
        if (items.empty()) out->append("NULL");
        for (size_t k = 0; k < items.size(); ++k) {
          if (items[k].type() == Value::Type::kList) {
            return Error("sqldb: a list argument cannot hold a list");
          }
          if (k > 0) out->append(", ");
          dialect.AppendPlaceholder(out, ++number);
          flat.push_back(std::move(items[k]));
        }
        out->push_back(')');
      } else {
        dialect.AppendPlaceholder(out, ++number);
        flat.push_back(std::move(arg));
      }
      i = end;
      continue;
    }
    out->append(sql.substr(i, end - i));
    i = end;
  }
  // A list counts once whatever its length: "IN ?" with three items gives used 1 but three flat
  // arguments.
  if (used != args.size()) {
    return Errorf("sqldb: statement has %d placeholders but %d arguments were given", used,
                  args.size());
  }
  return Error();
}

}  // namespace pluvo::sqldb
