/*
 * Pins down how registries bind, look up, isolate and remove services, using small parent and
 * child chains built on the spot. Each test makes its own registries, so no state passes between
 * them. Lookup tests bind at the root and read from below; removal tests follow the token that
 * Bind returns; the last test exercises ServiceValue alone, with no registry.
 */
#include "packages/kernel/internal/registry/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::kernel::internal::registry {
namespace {

struct Service {
  int id = 0;
};

// Siblings share one root, so the same binding can be seen by one and hidden from the other.
TEST(RegistryTest, LookupFallsBackToParentUnlessIsolated) {
  auto root = Registry::New(nullptr, {});
  // The padded id must hide the trimmed "pluvo.secret", and the blank entry must do no harm.
  auto isolated = Registry::New(root, {" pluvo.secret ", "  "});
  auto sibling = Registry::New(root, {});
  PLUVO_ASSERT_OK(root->Bind("pluvo.secret", ServiceValue::Of(7)));

  Result<ServiceValue> seen = sibling->Lookup("pluvo.secret");
  PLUVO_ASSERT_OK(seen);
  EXPECT_EQ(*seen->Get<int>(), 7);

  Result<ServiceValue> hidden = isolated->Lookup("pluvo.secret");
  ASSERT_FALSE(hidden.ok());
  // Is, not SameAs: this error carries the id in its text as well as the sentinel.
  EXPECT_TRUE(Is(hidden.error(), ErrServiceNotFound()));
  EXPECT_EQ(hidden.error().Message(), "service not found: pluvo.secret");

  // A local binding wins even for an isolated id, and shadows the parent's.
  PLUVO_ASSERT_OK(isolated->Bind("pluvo.secret", ServiceValue::Of(8)));
  EXPECT_EQ(*isolated->Lookup("pluvo.secret")->Get<int>(), 8);
  // Shadowing is local to the child, so the root still answers 7 after 8 was bound below it.
  EXPECT_EQ(*root->Lookup("pluvo.secret")->Get<int>(), 7);
}

TEST(RegistryTest, IsolationAppliesAtEachLevelOfTheChain) {
  auto root = Registry::New(nullptr, {});
  // The leaf isolates nothing itself. Its lookup of "pluvo.a" climbs to this level and must stop
  // here, although the root holds 1, while "pluvo.b" passes through and gives 2.
  auto middle = Registry::New(root, {"pluvo.a"});
  auto leaf = Registry::New(middle, {});
  PLUVO_ASSERT_OK(root->Bind("pluvo.a", ServiceValue::Of(1)));
  PLUVO_ASSERT_OK(root->Bind("pluvo.b", ServiceValue::Of(2)));
  EXPECT_FALSE(leaf->Lookup("pluvo.a").ok());
  EXPECT_EQ(*leaf->Lookup("pluvo.b")->Get<int>(), 2);
}

TEST(RegistryTest, BindRefusesBlankIdsNilValuesAndLocalDuplicates) {
  auto root = Registry::New(nullptr, {});
  auto child = Registry::New(root, {});

  Result<Token> blank = root->Bind("  ", ServiceValue::Of(1));
  ASSERT_FALSE(blank.ok());
  // A blank id has nothing worth naming, so Bind and Lookup both return the bare sentinel, which
  // SameAs checks.
  EXPECT_TRUE(blank.error().SameAs(ErrInvalidServiceID()));
  EXPECT_TRUE(root->Lookup(" ").error().SameAs(ErrInvalidServiceID()));

  struct NilCase {
    const char* name;
    ServiceValue value;
  };
  // An absent value has no box at all; the other three have one, but hold something that compares
  // equal to nullptr, so IsNil is true for all four.
  const NilCase nil_cases[] = {
      {"absent", ServiceValue()},
      {"null shared pointer", ServiceValue::Of(std::shared_ptr<Service>())},
      {"null raw pointer", ServiceValue::Of(static_cast<Service*>(nullptr))},
      {"empty function", ServiceValue::Of(std::function<void()>())},
  };
  for (const NilCase& c : nil_cases) {
    Result<Token> token = root->Bind("pluvo.nil", c.value);
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_TRUE(Is(token.error(), ErrNilServiceValue())) << c.name;
    EXPECT_EQ(token.error().Message(), "nil service value: pluvo.nil") << c.name;
  }
  // Numbers, text and records are never nil, even when zero or empty.
  PLUVO_EXPECT_OK(root->Bind("pluvo.zero", ServiceValue::Of(0)));
  PLUVO_EXPECT_OK(root->Bind("pluvo.empty-text", ServiceValue::Of(std::string())));
  PLUVO_EXPECT_OK(root->Bind("pluvo.record", ServiceValue::Of(Service{})));

  PLUVO_ASSERT_OK(root->Bind("pluvo.a", ServiceValue::Of(1)));
  // The padding, tab included, is trimmed before the duplicate check, so this collides with the
  // binding above and the message shows the clean id.
  Result<Token> again = root->Bind(" pluvo.a\t", ServiceValue::Of(2));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrDuplicateServiceBinding()));
  EXPECT_EQ(again.error().Message(), "duplicate service binding: pluvo.a");
  // Only local bindings count.
  PLUVO_EXPECT_OK(child->Bind("pluvo.a", ServiceValue::Of(3)));
}

