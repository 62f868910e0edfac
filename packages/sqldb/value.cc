#include "packages/sqldb/value.h"

namespace pluvo::sqldb {

std::string_view Value::TypeName() const {
  switch (type_) {
    case Type::kNull:
      return "NULL";
    case Type::kInt:
      return "integer";
    case Type::kFloat:
      return "real";
    case Type::kText:
      return "text";
    case Type::kBlob:
      return "blob";
    case Type::kBool:
      return "boolean";
    case Type::kTime:
      return "time";
    case Type::kList:
      return "list";
    case Type::kInvalid:
      return "invalid";
  }
  return "unknown";
}

}  // namespace pluvo::sqldb
