// orvane-companion's command-line modes, run as the real program with HOME
// in a temporary folder.
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using orvane_test::ProcessOptions;
using orvane_test::ProcessResult;
using orvane_test::TempDir;

// Gives each test its own temporary home and helpers to fill it and run the program there.
// googletest builds a new fixture per test, so files made by one test are not seen by the next.
class CompanionCli : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    const std::string& program = ORVANE_COMPANION_BIN) {
    ProcessOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    // Set after the caller's variables, so it wins over a HOME among them and the program works in
    // the temporary folder.
    options.env["HOME"] = home.path();
    return orvane_test::run_process(program, options);
  }
  void touch(const std::string& path) {
    // Makes the parent folders first, since ofstream does not create them. The single byte is no
    // real content; it merely makes the file exist.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  // The default data folder. Tests that set XDG_DATA_HOME build their paths themselves.
  std::string data(const std::string& name) { return home / (".local/share/orvane/" + name); }
  TempDir home;
};

// Compares both streams whole, so an extra line or a warning fails the test too.
TEST_F(CompanionCli, Version) {
  const auto result = run({"--version"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "orvane-companion dev (build 0)\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(CompanionCli, StatusWithAndWithoutVaultFiles) {
  const std::string bin_dir = std::filesystem::path(ORVANE_COMPANION_BIN).parent_path();
  // Builds the complete status text, with just the two exists flags and the database path varying.
  // The column spacing is part of what is compared.
  auto expected = [&](bool seal, bool enc, const std::string& db) {
    return "bundle id:        com.quelk.orvane\n"
           "zozire binary:    " + bin_dir + "/orvane-standalone\n"
           "database:         " + db + "\n"
           "log:              " + home.path() + "/.local/state/orvane/log/orvane.log\n"
           "vault.seal:       " + data("vault.seal") + "  exists=" + (seal ? "true" : "false") + "\n"
           "vault.enc:        " + data("vault.enc") + "  exists=" + (enc ? "true" : "false") + "\n"
           "zozire state:     not running (--status invokes via CLI; the companion process owns the supervisor)\n";
  };
  // The home is still empty here: missing files are reported as exists=false and the exit code
  // stays 0.
  auto result = run({"--status"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, expected(false, false, data("orvane.db")));
  EXPECT_EQ(result.err, "");
  // The build puts the gateway there: the file named is the real one.
  EXPECT_EQ(orvane_test::run_process(bin_dir + "/orvane-standalone", {.args = {"version"}}).exit_code, 0);

  // Only one of the two files is made, which shows that each flag follows its own file.
  touch(data("vault.seal"));
  // --status wins over --version when both are given. The database path is printed as the variable
  // gives it, though the test creates no such file.
  result = run({"--status", "--version"}, {{"ORVANE_DB_PATH", "/srv/orvane/gateway.db"}});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, expected(true, false, "/srv/orvane/gateway.db"));
  // Nothing was created by looking.
  EXPECT_FALSE(std::filesystem::exists(home / ".local/state"));
}

TEST_F(CompanionCli, TheGatewayIsLookedForAmongTheResourcesFirst) {
  TempDir install;
  const std::string program = install / "orvane-companion";
  // Running a copy from a folder of its own makes "beside the executable" mean that folder, away
  // from the gateway in the build folder.
  std::filesystem::copy_file(ORVANE_COMPANION_BIN, program);
  auto gateway_line = [&] {
    const auto out = run({"--status"}, {}, program).out;
    const auto start = out.find("zozire binary:    ");
    // The label is 18 characters long. For a 20-character path the newline is at start + 38, and
    // 38 - 18 gives the 20 characters to cut out.
    return out.substr(start + 18, out.find('\n', start) - start - 18);
  };
  // Nothing exists at this path yet, so the fallback is named without a check that it is there.
  EXPECT_EQ(gateway_line(), install / "orvane-standalone");
  // A plain file without execute permission is enough to make the resources folder win.
  touch(install / "resources/orvane-standalone");
  EXPECT_EQ(gateway_line(), install / "resources/orvane-standalone");
}

TEST_F(CompanionCli, UninstallWipesTheVaultAndItsPasswordAndKeepsTheRest) {
  // config.json and orvane.db are made to show that they outlive the uninstall.
  for (const auto& name : {"vault.seal", "vault.enc", "config.json", "orvane.db"}) touch(data(name));
  touch(data("desktop-vault-password"));
  // Where an earlier installation kept it.
  touch(home / ".config/orvane/desktop-vault-password");
  touch(home / "Library/LaunchAgents/com.quelk.orvane.zozire.plist");
  touch(home / ".local/state/orvane/log/orvane.log");
  // --status is asked too: the uninstall wins and nothing goes to standard output.
  const auto result = run({"--status", "--uninstall"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  // The vault line is a fixed text with a tilde, while the database line carries the real path.
  EXPECT_EQ(result.err,
            "[orvane-companion] uninstalling\n"
            "[orvane-companion] vault wiped (~/.local/share/orvane/vault.{seal,enc})\n"
            "[orvane-companion] uninstall complete (db at " + data("orvane.db") + " preserved)\n");
  EXPECT_FALSE(std::filesystem::exists(data("vault.seal")));
  EXPECT_FALSE(std::filesystem::exists(data("vault.enc")));
  EXPECT_FALSE(std::filesystem::exists(data("desktop-vault-password")));
  EXPECT_FALSE(std::filesystem::exists(home / ".config/orvane/desktop-vault-password"));
  EXPECT_FALSE(std::filesystem::exists(home / "Library/LaunchAgents/com.quelk.orvane.zozire.plist"));
  EXPECT_TRUE(std::filesystem::exists(data("config.json")));
  EXPECT_TRUE(std::filesystem::exists(data("orvane.db")));
  EXPECT_TRUE(std::filesystem::exists(home / ".local/state/orvane/log/orvane.log"));
}

TEST_F(CompanionCli, UninstallWithoutVaultFilesAndWithAnXdgConfigFolder) {
  // XDG_CONFIG_HOME moves the folder searched for the older password file, which would otherwise
  // be .config in the home.
  const std::string config = home / "xdg";
  touch(config + "/orvane/desktop-vault-password");
  touch(data("desktop-vault-password"));
  const auto result = run({"--uninstall"}, {{"XDG_CONFIG_HOME", config}, {"ORVANE_DB_PATH", "/data/g.db"}});
  EXPECT_EQ(result.exit_code, 0);
  // Neither vault.seal nor vault.enc was created, yet the wipe is reported as done, because
  // missing files are no failure.
  EXPECT_EQ(result.err,
            "[orvane-companion] uninstalling\n"
            "[orvane-companion] vault wiped (~/.local/share/orvane/vault.{seal,enc})\n"
            "[orvane-companion] uninstall complete (db at /data/g.db preserved)\n");
  EXPECT_FALSE(std::filesystem::exists(config + "/orvane/desktop-vault-password"));
  EXPECT_FALSE(std::filesystem::exists(data("desktop-vault-password")));
}

TEST_F(CompanionCli, VaultAndItsPasswordFollowXdgDataHome) {
  // Everything is created below this root and nothing in the default data folder, so exists=true
  // can only come from following the variable.
  const std::string root = home / "xdg-data";
  for (const auto& name : {"vault.seal", "vault.enc", "desktop-vault-password", "config.json"})
    touch(root + "/orvane/" + name);
  const auto status = run({"--status"}, {{"XDG_DATA_HOME", root}});
  // Searches for whole lines, newline included, so a longer path with the same beginning would not
  // match.
  EXPECT_NE(status.out.find("database:         " + root + "/orvane/orvane.db\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("vault.seal:       " + root + "/orvane/vault.seal  exists=true\n"), std::string::npos)
      << status.out;
  const auto result = run({"--uninstall"}, {{"XDG_DATA_HOME", root}});
  EXPECT_EQ(result.exit_code, 0);
  for (const auto& name : {"vault.seal", "vault.enc", "desktop-vault-password"})
    EXPECT_FALSE(std::filesystem::exists(root + "/orvane/" + name)) << name;
  // Moving the data folder does not widen the wipe: the settings beside the vault stay.
  EXPECT_TRUE(std::filesystem::exists(root + "/orvane/config.json"));
}

TEST_F(CompanionCli, AWipeFailureIsReportedAndTheRestStillRuns) {
  // A folder with something in it where the sealed secret should be cannot be removed.
  touch(data("vault.seal/inside"));
  // Needed for the last check: vault.enc is removed after vault.seal, so its survival shows where
  // the wipe stopped.
  touch(data("vault.enc"));
  const auto result = run({"--uninstall"});
  // A failed wipe does not change the exit code; it shows only as a line on standard error.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err,
            "[orvane-companion] uninstalling\n"
            "[orvane-companion] vault wipe: remove " + data("vault.seal") + ": Directory not empty\n"
            "[orvane-companion] uninstall complete (db at " + data("orvane.db") + " preserved)\n");
  // The wipe stops at its first failure.
  EXPECT_TRUE(std::filesystem::exists(data("vault.enc")));
}

TEST_F(CompanionCli, WithoutAModeTheApplicationIsHandedOver) {
  const auto result = run({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // Only the prefix is checked, leaving the wording after it open.
  EXPECT_NE(result.err.find("[orvane-companion] "), std::string::npos);
}

} // namespace