TEST(RegistryTest, RemoveUndoesOnlyTheBindingItsTokenNames) {
  auto registry = Registry::New(nullptr, {});
  Result<Token> first = registry->Bind("pluvo.a", ServiceValue::Of(1));
  PLUVO_ASSERT_OK(first);
  registry->Remove(" pluvo.a ", *first);
  EXPECT_FALSE(registry->Lookup("pluvo.a").ok());

  Result<Token> second = registry->Bind("pluvo.a", ServiceValue::Of(2));
  PLUVO_ASSERT_OK(second);
  // The sequence tells two bindings of one id apart; if it were reused, the stale Remove below
  // would take out the new binding.
  EXPECT_NE(first->sequence, second->sequence);
  registry->Remove("pluvo.a", *first);  // stale: must leave the newer binding alone
  PLUVO_ASSERT_OK(registry->Lookup("pluvo.a"));
  EXPECT_EQ(*registry->Lookup("pluvo.a")->Get<int>(), 2);
  registry->Remove("pluvo.missing", *second);  // nothing bound: nothing happens
}

TEST(RegistryTest, LocalIDsAreSortedAndTrimmed) {
  auto root = Registry::New(nullptr, {});
  auto child = Registry::New(root, {});
  PLUVO_ASSERT_OK(root->Bind("b", ServiceValue::Of(1)));
  PLUVO_ASSERT_OK(root->Bind(" a ", ServiceValue::Of(1)));
  PLUVO_ASSERT_OK(root->Bind("B", ServiceValue::Of(1)));
  // The order is by byte value, so upper case sorts first: "B", then "a", then "b".
  EXPECT_EQ(root->LocalIDs(), (std::vector<std::string>{"B", "a", "b"}));
  // A child lists its own bindings only, though it can look up those of its parent.
  EXPECT_TRUE(child->LocalIDs().empty());
}

// Get compares the exact stored type, so even conversions C++ would allow, such as adding const to
// the pointee, give nullptr.
TEST(RegistryTest, ValuesComeBackOnlyUnderTheirOwnType) {
  auto service = std::make_shared<Service>(Service{42});
  ServiceValue value = ServiceValue::Of(service);
  ASSERT_NE(value.Get<std::shared_ptr<Service>>(), nullptr);
  EXPECT_EQ((*value.Get<std::shared_ptr<Service>>())->id, 42);
  EXPECT_EQ(value.Get<std::shared_ptr<const Service>>(), nullptr);
  EXPECT_EQ(value.Get<Service*>(), nullptr);
  EXPECT_EQ(ServiceValue().Get<int>(), nullptr);
}

}  // namespace
}  // namespace pluvo::kernel::internal::registry
