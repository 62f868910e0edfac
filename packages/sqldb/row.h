// Row: one result row while a query runs, and the scanning of rows into values and
// structs. A struct takes part by listing its columns once:
//
//   struct ProjectRow {
//     std::string id;
//     std::optional<pluvo::Time> archived_at;
//     static auto SqlColumns() {
//       return std::make_tuple(sqldb::Col("id", &ProjectRow::id),
//                              sqldb::Col("archived_at", &ProjectRow::archived_at));
//     }
//   };
//   PLUVO_ASSIGN_OR_RETURN(auto rows, db.Select<ProjectRow>(ctx, "SELECT id, archived_at ..."));
//
// Result columns are matched to fields by name; a result column without a field is an
// error, a field without a result column keeps its value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/format.h"
#include "packages/sqldb/decode.h"
#include "packages/sqldb/value.h"

namespace pluvo::sqldb {

class Row {
 public:
  virtual ~Row() = default;
  virtual int ColumnCount() const = 0;
  virtual std::string_view ColumnName(int i) const = 0;
  virtual Value Column(int i) const = 0;
  // The column as the engine gave it, as text without a copy and valid until the row moves
  // on; false for NULL and for a column the engine does not hold as text.
  virtual bool ColumnText(int i, std::string_view* out) const {
    (void)i;
    (void)out;
    return false;
  }

  // Decodes the columns in order into the given targets (as many as there are columns).
  template <typename... T>
  Error Scan(T*... out) const {
    if (static_cast<int>(sizeof...(T)) != ColumnCount()) {
      return Errorf("sqldb: scanning %d columns into %d values", ColumnCount(), sizeof...(T));
    }
    Error err;
    int i = 0;
    ((err ? void() : void(err = DecodeColumn(i++, out))), ...);
    return err;
  }

 private:
  template <typename T>
  Error DecodeColumn(int i, T* out) const {
    if (Error err = Decode(Column(i), out)) {
      return Errorf("column %s: %w", ColumnName(i), err);
    }
    return Error();
  }
};

template <typename T, typename M>
struct ColumnField {
  std::string_view name;
  M T::*member;
};

template <typename T, typename M>
constexpr ColumnField<T, M> Col(std::string_view name, M T::*member) {
  return {name, member};
}

template <typename T, typename = void>
struct HasSqlColumns : std::false_type {};
template <typename T>
struct HasSqlColumns<T, std::void_t<decltype(T::SqlColumns())>> : std::true_type {};

// Scans rows into T: a struct with SqlColumns(), or a single-column value.
template <typename T>
class RowScanner {
 public:
  Error Scan(const Row& row, T* out) {
    if constexpr (HasSqlColumns<T>::value) {
      if (!mapped_) {
        if (Error err = Map(row)) return err;
      }
      for (int i = 0; i < static_cast<int>(setters_.size()); ++i) {
        if (Error err = setters_[i](out, row.Column(i))) {
          return Errorf("column %s: %w", row.ColumnName(i), err);
        }
      }
      return Error();
    } else {
      return row.Scan(out);
    }
  }

 private:
  // Decodes one column into the field it was matched to; chosen once per column, so a
  // row costs no search of the field list.
  using Setter = Error (*)(T*, Value&&);

  template <size_t I>
  static Error Set(T* out, Value&& v) {
    return Decode(std::move(v), &(out->*(std::get<I>(T::SqlColumns()).member)));
  }

  template <size_t... I>
  static Setter SetterOf(size_t index, std::index_sequence<I...>) {
    static constexpr Setter kSetters[] = {&Set<I>...};
    return kSetters[index];
  }

  Error Map(const Row& row) {
    auto columns = T::SqlColumns();
    constexpr size_t kFields = std::tuple_size_v<decltype(columns)>;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      std::string_view name = row.ColumnName(i);
      size_t found = kNone;
      size_t k = 0;
      std::apply(
          [&](const auto&... field) {
            ((field.name == name ? void(found = k) : void(), ++k), ...);
          },
          columns);
      if (found == kNone) return Errorf("sqldb: no field for column %q", name);
      setters_.push_back(SetterOf(found, std::make_index_sequence<kFields>()));
    }
    mapped_ = true;
    return Error();
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  bool mapped_ = false;
  std::vector<Setter> setters_;
};

}  // namespace pluvo::sqldb
