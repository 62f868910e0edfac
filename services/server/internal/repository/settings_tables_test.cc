// The tables of the settings database (credentials, application settings, bookmarks,
// ComfyUI connections, generation preferences, prompt packs and the prompt library),
// created into a real SQLite file by the schema creation and checked against what they
// promise.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/sqldb/testing/temp_dir.h"
#include "services/server/internal/repository/testing/schema_db.h"

namespace pluvo::repository {
namespace {

using testing::kT;
using testing::Refusal;

// Hands the database file name and schema name to the shared schema fixture, whose db_, ctx_ and
// Exec the tests use. Count here takes a table and an optional condition, unlike the Count of
// SettingsDatabaseTest, which takes a whole query.
class SettingsTablesTest : public testing::SchemaDBTest {
 protected:
  SettingsTablesTest() : SchemaDBTest("settings.db", "settings") {}
};

// Compares the created schema with a full written-out copy: table names first, then columns,
// primary keys and named indexes. A deliberate schema change has to be repeated in the matching
// list here.
TEST_F(SettingsTablesTest, ElevenTablesWithTheirColumnsKeysAndIndexes) {
  // SQLite's own tables and schema_metadata are filtered out. The remaining names are compared as
  // a complete sorted list, so an extra table fails as surely as a missing one.
  auto tables = db_->Select<std::string>(
      ctx_,
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
      "name <> 'schema_metadata' ORDER BY name");
  PLUVO_ASSERT_OK(tables);
  EXPECT_EQ(*tables,
            (std::vector<std::string>{"account_generation_preferences", "api_keys", "app_settings",
                                      "browser_bookmarks", "comfyui_connections",
                                      "generation_preferences", "pack_categories", "pack_entries",
                                      "packs", "prompt_categories", "prompt_library_entries"}));

  // A column is written as name, type, not-null flag and default, with ~ where there is no
  // default: "context:text:1:~" is a required text column that an insert must supply, while
  // "family_ids_json:text:1:{}" falls back to an empty JSON object.
  const std::vector<std::string> preference = {
      "context:text:1:~",         "media_kind:text:1:~",        "family_ids_json:text:1:{}",
      "route_ids_json:text:1:{}", "version_ids_json:text:1:{}", "route_params_json:text:1:{}",
      "style_preset_id:text:1:",  "created_at:datetime:1:~",    "updated_at:datetime:1:~"};
  // The account table is the global one with the owner in front, so both expectations share one
  // list and a column added to it is expected in both tables.
  std::vector<std::string> account_preference = {"owner_account_id:text:1:~"};
  account_preference.insert(account_preference.end(), preference.begin(), preference.end());
  // Columns are listed in table order, and the comparison is order-sensitive. Flags have the type
  // numeric and defaults written as true or false; DefaultsAreStoredAsValues shows what those
  // become in a row.
  const std::map<std::string, std::vector<std::string>> columns = {
      {"api_keys", {"key_name:text:1:~", "api_key:text:1:~", "updated_at:datetime:1:~"}},
      {"app_settings",
       {"setting_key:text:1:~", "setting_value:text:1:", "updated_at:datetime:1:~"}},
      {"browser_bookmarks",
       {"id:text:1:~", "title:text:1:~", "url:text:1:~", "normalized_url:text:1:~",
        "favicon_url:text:1:", "sort_order:integer:1:0", "created_at:datetime:1:~",
        "updated_at:datetime:1:~"}},
      {"comfyui_connections",
       {"id:text:1:~", "name:text:1:~", "base_url:text:1:~", "enabled:numeric:1:true",
        "max_concurrency:integer:1:1", "created_at:datetime:1:~", "updated_at:datetime:1:~"}},
      {"packs",
       {"id:text:1:~", "name:text:1:~", "version:text:1:~", "release_id:text:1:", "author:text:1:",
        "description:text:1:", "source:text:1:imported", "origin:text:1:", "enabled:numeric:1:true",
        "created_at:datetime:1:~", "updated_at:datetime:1:~"}},
      {"pack_entries",
       {"id:text:1:~", "pack_id:text:1:~", "release_id:text:1:", "source_package_id:text:1:",
        "source_release_id:text:1:", "kind:text:1:~", "slug:text:1:~",
        "name:text:1:", "title:text:1:", "description:text:1:", "body:text:1:~",
        "metadata:text:1:{}", "source:text:1:pack",
        "overridden_from:text:1:", "created_at:datetime:1:~", "updated_at:datetime:1:~"}},
      {"pack_categories",
       {"pack_id:text:1:~", "id:text:1:~", "label:text:1:~", "entry_order:integer:1:0",
        "source:text:1:pack", "builtin:numeric:1:false", "created_at:datetime:1:~",
        "updated_at:datetime:1:~"}},
      {"generation_preferences", preference},
      {"account_generation_preferences", account_preference},
      {"prompt_categories",
       {"id:text:1:~", "label:text:1:~", "source:text:1:user", "builtin:numeric:1:false",
        "created_at:datetime:1:~", "updated_at:datetime:1:~"}},
      {"prompt_library_entries",
       {"id:text:1:~", "name:text:1:~", "category:text:1:", "type:text:1:~", "prompt:text:1:~",
        "source:text:1:user", "builtin:numeric:1:false", "created_at:datetime:1:~",
        "updated_at:datetime:1:~"}},
  };
  for (const auto& [table, want] : columns) {
    EXPECT_EQ(testing::Columns(ctx_, *db_, table), want) << table;
  }
  // Composite keys are joined with commas in key order. A category id is thus unique within its
  // pack only, and an account can hold one preference per context and media kind.
  const std::map<std::string, std::string> keys = {
      {"api_keys", "key_name"},
      {"app_settings", "setting_key"},
      {"browser_bookmarks", "id"},
      {"comfyui_connections", "id"},
      {"generation_preferences", "context,media_kind"},
      {"account_generation_preferences", "owner_account_id,context,media_kind"},
      {"packs", "id"},
      {"pack_entries", "id"},
      {"pack_categories", "pack_id,id"},
      {"prompt_categories", "id"},
      {"prompt_library_entries", "id"},
  };
  for (const auto& [table, want] : keys) {
    EXPECT_EQ(testing::PrimaryKey(ctx_, *db_, table), want) << table;
  }
  // The shape is the indexed columns, followed by "unique" where the index also enforces a rule.
  // For example, "pack_id,kind,slug unique" lets two packs use the same slug but not one pack
  // twice for the same kind. The loop visits the names listed, so a new index needs an entry to be
  // covered.
  const std::map<std::string, std::string> indexes = {
      {"idx_browser_bookmarks_normalized_url", "normalized_url unique"},
      {"idx_browser_bookmarks_sort_order", "sort_order"},
      {"comfyui_connections_base_url_idx", "base_url unique"},
      {"packs_enabled_idx", "enabled"},
      {"packs_release_idx", "release_id"},
      {"packs_source_idx", "source"},
      {"pack_entries_kind_idx", "kind"},
      {"pack_entries_overridden_from_idx", "overridden_from"},
      {"pack_entries_pack_idx", "pack_id"},
      {"pack_entries_pack_kind_slug_idx", "pack_id,kind,slug unique"},
      {"pack_entries_release_idx", "release_id"},
      {"pack_entries_slug_idx", "slug"},
      {"pack_entries_source_idx", "source"},
      {"pack_entries_source_package_idx", "source_package_id"},
      {"pack_entries_source_release_idx", "source_release_id"},
      {"pack_categories_builtin_idx", "builtin"},
      {"pack_categories_source_idx", "source"},
      {"prompt_categories_builtin_idx", "builtin"},
      {"prompt_categories_source_idx", "source"},
      {"prompt_library_entries_builtin_idx", "builtin"},
      {"prompt_library_entries_category_idx", "category"},
      {"prompt_library_entries_type_idx", "type"},
  };
  for (const auto& [index, want] : indexes) {
    EXPECT_EQ(testing::IndexShape(ctx_, *db_, index), want) << index;
  }
}

// Each insert leaves out the columns that have defaults, so the values read back come from the
// schema. The pack goes in first because the entry refers to it by foreign key.
TEST_F(SettingsTablesTest, DefaultsAreStoredAsValues) {
  PLUVO_ASSERT_OK(Exec(
      "INSERT INTO packs (id, name, version, created_at, updated_at) VALUES ('k1', 'Pack', '1', " +
      kT + ", " + kT +
      ");"
      "INSERT INTO pack_entries (id, pack_id, kind, slug, body, created_at, updated_at) VALUES "
      "('e1', 'k1', 'prompt', 'hero', 'text', " +
      kT + ", " + kT +
      ");"
      "INSERT INTO comfyui_connections (id, name, base_url, created_at, updated_at) VALUES "
      "('c1', 'Local', 'http://127.0.0.1:8188', " +
      kT + ", " + kT +
      ");"
      "INSERT INTO prompt_categories (id, label, created_at, updated_at) VALUES ('pc', 'L', " +
      kT + ", " + kT + ")"));
  // Flags read back as the integers 1 and 0, not as the words the defaults are written in.
  const std::map<std::string, std::string> want = {
      {"SELECT typeof(enabled) || ':' || enabled || ':' || source FROM packs",
       "integer:1:imported"},
      {"SELECT metadata || ':' || source || ':' || overridden_from FROM pack_entries", "{}:pack:"},
      {"SELECT typeof(enabled) || ':' || enabled || ':' || max_concurrency FROM "
       "comfyui_connections",
       "integer:1:1"},
      {"SELECT source || ':' || typeof(builtin) || ':' || builtin FROM prompt_categories",
       "user:integer:0"},
  };
  // Each table queried holds exactly one row, so no query needs a condition. Joining with || also
  // guards against NULL, which would turn the whole result into NULL: "{}:pack:" ends in a colon
  // because overridden_from is an empty string.
  for (const auto& [query, value] : want) {
    auto got = db_->Get<std::string>(ctx_, query);
    PLUVO_ASSERT_OK(got) << query << ": " << got.error().Message();
    EXPECT_EQ(*got, value) << query;
  }
}

TEST_F(SettingsTablesTest, BadRowsAreRefused) {
  // The raw url is the same in each row and has no unique index, so a refusal can be put down to
  // normalized_url.
  auto bookmark = [](const std::string& id, const std::string& normalized) {
    return "INSERT INTO browser_bookmarks (id, title, url, normalized_url, created_at, "
           "updated_at) VALUES ('" +
           id + "', 'T', 'https://Example.com/', '" + normalized + "', " + kT + ", " + kT + ")";
  };
  auto connection = [](const std::string& id, const std::string& url) {
    return "INSERT INTO comfyui_connections (id, name, base_url, created_at, updated_at) VALUES "
           "('" +
           id + "', 'N', '" + url + "', " + kT + ", " + kT + ")";
  };
  // An empty owner drops both the owner_account_id column and its value, keeping the two lists the
  // same length; generation_preferences has no such column.
  auto preference = [](const std::string& table, const std::string& owner,
                       const std::string& context, const std::string& media) {
    return "INSERT INTO " + table + " (" + (owner.empty() ? "" : "owner_account_id, ") +
           "context, media_kind, created_at, updated_at) VALUES (" +
           (owner.empty() ? "" : "'" + owner + "', ") + "'" + context + "', '" + media + "', " +
           kT + ", " + kT + ")";
  };
  // The kind is fixed to 'prompt', so pack and slug alone decide whether two entries collide.
  auto entry = [](const std::string& id, const std::string& pack, const std::string& slug) {
    return "INSERT INTO pack_entries (id, pack_id, kind, slug, body, created_at, updated_at) "
           "VALUES ('" +
           id + "', '" + pack + "', 'prompt', '" + slug + "', 'b', " + kT + ", " + kT + ")";
  };
  // The valid rows go in first. They give the duplicates below something to collide with, and they
  // show that the helpers build acceptable SQL, so a later refusal is due to the changed value.
  PLUVO_ASSERT_OK(Exec(
      "INSERT INTO packs (id, name, version, created_at, updated_at) VALUES ('k1', 'Pack', '1', " +
      kT + ", " + kT + ")"));
  PLUVO_ASSERT_OK(Exec(bookmark("b1", "https://example.com/")));
  PLUVO_ASSERT_OK(Exec(connection("c1", "http://127.0.0.1:8188")));
  PLUVO_ASSERT_OK(Exec(preference("generation_preferences", "", "studio", "all")));
  PLUVO_ASSERT_OK(Exec(preference("account_generation_preferences", "acct", "agent", "video")));
  PLUVO_ASSERT_OK(Exec(entry("e1", "k1", "hero")));

  // Each case breaks one rule and names the extended SQLite code expected, which tells a unique
  // index from a primary key or a check. The other values stay valid: 'studio' with 'image' can
  // fail on the media kind alone, and 'chat' with 'all' on the context alone. The id e2 can appear
  // twice because its first insert is refused. The missing account needs an explicit NOT NULL,
  // since SQLite otherwise accepts NULL in a primary key of this kind.
  const std::vector<Refusal> cases = {
      {"two bookmarks of one address", bookmark("b2", "https://example.com/"),
       SQLITE_CONSTRAINT_UNIQUE},
      {"two connections to one server", connection("c2", "http://127.0.0.1:8188"),
       SQLITE_CONSTRAINT_UNIQUE},
      {"preference for images", preference("generation_preferences", "", "studio", "image"),
       SQLITE_CONSTRAINT_CHECK},
      {"preference for chat", preference("generation_preferences", "", "chat", "all"),
       SQLITE_CONSTRAINT_CHECK},
      {"account preference for images",
       preference("account_generation_preferences", "acct", "agent", "image"),
       SQLITE_CONSTRAINT_CHECK},
      {"account preference for chat",
       preference("account_generation_preferences", "acct", "chat", "video"),
       SQLITE_CONSTRAINT_CHECK},
      {"second global preference of one scope",
       preference("generation_preferences", "", "studio", "all"), SQLITE_CONSTRAINT_PRIMARYKEY},
      {"account preference without an account",
       "INSERT INTO account_generation_preferences (context, media_kind, created_at, updated_at) "
       "VALUES ('agent', 'all', " +
           kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_NOTNULL},
      {"two entries of one kind and slug in a pack", entry("e2", "k1", "hero"),
       SQLITE_CONSTRAINT_UNIQUE},
      {"entry of no pack", entry("e2", "nope", "other"), SQLITE_CONSTRAINT_FOREIGNKEY},
      {"category of no pack",
       "INSERT INTO pack_categories (pack_id, id, label, created_at, updated_at) VALUES ('nope', "
       "'c', 'L', " +
           kT + ", " + kT + ")",
       SQLITE_CONSTRAINT_FOREIGNKEY},
  };
  // The foreign key cases also depend on the connection, as SQLite by default ignores such
  // constraints until they are switched on.
  testing::ExpectRefused(ctx_, *db_, cases);
  // Each account has its own preferences.
  PLUVO_EXPECT_OK(Exec(preference("account_generation_preferences", "other", "agent", "video")));
}

// Two packs are filled alike so that the deletion can be seen to stop at the right one. They may
// share the slug 'hero' and the category id 'c', because both are unique per pack; the entry ids
// need the pack name in them.
TEST_F(SettingsTablesTest, DeletingAPackTakesItsEntriesAndCategories) {
  std::string sql;
  for (const char* pack : {"k1", "k2"}) {
    std::string p = pack;
    // The pack precedes its children in the batch, since each child row must find its parent when
    // it is inserted.
    sql += "INSERT INTO packs (id, name, version, created_at, updated_at) VALUES ('" + p +
           "', 'Pack', '1', " + kT + ", " + kT +
           ");"
           "INSERT INTO pack_entries (id, pack_id, kind, slug, body, created_at, updated_at) "
           "VALUES ('e-" +
           p + "', '" + p + "', 'prompt', 'hero', 'b', " + kT + ", " + kT +
           ");"
           "INSERT INTO pack_categories (pack_id, id, label, created_at, updated_at) VALUES ('" +
           p + "', 'c', 'L', " + kT + ", " + kT + ");";
  }
  PLUVO_ASSERT_OK(Exec(sql));
  PLUVO_ASSERT_OK(Exec("DELETE FROM packs WHERE id = 'k1'"));
  EXPECT_EQ(Count("pack_entries"), 1);
  EXPECT_EQ(Count("pack_categories"), 1);
  // The totals show that one row is left in each table; this shows that the surviving entry
  // belongs to k2, so the cascade followed the deleted pack.
  EXPECT_EQ(Count("pack_entries", "pack_id = 'k2'"), 1);
}

}  // namespace
}  // namespace pluvo::repository
