/*
 * Moves generic JSON values between text and an ordered nlohmann tree. Parse reads text through
 * Reader::ReadValue, which builds the tree without recursion, and Writer::WriteValue walks it back
 * out through WriteTree. A Value owns its tree through a pointer that may be null, and get() turns
 * that case into a shared JSON null, so readers and comparisons need no special case.
 */
#include "packages/base/json_value.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "packages/base/json.h"

namespace pluvo::json {
namespace {

using Tree = nlohmann::ordered_json;

// The tree is never destroyed, so a reference returned by get() stays valid even while other
// static objects are torn down. It is shared between all values that have no tree, hence const.
const Tree& NullTree() {
  static const Tree* const kNull = new Tree(nullptr);
  return *kNull;
}

// Recursion is bounded by the reader's depth limit for values that were read, and by the
// builder for values made in code.
void WriteTree(Writer& w, const Tree& tree, bool sort_keys) {
  // Failures are recorded in the writer and don't stop the walk; they come out when the text is
  // taken.
  switch (tree.type()) {
    case Tree::value_t::null:
      return w.Null();
    case Tree::value_t::boolean:
      return w.Bool(tree.get<bool>());
    case Tree::value_t::number_integer:
      return w.Int(tree.get<int64_t>());
    case Tree::value_t::number_unsigned:
      // Needs its own case because 18446744073709551615 doesn't fit int64_t and would come out of
      // Int as -1.
      return w.Uint(tree.get<uint64_t>());
    case Tree::value_t::number_float:
      return w.Double(tree.get<double>());
    case Tree::value_t::string:
      return w.String(tree.get_ref<const std::string&>());
    case Tree::value_t::array:
      w.BeginArray();
      for (const Tree& element : tree) WriteTree(w, element, sort_keys);
      return w.EndArray();
    case Tree::value_t::object: {
      const auto& members = tree.get_ref<const Tree::object_t&>();
      w.BeginObject();
      if (sort_keys) {
        // Sorts pointers, so the const tree keeps its order and no member is copied. Keys compare
        // by byte, which puts "B" before "a".
        std::vector<const Tree::object_t::value_type*> sorted;
        sorted.reserve(members.size());
        for (const auto& member : members) sorted.push_back(&member);
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* member : sorted) {
          w.Key(member->first);
          WriteTree(w, member->second, sort_keys);
        }
      } else {
        for (const auto& member : members) {
          w.Key(member.first);
          WriteTree(w, member.second, sort_keys);
        }
      }
      return w.EndObject();
    }
    // ReadValue never produces this type; only a tree built in code can hold it.
    case Tree::value_t::binary:
      return w.Fail(WrapWithMessage("json: unsupported value: binary", {kErrUnsupportedValue}));
    case Tree::value_t::discarded:
      return w.Fail(WrapWithMessage("json: unsupported value: discarded", {kErrUnsupportedValue}));
  }
}

}  // namespace

Value::Value() = default;
Value::Value(const Tree& tree) : tree_(std::make_unique<Tree>(tree)) {}
Value::Value(Tree&& tree) : tree_(std::make_unique<Tree>(std::move(tree))) {}
Value::Value(const Value& other)
    : tree_(other.tree_ ? std::make_unique<Tree>(*other.tree_) : nullptr) {}
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) {
  // The new tree is complete before the old one is released, so a failed allocation leaves this
  // value as it was. The self check only saves a deep copy.
  if (this != &other) tree_ = other.tree_ ? std::make_unique<Tree>(*other.tree_) : nullptr;
  return *this;
}
Value& Value::operator=(Value&& other) noexcept = default;
// Defined here because destroying the tree needs its full type, which the header only forward
// declares.
Value::~Value() = default;

bool Value::is_null() const { return tree_ == nullptr || tree_->is_null(); }

const Tree& Value::get() const { return tree_ ? *tree_ : NullTree(); }

// Gives the value its own tree so that a write can't reach the shared null. Until the caller
// stores something, is_null() stays true.
Tree& Value::mutable_get() {
  if (!tree_) tree_ = std::make_unique<Tree>(nullptr);
  return *tree_;
}

bool Value::operator==(const Value& other) const { return get() == other.get(); }

void Writer::WriteValue(const Value& v, bool sort_keys) { WriteTree(*this, v.get(), sort_keys); }

// Builds the tree with an explicit stack: values may nest as deep as the reader allows.
void Reader::ReadValue(Value* out) {
  // A container that has begun but not ended. Each level keeps its own key, so reading a nested
  // object leaves the key of its parent intact.
  struct Open {
    Tree container;
    std::string key;  // of the member being read, for objects
  };
  std::vector<Open> open;
  // Each pass either opens a container or finishes one item and hands it to the innermost open
  // container. For [1,[2]] the finished items are 1, 2, [2] and then the whole list.
  for (;;) {
    Tree item;
    bool closed = false;
    if (!open.empty()) {
      Open& top = open.back();
      bool more = top.container.is_object() ? NextKey(&top.key) : NextElement();
      if (!more) {
        item = std::move(top.container);
        open.pop_back();
        closed = true;
      }
    }
    if (!closed) {
      switch (Peek()) {
        case Kind::kObject:
          BeginObject();
          open.push_back(Open{Tree::object(), {}});
          continue;
        case Kind::kArray:
          BeginArray();
          open.push_back(Open{Tree::array(), {}});
          continue;
        case Kind::kNull:
          ReadNull();
          break;
        case Kind::kBool:
          item = ReadBool();
          break;
        case Kind::kString:
          item = ReadString();
          break;
        case Kind::kNumber: {
          // Integers stay exact; only fractions, exponents and integers beyond 64 bits
          // become floats.
          std::string_view text = ReadNumber();
          int64_t i = 0;
          uint64_t u = 0;
          double d = 0;
          bool integral = text.find_first_of(".eE") == std::string_view::npos;
          // The signed type is tried first, so only 9223372036854775808 and above become unsigned.
          // 18446744073709551616 fits neither and becomes a double.
          if (integral && internal::ParseInt64(text, &i)) {
            item = i;
          } else if (integral && internal::ParseUint64(text, &u)) {
            item = u;
          } else if (internal::ParseDouble(text, &d)) {
            item = d;
          } else {
            NumberMismatch(text, "float64");
          }
          break;
        }
      }
    }
    if (open.empty()) {
      *out = Value(std::move(item));
      return;
    }
    Open& parent = open.back();
    if (parent.container.is_object()) {
      // The member also keeps its first position: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      parent.container[parent.key] = std::move(item);  // a repeated key keeps the last value
    } else {
      parent.container.push_back(std::move(item));
    }
  }
}

Result<Value> Parse(std::string_view data) {
  Value v;
  PLUVO_TRY(UnmarshalComplete(data, &v));
  return v;
}

}  // namespace pluvo::json
