// The constraints of the schema, exercised with real statements.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "standalone/src/console/providers/chat.hpp"
#include "standalone/src/sqlite/store.hpp"

using orvane_test::exec;
using orvane_test::scalar;
namespace store = orvane_standalone::sqlite::store;
namespace chat = orvane_standalone::console::chat;

// Gives each test a freshly opened database file in its own temporary directory, so rows inserted
// by one test are not seen by another. The tests send raw SQL through the pool and compare text:
// exec gives an empty string on success and the error message on failure, while scalar gives the
// single result value as a string.
class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::SqliteAuditStore::open(dir_ / "o.db");
    // A fatal failure here leaves SetUp before the result is dereferenced, and googletest then
    // skips the test body, so pool() is not called on an empty optional.
    ASSERT_TRUE(s) << s.error().message;
    store_.emplace(std::move(*s));
  }
  const orvane_standalone::sqlite::Pool& pool() { return store_->pool(); }

  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // while the directory object still exists.
  orvane_test::TempDir dir_;
  std::optional<store::SqliteAuditStore> store_;
};

TEST_F(Schema, TablesOfANewDatabase) {
  // The inner query sorts the names before group_concat joins them. The underscore sorts before
  // lowercase letters, which puts _orvane_migrations first. A new table must be added to this
  // string at its sorted place.
  EXPECT_EQ(scalar(pool(), "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                           "type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "_orvane_migrations,api_keys,audit_logs,backends,console_sessions,console_users,meta,"
            "model_prices,rollup_hourly_by_server,rollup_hourly_key,rollup_hourly_model,"
            "rollup_hourly_overall,settings");
  // _orvane_migrations, meta and model_prices are left out, so this loop makes no claim about
  // their rows.
  for (const char* t : {"audit_logs", "api_keys", "backends", "settings", "console_users",
                        "console_sessions", "rollup_hourly_overall", "rollup_hourly_by_server",
                        "rollup_hourly_model", "rollup_hourly_key"}) {
    EXPECT_EQ(scalar(pool(), std::string("SELECT count(*) FROM ") + t), "0") << t;
  }
  EXPECT_EQ(scalar(pool(), "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"),
            "0");
}

TEST_F(Schema, BackendTypesAndNames) {
  const char* types[] = {"ollama", "llamacpp", "vllm", "lmstudio", "mlx", "openai",
                         "nvidia", "openrouter", "deepseek", "kimi", "minimax",
                         "azure_openai", "anthropic", "gemini", "bedrock", "aggregate"};
  int i = 0;
  for (const char* t : types) {
    // The counter makes id and name differ per row (id0/n0, id1/n1 and so on), so the unique name
    // rule cannot reject a row and only the type is under test.
    EXPECT_EQ(exec(pool(), "INSERT INTO backends (id, name, type, base_url) VALUES ('id" +
                               std::to_string(i) + "', 'n" + std::to_string(i) + "', '" + t +
                               "', 'u')"),
              "")
        << t;
    ++i;
  }
  // The type differs from an accepted one only in case, so the check is case-sensitive. 275 is
  // SQLite's extended code for a CHECK violation: 19 + 1 * 256.
  EXPECT_NE(exec(pool(), "INSERT INTO backends (id, name, type, base_url) VALUES ('x', 'x', "
                         "'Ollama', 'u')")
                .find("(code: 275) CHECK constraint failed"),
            std::string::npos);
  ASSERT_EQ(exec(pool(), "INSERT INTO backends (id, name, type, base_url) VALUES ('l1', 'local', "
                         "'mlx', 'u')"),
            "");
  // The id is new and the name differs only in case, so the error must come from a
  // case-insensitive unique name.
  EXPECT_NE(exec(pool(), "INSERT INTO backends (id, name, type, base_url) VALUES ('l2', 'Local', "
                         "'mlx', 'u')")
                .find("UNIQUE constraint failed: backends.name"),
            std::string::npos);
  // Reads defaults the insert left out: two empty arrays, an empty object, then is_active 1 and
  // is_healthy 0.
  EXPECT_EQ(scalar(pool(), "SELECT available_models || disabled_models || model_aliases || "
                           "is_active || is_healthy FROM backends WHERE id = 'l1'"),
            "[][]{}10");
}

TEST_F(Schema, ConsoleUsersAndSessions) {
  ASSERT_EQ(exec(pool(), "INSERT INTO console_users (id, username, password_hash) VALUES ('u1', "
                         "'Ann', 'h')"),
            "");
  EXPECT_EQ(scalar(pool(), "SELECT role FROM console_users"), "admin");
  // Names are unique without regard to ASCII case.
  EXPECT_NE(exec(pool(), "INSERT INTO console_users (id, username, password_hash) VALUES ('u2', "
                         "'ann', 'h')")
                .find("UNIQUE constraint failed: console_users.username"),
            std::string::npos);
  EXPECT_NE(exec(pool(), "INSERT INTO console_users (id, username, password_hash, role) VALUES "
                         "('u3', 'bob', 'h', 'root')")
                .find("CHECK constraint failed"),
            std::string::npos);
  ASSERT_EQ(exec(pool(), "INSERT INTO console_sessions (token_hash, user_id, expires_at) VALUES "
                         "('t1', 'u1', 'x')"),
            "");
  // SQLite enforces foreign keys per connection, so this also shows that the pool's connection has
  // enforcement on.
  EXPECT_NE(exec(pool(), "INSERT INTO console_sessions (token_hash, user_id, expires_at) VALUES "
                         "('t2', 'nobody', 'x')")
                .find("FOREIGN KEY constraint failed"),
            std::string::npos);
  // Deleting the user must succeed and take session t1 with it, leaving a count of 0.
  ASSERT_EQ(exec(pool(), "DELETE FROM console_users WHERE id = 'u1'"), "");
  EXPECT_EQ(scalar(pool(), "SELECT count(*) FROM console_sessions"), "0");
}

TEST_F(Schema, AuditKeyForeignKey) {
  ASSERT_EQ(exec(pool(), "INSERT INTO api_keys (id, name, key_hash) VALUES ('k1', 'n', 'h1');"
                         "INSERT INTO audit_logs (id, ts, model_id, server_id, api_key_id) "
                         "VALUES (1, 't', 'm', 's', 'k1')"),
            "");
  EXPECT_NE(exec(pool(), "INSERT INTO audit_logs (id, ts, model_id, server_id, api_key_id) "
                         "VALUES (2, 't', 'm', 's', 'missing')")
                .find("FOREIGN KEY constraint failed"),
            std::string::npos);
  // Deleting a key keeps its audit row and clears the reference, which scalar renders as the text
  // NULL.
  ASSERT_EQ(exec(pool(), "DELETE FROM api_keys WHERE id = 'k1'"), "");
  EXPECT_EQ(scalar(pool(), "SELECT api_key_id FROM audit_logs WHERE id = 1"), "NULL");
  // Only row 1 was stored, and its defaults 200, 0 and 0 join to 20000.
  EXPECT_EQ(scalar(pool(), "SELECT status_code || latency_ms || aggregated FROM audit_logs"),
            "20000");
}

TEST_F(Schema, DesktopChatKeyRowIsInsertedOnceAndNeverChanged) {
  ASSERT_TRUE(chat::ensure_desktop_sentinel_key(pool()));
  EXPECT_EQ(scalar(pool(), "SELECT name || '|' || key_hash || '|' || is_active FROM api_keys "
                           "WHERE id = '13956874-6231-0795-0852-463325331635'"),
            "Orvane Desktop|__orvane_desktop_chat_sentinel__not_a_real_sha256__|1");
  // A SHA-256 digest in hex has 64 characters, so a marker of 51 can never equal one.
  EXPECT_EQ(chat::kDesktopChatKeyMarker.size(), 51u);
  ASSERT_EQ(exec(pool(), "UPDATE api_keys SET name = 'Mine', is_active = 0"), "");
  // The second call must report success although the row exists, and keep the edits: Mine,
  // is_active 0 and one row give Mine01.
  ASSERT_TRUE(chat::ensure_desktop_sentinel_key(pool()));
  EXPECT_EQ(scalar(pool(), "SELECT name || is_active || count(*) FROM api_keys"), "Mine01");
}
