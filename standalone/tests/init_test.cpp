// `orvane-standalone init` end to end, through the real binary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "db_fixture.hpp"

namespace {

// NO_COLOR is set after the caller's map is moved in, so it wins over any value there and the
// output can be compared as plain text.
orvane_test::ProcessResult init(std::map<std::string, std::string> env) {
  orvane_test::ProcessOptions o;
  o.args = {"init"};
  o.env = std::move(env);
  o.env["NO_COLOR"] = "1";
  return orvane_test::run_process(ORVANE_STANDALONE_BIN, o);
}

// Each entry is the text before one newline, without it. "a\nb\n" gives "a" and "b": after the
// second newline start equals the size and the loop ends, so no empty entry trails.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

} // namespace

TEST(Init, CreatesFoldersAndDatabaseAndIsIdempotent) {
  orvane_test::TempDir home;
  const auto db = home / ".local/share/orvane/orvane.db";
  // The second run meets the folder and database the first one left, and must exit 0 with the same
  // three lines.
  for (int run = 0; run < 2; ++run) {
    auto r = init({{"HOME", home.path()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Only the shape of the prefix is checked, as the time differs on each run: six fraction
    // digits, Z, then two spaces before INFO.
    const std::regex ts(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO orvane_standalone: )");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, ts)) << l;
    EXPECT_TRUE(lines[0].ends_with("opening SQLite audit store path=" + db));
    EXPECT_TRUE(lines[1].ends_with("SQLite audit store ready (WAL mode)"));
    EXPECT_TRUE(lines[2].ends_with("init complete; exiting"));
  }
  // Read after both runs, so the counts also show that the second one added no migration row and
  // no second key.
  auto pool = orvane_test::open_pool(db);
  EXPECT_EQ(orvane_test::scalar(pool, "SELECT count(*) FROM _orvane_migrations"), "7");
  EXPECT_EQ(orvane_test::scalar(pool, "SELECT count(*) FROM api_keys"), "1");
}

// The database holds the audit log and sealed keys: it and the WAL files
// beside it are this user's alone, whatever the file-creation mask allows.
TEST(Init, DatabaseAndItsWalFilesArePrivate) {
  orvane_test::TempDir home;
  const auto db = home / ".local/share/orvane/orvane.db";
  // A mask of 022 would let new files come out as 0644, so the 0600 expected below has to be the
  // program's own doing. The child process inherits the mask.
  const mode_t old_mask = ::umask(022);
  auto r = init({{"HOME", home.path()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The pool must stay open until the stat calls: SQLite deletes the -wal and -shm files when the
  // last connection closes. The insert makes sure that they exist.
  auto pool = orvane_test::open_pool(db);
  ASSERT_EQ(orvane_test::exec(pool, "INSERT INTO settings (key, value) VALUES ('k', '1')"), "");
  ::umask(old_mask);
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((db + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST(Init, WithoutHomeUsesTheWorkingFolder) {
  orvane_test::TempDir cwd;
  orvane_test::ProcessOptions o;
  o.args = {"init"};
  // HOME has to be taken out of the child's environment, since otherwise the default path would be
  // built from it and not from the working folder.
  o.unset = {"HOME"};
  o.env["NO_COLOR"] = "1";
  o.cwd = cwd.path();
  auto r = orvane_test::run_process(ORVANE_STANDALONE_BIN, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("path=./.local/share/orvane/orvane.db"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(cwd / ".local/share/orvane/orvane.db"));
}

TEST(Init, StartupErrorsExitOne) {
  orvane_test::TempDir dir;
  // A regular file used as a folder fails with "Not a directory" for every user, root included,
  // which a folder without write permission would not.
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  struct Case {
    std::string db_path;
    std::string err;
  };
  const Case cases[] = {
      {"", "Error: the database path is empty; set ORVANE_DB_PATH to a file path, or unset it for "
           "the default under the home folder\n"},
      {dir / "blocker/sub/o.db",
       "Error: cannot create the database folder " + (dir / "blocker/sub") + ": Not a directory\n"},
      {"sqlite://" + (dir / "blocker/sub/o.db"),
       "Error: cannot create the database folder " + (dir / "blocker/sub") + ": Not a directory\n"},
      {"sqlite:" + (dir / "x.db") + "?mode=fast", "Error: unknown value `fast` for `mode` in the database path\n"},
  };
  for (const auto& c : cases) {
    // HOME points at the test folder, so a fallback to the default path would leave a .local
    // folder there. The check after the loop looks for it.
    auto r = init({{"ORVANE_DB_PATH", c.db_path}, {"HOME", dir.path()}});
    EXPECT_EQ(r.exit_code, 1) << c.db_path;
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find("opening SQLite audit store"), std::string::npos);
    EXPECT_EQ(r.out.find("SQLite audit store ready"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".local"));
}

TEST(Init, SchemeFormsCreateTheFileFolderAndNothingElse) {
  orvane_test::TempDir cwd;
  const std::string cases[] = {"sqlite://" + (cwd / "abs/one/o.db"), "sqlite:" + (cwd / "abs/two/o.db"),
                               "sqlite://rel/three/o.db", "sqlite:rel/four/o.db?mode=rwc"};
  for (const auto& db_path : cases) {
    orvane_test::ProcessOptions o;
    o.args = {"init"};
    o.env = {{"ORVANE_DB_PATH", db_path}, {"HOME", cwd.path()}, {"NO_COLOR", "1"}};
    o.cwd = cwd.path();
    auto r = orvane_test::run_process(ORVANE_STANDALONE_BIN, o);
    EXPECT_EQ(r.exit_code, 0) << db_path << ": " << r.err;
  }
  for (const char* file : {"abs/one/o.db", "abs/two/o.db", "rel/three/o.db", "rel/four/o.db"}) {
    EXPECT_TRUE(std::filesystem::exists(cwd / file)) << file;
  }
  // Only the two folders above were made in the working folder.
  std::vector<std::string> entries;
  // A scheme or query mistaken for part of the path would show up here as an extra entry.
  // Iteration order is unspecified, hence the sort.
  for (const auto& e : std::filesystem::directory_iterator(cwd.path())) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"abs", "rel"}));
}

TEST(Init, ModifiedMigrationStopsTheStartup) {
  orvane_test::TempDir dir;
  const auto db = dir / "o.db";
  ASSERT_EQ(init({{"ORVANE_DB_PATH", db}}).exit_code, 0);
  {
    // The inner scope closes the pool before the second run opens the same file.
    auto pool = orvane_test::open_pool(db);
    // Only the row of version 3 changes, which is why the error must name migration 3.
    ASSERT_EQ(orvane_test::exec(pool, "UPDATE _orvane_migrations SET checksum = zeroblob(48) WHERE "
                                      "version = 3"),
              "");
  }
  auto r = init({{"ORVANE_DB_PATH", db}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: migration 3 was previously applied but has been modified\n");
}
