/*
 * Runs Order over two tables, one of node lists that can be sorted and one of node lists that must
 * be refused. The first table compares the complete order, the second both the wrapped sentinel
 * and the exact message. Each table has its own row type and loop, and the row's name is printed
 * with a failed check to tell which row it was.
 */
#include "packages/kernel/internal/graph/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"

namespace pluvo::kernel::internal::graph {
namespace {

struct OrderCase {
  const char* name;
  std::vector<Node> nodes;
  std::vector<std::string> root_services;
  // The whole order, so the tie-break between independent modules is checked along with the
  // dependencies.
  std::vector<std::string> want;
};

TEST(GraphOrderTest, StartsEachModuleAfterItsProviders) {
  // In the restart row, a waits for c, so b is placed first and c second. That frees a, which goes
  // before d because the scan begins at index 0 again. The padded ids, such as " root.svc "
  // against "root.svc", match only because Order trims both sides.
  const OrderCase cases[] = {
      {"no dependencies keep registration order",
       {{.id = "first"}, {.id = "second"}, {.id = "third"}},
       {},
       {"first", "second", "third"}},
      {"a provider registered later starts first",
       {{.id = "first", .required = {"s2"}}, {.id = "second", .provides = {"s2"}}, {.id = "third"}},
       {},
       {"second", "first", "third"}},
      {"two services of one provider are one edge",
       {{.id = "user", .required = {"x", "y"}}, {.id = "provider", .provides = {"x", "y"}}},
       {},
       {"provider", "user"}},
      {"the same service required and used optionally is one edge",
       {{.id = "user", .required = {"x"}, .optional = {" x "}}, {.id = "p", .provides = {"x"}}},
       {},
       {"p", "user"}},
      {"an optional service nobody provides is ignored",
       {{.id = "a", .optional = {"nobody"}}, {.id = "b"}},
       {},
       {"a", "b"}},
      {"an optional service provided later orders its provider first",
       {{.id = "a", .optional = {"later"}}, {.id = "b", .provides = {"later"}}},
       {},
       {"b", "a"}},
      {"the scan restarts at the first registered node",
       {{.id = "a", .required = {"c"}}, {.id = "b"}, {.id = "c", .provides = {"c"}}, {.id = "d"}},
       {},
       {"b", "c", "a", "d"}},
      {"root services satisfy requirements and add no edge",
       {{.id = "a", .required = {" root.svc "}}, {.id = "b"}},
       {"root.svc", "  "},
       {"a", "b"}},
      {"blank provided ids are skipped",
       {{.id = "a", .provides = {" ", "x"}}, {.id = "b", .provides = {""}}},
       {},
       {"a", "b"}},
  };
  for (const OrderCase& c : cases) {
    Result<std::vector<std::string>> order = Order(c.nodes, c.root_services);
    PLUVO_ASSERT_OK(order) << c.name << ": " << order.error().Message();
    // A mismatch is recorded without leaving the loop, so the remaining rows still run.
    EXPECT_EQ(*order, c.want) << c.name;
  }
}

struct FailureCase {
  const char* name;
  std::vector<Node> nodes;
  std::vector<std::string> root_services;
  // A reference to the function's static error, which outlives the table, so the row holds the
  // sentinel itself and not a copy.
  const Error& sentinel;
  std::string message;
};

TEST(GraphOrderTest, RefusesBadDependencies) {
  // In the cycle row, one and two need each other and three needs one. Only free has no incoming
  // edge, so it is placed and the message lists the other three in registration order. The row
  // with " s" expects the trimmed id in its message.
  const FailureCase cases[] = {
      {"missing required service",
       {{.id = "a"}, {.id = "b", .required = {"pluvo.x"}}},
       {},
       ErrMissingDependency(),
       "missing dependency: module \"b\" requires service \"pluvo.x\""},
      {"two modules provide one service",
       {{.id = "one", .provides = {"s"}}, {.id = "two", .provides = {" s"}}},
       {},
       ErrDuplicateProvider(),
       "duplicate provider: service \"s\" is provided by \"one\" and \"two\""},
      {"a module provides a root service",
       {{.id = "one", .provides = {"pluvo.root"}}},
       {"pluvo.root"},
       ErrDuplicateProvider(),
       "duplicate provider: service \"pluvo.root\" is provided by \"root\" and \"one\""},
      {"a node id repeats",
       {{.id = "one"}, {.id = "one"}},
       {},
       ErrDuplicateProvider(),
       "duplicate provider: module \"one\""},
      {"a cycle lists its modules and those waiting behind it",
       {{.id = "one", .required = {"two"}, .provides = {"one"}},
        {.id = "two", .required = {"one"}, .provides = {"two"}},
        {.id = "free"},
        {.id = "three", .required = {"one"}}},
       {},
       ErrDependencyCycle(),
       "dependency cycle: modules one, two, three"},
      {"a module requiring its own service",
       {{.id = "self", .required = {"s"}, .provides = {"s"}}},
       {},
       ErrDependencyCycle(),
       "dependency cycle: modules self"},
      {"a module using its own service optionally",
       {{.id = "ok"}, {.id = "self", .optional = {"s"}, .provides = {"s"}}},
       {},
       ErrDependencyCycle(),
       "dependency cycle: modules self"},
  };
  for (const FailureCase& c : cases) {
    Result<std::vector<std::string>> order = Order(c.nodes, c.root_services);
    // Leaves the test when Order succeeds, since the checks below read an error that would not be
    // there.
    ASSERT_FALSE(order.ok()) << c.name;
    // Order wraps the sentinel with %w and adds detail, so the match has to look through the
    // wrapping.
    EXPECT_TRUE(Is(order.error(), c.sentinel)) << c.name;
    EXPECT_EQ(order.error().Message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace pluvo::kernel::internal::graph
