#!/usr/bin/env python3
"""scripts/check-layers and scripts/readme-map on small trees written for each case: the
faults each check exists for are reported, what the layout allows passes, and an allowance or
row that matches nothing fails instead of lingering."""
import importlib.machinery
import importlib.util
import io
import os
import tempfile
import textwrap
import unittest

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = "services/server/internal/service/"


def load(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"),
                                                  os.path.join(SCRIPTS, name))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


layers = load("check-layers")
readme_map = load("readme-map")


class TreeTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.root = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def fresh(self):
        """An empty tree again, for the next row of a table."""
        self._dir.cleanup()
        self._dir = tempfile.TemporaryDirectory()
        self.root = self._dir.name

    def write(self, files):
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))


def layer_rules(**tables):
    defaults = dict(internal_allowances={}, sideways_cycles=set(), http_server_allowances={})
    defaults.update(tables)
    return layers.Rules(**defaults)


# A library with an internal namespace and a header below internal/, both its own.
OWNER = {
    "packages/kernel/host.h": """\
        #include "packages/kernel/internal/graph/graph.h"
        namespace pluvo::kernel {
        namespace internal {
        int Order();
        }  // namespace internal
        inline int Start() { return internal::Order(); }
        }  // namespace pluvo::kernel
        """,
    "packages/kernel/internal/graph/graph.h": """\
        namespace pluvo::kernel::internal { int Graph(); }
        """,
    "packages/kernel/internal/graph/graph.cc": """\
        #include "packages/kernel/internal/graph/graph.h"
        namespace pluvo::kernel::internal { int Graph() { return 1; } }
        """,
}


