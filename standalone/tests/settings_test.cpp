// The settings map's reload rules, on a real database.
#include <gtest/gtest.h>

#include "core/src/crypto/master_key.hpp"
#include "core/src/log.hpp"
#include "standalone/src/settings.hpp"
#include "standalone/src/sqlite/store.hpp"
#include "store_fixture.hpp"

using namespace orvane_standalone;
using orvane_core::json::Json;

namespace {

// The character must be a hex digit: 64 of them make the 32 bytes of a key, so 'a' and 'b' give
// two different valid keys.
std::shared_ptr<const orvane_core::crypto::MasterKey> key_of(char c) {
  return orvane_core::crypto::MasterKey::from_text(std::string(64, c)).value().value();
}

class SettingsRefresh : public orvane_test::StoreTest {
 protected:
  // Captures from trace level up, because the refresh summary is looked for as well as the
  // warnings and errors.
  SettingsRefresh() : StoreTest("trace") {}

  // Replaces an existing row with the same key. The value is stored as the raw text given, valid
  // JSON or not.
  void put(const std::string& key, const std::string& value) {
    auto r = pool().run([&](sqlite::Connection& c) {
      return c.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
    });
    ASSERT_TRUE(r);
  }
  int count(const std::string& part) { return static_cast<int>(log_.count(part)); }
};

} // namespace

// Refreshes one map three times over the same rows, with the right key, a wrong key and no key, so
// each pass must overwrite what the last one stored.
TEST_F(SettingsRefresh, ValuesAndEnvelopes) {
  auto right = key_of('a');
  const auto envelope = orvane_core::json::dump(right->encrypt("sk-secret-1").value());
  put("plain.json", R"({"temperature":0.2})");
  put("not.json", "abc");
  put("providers.openai.api_key", envelope);
  put("providers.clear.api_key", R"("sk-clear")");
  put("desktop.port", envelope);  // not a sensitive key: stays the object

  auto map = settings::new_map();
  ASSERT_TRUE(settings::refresh(pool(), map, right.get()));
  auto m = map->load();
  EXPECT_EQ(m->size(), 5u);
  EXPECT_EQ(m->at("plain.json"), Json::parse(R"({"temperature":0.2})"));
  // Text that is not JSON is kept as a string and does not fail the refresh.
  EXPECT_EQ(m->at("not.json"), Json("abc"));
  EXPECT_EQ(m->at("providers.openai.api_key"), Json("sk-secret-1"));
  EXPECT_EQ(m->at("providers.clear.api_key"), Json("sk-clear"));
  EXPECT_TRUE(m->at("desktop.port").is_object());
  // Two rows hold the same envelope, but only the one under an api_key name is opened, hence
  // decrypted=1.
  EXPECT_EQ(count("settings cache refreshed count=5 decrypted=1"), 1);

  ASSERT_TRUE(settings::refresh(pool(), map, key_of('b').get()));
  // The clear text of the first pass must not survive a failed decryption: null replaces it.
  EXPECT_TRUE(map->load()->at("providers.openai.api_key").is_null());
  EXPECT_EQ(count("ERROR orvane_standalone::settings: decrypt failed; storing null setting_key=providers.openai.api_key "
                  "error=decryption failed (master key mismatch or value corrupted)"),
            1);
  EXPECT_EQ(count("WARN orvane_standalone::settings: some encrypted settings could not be decrypted decrypt_failed=1 "
                  "encrypted_no_key=0"),
            1);

  // A missing key is no error for the refresh as a whole, and it is counted apart from a failed
  // decryption.
  ASSERT_TRUE(settings::refresh(pool(), map, nullptr));
  EXPECT_TRUE(map->load()->at("providers.openai.api_key").is_null());
  EXPECT_EQ(count("some encrypted settings could not be decrypted decrypt_failed=0 encrypted_no_key=1"), 1);
  for (const auto& l : log_.lines()) EXPECT_EQ(l.find("sk-secret-1"), std::string::npos) << l;
}

TEST_F(SettingsRefresh, DeletedRowsGoAndFailuresKeepTheMap) {
  put("a", "1");
  auto map = settings::new_map();
  ASSERT_TRUE(settings::refresh(pool(), map, nullptr));
  const auto before = map->load();  // a reader keeps its snapshot
  ASSERT_EQ(exec("DELETE FROM settings"), "");
  ASSERT_TRUE(settings::refresh(pool(), map, nullptr));
  EXPECT_TRUE(map->load()->empty());
  // The refresh put a new map in place and did not empty the one this reader holds.
  EXPECT_EQ(before->size(), 1u);

  put("b", "2");
  ASSERT_TRUE(settings::refresh(pool(), map, nullptr));
  // With the table renamed the query itself fails, unlike the empty table above, which is a valid
  // result and clears the map.
  ASSERT_EQ(exec("ALTER TABLE settings RENAME TO settings_gone"), "");
  auto r = settings::refresh(pool(), map, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no such table: settings"), std::string::npos);
  // A failed refresh leaves the last good values readable.
  EXPECT_EQ(map->load()->count("b"), 1u);
}