class InternalsTest(TreeTest):
    def test_uses_inside_the_owning_tree_pass(self):
        self.write(OWNER)
        self.assertEqual(layers.check(self.root, layer_rules()), [])

    def test_uses_from_outside_are_reported(self):
        cases = [
            ("qualified", "packages/agent/run.cc", """\
                namespace pluvo::agent {
                int F() { return kernel::internal::Order(); }
                }
                """, "packages/agent/run.cc:2: uses pluvo::kernel::internal, internal to "
                     "packages/kernel"),
            ("fully qualified", "packages/agent/run.cc", """\
                int F() { return ::pluvo::kernel::internal::Order(); }
                """, "packages/agent/run.cc:1: uses pluvo::kernel::internal"),
            ("using-directive", "packages/agent/run.cc", """\
                namespace pluvo::agent {
                using namespace kernel::internal;
                }
                """, "packages/agent/run.cc:2: uses pluvo::kernel::internal"),
            ("alias", "packages/agent/run.cc", """\
                namespace pluvo::agent {
                namespace ki = ::pluvo::kernel::internal;
                }
                """, "packages/agent/run.cc:2: uses pluvo::kernel::internal"),
            ("unqualified, from inside the namespace", "services/server/cmd/x/main.cc", """\
                namespace pluvo::kernel {
                int F() { return internal::Order(); }
                }
                """, "services/server/cmd/x/main.cc:2: uses pluvo::kernel::internal"),
            ("reopened elsewhere", "packages/agent/run.cc", """\
                namespace pluvo::kernel::internal {
                int Mine();
                }
                """, "packages/agent/run.cc:1: opens pluvo::kernel::internal"),
            ("header below internal/", "packages/agent/run.cc", """\
                #include "packages/kernel/internal/graph/graph.h"
                """, "packages/agent/run.cc:1: packages/kernel/internal/graph/graph.h is "
                     "internal to packages/kernel"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                self.fresh()
                self.write(OWNER)
                self.write({path: text})
                failures = layers.check(self.root, layer_rules())
                self.assertEqual(len(failures), 1, failures)
                self.assertTrue(failures[0].startswith(expected), failures)

    def test_text_that_is_not_code_names_nothing(self):
        self.write(OWNER)
        self.write({"services/server/internal/app/run.cc": """\
            #include "services/server/internal/service/x/y.h"
            // kernel::internal::Order() is what the host calls.
            /* ::pluvo::kernel::internal::Order */
            const char* a = "kernel::internal::Order";
            const char* b = R"json({"k": "kernel::internal::Order", "brace": "{"})json";
            char c = '{';
            int n = 1'000;
            namespace pluvo::agent { int my_internal::x; }
            """})
        self.assertEqual(layers.check(self.root, layer_rules()), [])

    def test_allowance_admits_its_directory_only_and_fails_when_unused(self):
        self.write(OWNER)
        self.write({
            "packages/agent/run.cc": "int F() { return ::pluvo::kernel::internal::Order(); }\n",
            "packages/sqldb/db.cc": "int G() { return ::pluvo::kernel::internal::Order(); }\n",
        })
        allowances = {"pluvo::kernel::internal": {"packages/agent"}}
        failures = layers.check(self.root, layer_rules(internal_allowances=allowances))
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("packages/sqldb/db.cc:1: uses pluvo::kernel::internal", failures[0])

        os.remove(os.path.join(self.root, "packages/agent/run.cc"))
        os.remove(os.path.join(self.root, "packages/sqldb/db.cc"))
        failures = layers.check(self.root, layer_rules(internal_allowances=allowances))
        self.assertEqual(failures, ["check-layers: the allowance of pluvo::kernel::internal in "
                                    "packages/agent is no longer used: remove it"])


class FloorNamespaceTest(TreeTest):
    def test_a_floor_namespace_named_like_a_package_fails(self):
        self.write({
            "packages/agent/coordinator.h": "namespace pluvo::agent {}\n",
            "packages/mcp/sdk/protocol.h": "namespace pluvo::mcp::sdk {}\n",
            SERVICE + "agentapp/app.h": "namespace pluvo::service::agentapp {}\n",
            SERVICE + "agentapp/old.h": "// namespace pluvo::service::agent {}\n",
            SERVICE + "agent/app.h": "#include <x>\n\nnamespace pluvo::service::agent {\n}\n",
        })
        self.assertEqual(layers.check(self.root, layer_rules()),
                         [SERVICE + "agent/app.h:3: pluvo::service::agent is named like the "
                          "package pluvo::agent: give it a name of its own"])

    def test_a_package_name_below_a_floor_fails_at_any_depth_in_every_spelling(self):
        self.write({
            "packages/agent/coordinator.h": "namespace pluvo::agent {}\n",
            "packages/tools/probe.h": "namespace pluvo::tools {}\n",
            SERVICE + "rm/own.h": "namespace pluvo::service::rm::runtimetools {}\n",
            SERVICE + "rm/deep.h": "namespace pluvo::service::rm::tools {}\n",
            SERVICE + "rm/nested.h": ("namespace pluvo {\nnamespace service::rm {\n"
                                      "namespace tools {\n}\n}\n}\n"),
            SERVICE + "rm/inner.h": ("namespace pluvo::service::rm {\nnamespace agent::x {\n"
                                     "}\n}\n"),
        })
        self.assertEqual(layers.check(self.root, layer_rules()), [
            SERVICE + "rm/deep.h:1: pluvo::service::rm::tools is named like the package "
            "pluvo::tools: give it a name of its own",
            SERVICE + "rm/inner.h:2: pluvo::service::rm::agent is named like the package "
            "pluvo::agent: give it a name of its own",
            SERVICE + "rm/nested.h:3: pluvo::service::rm::tools is named like the package "
            "pluvo::tools: give it a name of its own",
        ])


def service_file(directory, *includes, name="a.cc"):
    return {SERVICE + f"{directory}/{name}":
            "".join(f'#include "{SERVICE}{target}/x.h"\n' for target in includes)}


def unit_file(directory, links, name=None):
    """A unit of service/<directory> linking the units of the other directories."""
    name = name or "pluvo_service_" + directory
    libs = "".join(f"    pluvo_service_{target}\n" for target in links)
    return {SERVICE + f"{directory}/CMakeLists.txt":
            f"# {directory}\n"
            f"pluvo_unit({name}\n  LIBS\n    pluvo_base  # not pluvo_service_agent\n{libs})\n"}


class SidewaysTest(TreeTest):
    def tree(self, includes, links=None):
        """Includes between directories; their units link what links says (the same edges
        when absent)."""
        links = includes if links is None else links
        for directory, targets in links.items():
            self.write(unit_file(directory, targets))
        for directory in {t for v in includes.values() for t in v} - set(links):
            if not os.path.exists(os.path.join(self.root, SERVICE, directory, "CMakeLists.txt")):
                self.write(unit_file(directory, []))
        for source, targets in includes.items():
            self.write(service_file(source, *targets))
            for target in targets:
                self.write({SERVICE + f"{target}/x.h": "\n"})

    def test_an_include_needs_a_link_of_its_unit(self):
        cases = [
            # (links of feishu's units, failing)
            ({}, True),
            ({"feishu": ["chat"]}, True),  # a link elsewhere allows nothing here
            ({"feishu": ["agent"]}, False),
        ]
        for links, failing in cases:
            with self.subTest(links=links):
                self.fresh()
                self.tree({"chat": ["agent"], "feishu": ["agent"]},
                          links={"chat": ["agent"], **links})
                failures = layers.check(self.root, layer_rules())
                expected = [SERVICE + "feishu/a.cc:1: service/feishu may not include "
                            "service/agent (no library of service/feishu links one of "
                            "service/agent)"]
                self.assertEqual(failures, expected if failing else [])

    def test_links_of_private_test_and_sub_libraries_count(self):
        self.write({SERVICE + "feishu/bridge/CMakeLists.txt":
                    "pluvo_unit(pluvo_service_feishu_bridge\n  LIBS pluvo_base\n"
                    "  PRIVATE_LIBS pluvo_service_agent_core\n)\n",
                    SERVICE + "agent/core/CMakeLists.txt": "pluvo_unit(pluvo_service_agent_core)\n",
                    SERVICE + "agent/core/x.h": "\n",
                    SERVICE + "feishu/bridge/a.cc": f'#include "{SERVICE}agent/core/x.h"\n',
                    SERVICE + "chat/CMakeLists.txt":
                    "pluvo_unit(pluvo_service_chat TEST_LIBS pluvo_service_agent_core)\n",
                    SERVICE + "chat/a_test.cc": f'#include "{SERVICE}agent/core/x.h"\n'})
        self.assertEqual(layers.check(self.root, layer_rules()), [])

    def test_includes_within_one_directory_and_from_its_top_level_are_no_edges(self):
        self.write({SERVICE + "chat/journal/j.cc": f'#include "{SERVICE}chat/x.h"\n',
                    SERVICE + "chat/x.h": "\n",
                    SERVICE + "top.cc": f'#include "{SERVICE}chat/x.h"\n'})
        self.assertEqual(layers.check(self.root, layer_rules()), [])

    def test_cycles_must_be_named_and_named_ones_must_still_close(self):
        edges = {"agent": ["chat"], "chat": ["events"], "events": ["agent"], "feishu": ["agent"]}
        self.tree(edges)

        failures = layers.check(self.root, layer_rules())
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("close a cycle it does not name: agent -> chat -> events -> agent",
                      failures[0])
        # The report names the files that make each edge.
        self.assertIn("chat -> events: service/chat/a.cc", failures[0])

        named = {"agent -> chat -> events -> agent"}
        self.assertEqual(layers.check(self.root, layer_rules(sideways_cycles=named)), [])

        # A second cycle through a named one's directories is a new cycle.
        self.tree({"chat": ["events", "agent"]})
        failures = layers.check(self.root, layer_rules(sideways_cycles=named))
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("does not name: agent -> chat -> agent", failures[0])

        stale = named | {"agent -> feishu -> agent"}
        self.tree({"chat": ["events"]})
        failures = layers.check(self.root, layer_rules(sideways_cycles=stale))
        self.assertEqual(failures, ["check-layers: the named cycle agent -> feishu -> agent is "
                                    "no longer closed: remove it"])


class HTTPServerTest(TreeTest):
    def test_floors_below_http_include_no_http_server(self):
        cases = [
            (SERVICE + "media/answer.h", "packages/httpserver/response_writer.h", True),
            ("services/server/internal/repository/media/rows.cc", "packages/httpserver/router.h",
             True),
            ("services/server/internal/domain/ids.h", "packages/httpserver/request.h", True),
            ("services/server/internal/platform/id/id.cc", "packages/httpserver/router.h", True),
            ("services/server/internal/config/load.cc", "packages/httpserver/router.h", True),
            # A test may serve a loopback peer, but only with the testing server.
            (SERVICE + "media/fetch_test.cc", "packages/httpserver/testing/test_server.h",
             False),
            (SERVICE + "media/fetch_test.cc", "packages/httpserver/router.h", True),
            (SERVICE + "media/fetch.cc", "packages/httpserver/testing/test_server.h", True),
            # The floors above may.
            ("services/server/internal/http/media/media.cc", "packages/httpserver/router.h",
             False),
            ("services/server/internal/app/wire.cc", "packages/httpserver/router.h", False),
        ]
        for path, header, fails in cases:
            with self.subTest(f"{path} includes {header}"):
                self.fresh()
                self.write({path: f'#include "{header}"\n'})
                failures = layers.check(self.root, layer_rules())
                expected = f"{path}:1: {layers.floor_of(path)} knows no HTTP server, yet includes {header}"
                if fails:
                    # The floor table may refuse the include as well.
                    self.assertIn(expected, failures)
                else:
                    self.assertEqual(failures, [])

    def test_allowance_admits_its_header_and_fails_when_unused(self):
        path = SERVICE + "modelplugins/page_files.h"
        self.write({path: '#include "packages/httpserver/response_writer.h"\n'})
        allowances = {"service/modelplugins/page_files.h": {"packages/httpserver/response_writer.h"}}
        self.assertEqual(layers.check(self.root,
                                      layer_rules(http_server_allowances=allowances)), [])
        self.write({path: "\n"})
        failures = layers.check(self.root, layer_rules(http_server_allowances=allowances))
        self.assertEqual(len(failures), 1, failures)
        self.assertIn("no longer used", failures[0])


class FloorsTest(TreeTest):
    def test_a_lower_floor_includes_no_higher_one(self):
        self.write({SERVICE + "media/a.cc": '#include "services/server/internal/http/x/y.h"\n',
                    "packages/kernel/a.cc": '#include "packages/agent/run.h"\n',
                    "packages/agent/a.cc": '#include "packages/kernel/host.h"\n'})
        failures = layers.check(self.root, layer_rules())
        self.assertEqual(failures, [
            "packages/kernel/a.cc:1: packages/kernel may not include packages/agent/run.h",
            SERVICE + "media/a.cc:1: service may not include "
                      "services/server/internal/http/x/y.h"])


README = """\
# project

## Layout

<!-- layout: written by scripts/readme-map -->
old layout
<!-- end of layout -->

<!-- subsystems: written by scripts/readme-map from each library's CMakeLists.txt -->
| old | table |
<!-- end of subsystems -->

Text after the map stays.
"""

LIBRARIES = {
    "packages/base/CMakeLists.txt": """\
        # What the language has built in: errors and contexts.
        pluvo_unit(pluvo_base)
        """,
    "packages/providers/codex/CMakeLists.txt": """\
        # The retired image plug-in. Its entry stays.
        pluvo_unit(pluvo_providers_codex)
        """,
    "services/server/internal/service/feishu/CMakeLists.txt": """\
        # The Feishu bot bridge; its configuration
        # and status.
        add_subdirectory(cards)
        pluvo_unit(pluvo_service_feishu)
        """,
    "services/server/internal/service/feishu/cards/CMakeLists.txt": """\
        # Cards e.g. for choices: five fields at most.
        add_library(pluvo_service_feishu_cards cards.cc)
        """,
    # Not a library: it declares none.
    "services/server/internal/service/CMakeLists.txt": "# One directory per feature.\n",
}

ROWS = [
    ("toolkit", ["packages/base"]),
    ("Feishu bot", ["service/feishu/**"]),
    ("retired plug-ins", ["packages/providers/codex"]),
]


class ReadmeMapTest(TreeTest):
    def setUp(self):
        super().setUp()
        self.write(LIBRARIES)
        self.write({"README.md": README})

    def run_map(self, check, rows=ROWS):
        out, err = io.StringIO(), io.StringIO()
        code = readme_map.run(self.root, check, rows, out, err)
        return code, out.getvalue(), err.getvalue()

    def readme(self):
        with open(os.path.join(self.root, "README.md"), encoding="utf-8") as f:
            return f.read()

    def test_writes_the_table_and_layout_from_the_opening_comments(self):
        self.assertEqual(self.run_map(check=False)[0], 0)
        text = self.readme()
        self.assertIn("| toolkit | `packages/base`: what the language has built in |", text)
        self.assertIn("| Feishu bot | `service/feishu`: the Feishu bot bridge; "
                      "`service/feishu/cards`: cards e.g. for choices |", text)
        self.assertIn("| retired plug-ins | `packages/providers/codex`: the retired image "
                      "plug-in |", text)
        self.assertIn("    packages/base/                    what the language has built in\n",
                      text)
        # A package without a comment of its own lists its libraries.
        self.assertIn("    packages/providers/               libraries: codex/\n", text)
        self.assertNotIn("old layout", text)
        self.assertNotIn("| old | table |", text)
        self.assertTrue(text.endswith("Text after the map stays.\n"))
        self.assertEqual(self.run_map(check=True)[:2], (0, "readme-map: ok\n"))

    def test_check_fails_on_a_hand_edit_and_changes_nothing(self):
        self.run_map(check=False)
        edited = self.readme().replace("the retired image plug-in", "the image plug-in")
        self.write({"README.md": edited})
        code, out, err = self.run_map(check=True)
        self.assertEqual(code, 1)
        self.assertIn("-| retired plug-ins | `packages/providers/codex`: the image plug-in |", out)
        self.assertIn("out of date", err)
        self.assertEqual(self.readme(), edited)

    def test_a_new_library_without_a_row_or_description_fails_the_check(self):
        self.run_map(check=False)
        self.write({"packages/mcp/CMakeLists.txt": "# The MCP frame.\npluvo_unit(pluvo_mcp)\n"})
        code, _, err = self.run_map(check=True)
        self.assertEqual(code, 1)
        self.assertIn("packages/mcp is in no row of scripts/readme-map", err)

        self.write({"packages/mcp/CMakeLists.txt": "pluvo_unit(pluvo_mcp)\n"})
        code, _, err = self.run_map(check=True, rows=ROWS + [("mcp", ["packages/mcp"])])
        self.assertEqual(code, 1)
        self.assertIn("packages/mcp/CMakeLists.txt does not open with a description comment",
                      err)

    def test_faulty_rows_fail(self):
        cases = [
            ("duplicated row", ROWS + [("toolkit", [])], "the row 'toolkit' is duplicated"),
            ("library in two rows", ROWS + [("more", ["service/feishu/cards"])],
             "service/feishu/cards is in two rows: 'Feishu bot' and 'more'"),
            ("pattern of no library", ROWS + [("gone", ["service/gone"])],
             "the row 'gone' names service/gone, which is no library"),
        ]
        for name, rows, message in cases:
            with self.subTest(name):
                code, _, err = self.run_map(check=True, rows=rows)
                self.assertEqual(code, 1)
                self.assertIn(message, err)

    def test_missing_markers_fail(self):
        self.write({"README.md": README.replace("<!-- end of subsystems -->\n", "")})
        code, _, err = self.run_map(check=False)
        self.assertEqual(code, 1)
        self.assertIn("must hold the markers", err)


if __name__ == "__main__":
    unittest.main()
