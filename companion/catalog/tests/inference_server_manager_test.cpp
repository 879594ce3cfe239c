/*
 * Drives InferenceServerManager through whole installs: a local server offers a catalog and a
 * package archive, and the tests look at the folder that results. The archives are real ones, made
 * with the shell and tar, then published together with their size and SHA-256 digest. Most tests
 * put an old package in place first, so that a refused or needless install shows as the file "old"
 * still being there. The rest cover the choice of package id and cache types, the fallback
 * download, the server program on PATH and the order of catalog sources.
 */
#include "companion/catalog/src/inference_server_manager.hpp"
#include "companion/platform/src/system_log.hpp"
#include "core/src/crypto/digest.hpp"
#include "core/src/files.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace orvane_catalog;
using orvane_test::FileServer;
namespace fs = std::filesystem;

// Gives the raw status of std::system; 0 means that the whole command chain succeeded.
int sh(const std::string& command) { return std::system(command.c_str()); }

// The root folder is the manager's data root; the work folder is where archives are built, apart
// from it, so that stray build files do not count as installed ones.
struct ManagerTest : ::testing::Test {
  orvane_test::TempDir root;
  orvane_test::TempDir work;
  FileServer server;
  std::optional<std::string> on_path;
  orvane_companion::Preferences preferences;

  std::string servers() const { return root / "inference-servers"; }

  // An empty catalog_url means the fixture's own /servers.xml. The callbacks capture this, so a
  // test may change on_path or preferences after the manager is built, but the manager must not
  // outlive the fixture.
  InferenceServerManager manager(std::string catalog_url = "", std::string fallback_base = "") {
    InferenceServerManagerSettings s;
    s.data_root = root.path();
    s.catalog_url = catalog_url.empty() ? server.url("/servers.xml") : catalog_url;
    s.package_fallback_base = fallback_base;
    s.preferences = [this] { return preferences; };
    s.hardware = [] {
      orvane_companion::HardwareInfo h;
      // Fixed, so that mainline-m1 is the package chosen whatever machine runs the tests.
      h.cpuTier = orvane_companion::CPUTier::baseline;
      return h;
    };
    s.llama_server_on_path = [this] { return on_path; };
    return InferenceServerManager(s);
  }

  // Builds <name>.tar.gz from the shell commands that fill a fresh folder.
  std::string archive(const std::string& name, const std::string& fill, const std::string& tar_flags = "") {
    // The name picks the source folder, so two archives in one test need different names or their
    // contents mix.
    const std::string src = work / ("src-" + name);
    fs::create_directories(src);
    EXPECT_EQ(sh("cd '" + src + "' && " + fill), 0);
    const std::string out = work / (name + ".tar.gz");
    // The star expands inside the source folder, so entries are stored as "mainline-m1/..."
    // without a leading "./". Extra flags come before it and may add members of their own.
    // Messages from tar are dropped, but its status is still checked.
    EXPECT_EQ(sh("cd '" + src + "' && tar -czf '" + out + "' " + tar_flags + " * 2>/dev/null"), 0);
    return *orvane_core::files::read_file(out);
  }

  // The marker changes the script's text and with it the digest, so packages of different versions
  // differ. The file is created without execute bits, and the alias link stays inside the folder,
  // as a valid package may have.
  std::string good(const std::string& marker = "new") {
    return archive("good-" + marker, "mkdir mainline-m1 && printf '#!/bin/sh\\necho " + marker +
                                         "\\n' > mainline-m1/llama-server && ln -s llama-server mainline-m1/alias");
  }

  // Calling it again replaces both the archive and the catalog. An empty sha stands for the true
  // digest of the bytes; a test passes its own to provoke a mismatch.
  void publish(const std::string& bytes, const std::string& version = "b2", std::string sha = "") {
    server.add("/p.tar.gz", bytes);
    if (sha.empty()) sha = orvane_core::crypto::sha256_hex(bytes);
    server.add("/servers.xml",
               "<orvane-inference-servers><server id=\"mainline-m1\"><variant>mainline</variant><tier>m1</tier><version>" +
                   version + "</version><download><url>" + server.url("/p.tar.gz") + "</url><size-bytes>" +
                   std::to_string(bytes.size()) + "</size-bytes><sha256>" + sha +
                   "</sha256></download></server></orvane-inference-servers>");
  }

  // A complete installed package of version b1, whose server holds just "old" so that any
  // replacement is noticed.
  void install_old() {
    fs::create_directories(servers() + "/mainline-m1");
    ASSERT_TRUE(orvane_core::files::replace_file(servers() + "/mainline-m1/llama-server", "old"));
    fs::permissions(servers() + "/mainline-m1/llama-server", fs::perms(0755));
    ASSERT_TRUE(orvane_core::files::replace_file(servers() + "/mainline-m1/VERSION", "b1"));
  }
};

TEST(InferenceServerManagerStatic, PackageIdAndCacheTypes) {
  orvane_companion::Preferences p;
  using orvane_companion::CPUTier;
  // Only the baseline tier maps to m1; sme and mid both map to rest. A variant that is not known
  // counts as mainline, which is also the default.
  EXPECT_EQ(InferenceServerManager::selectedPackageId(p, CPUTier::baseline), "mainline-m1");
  EXPECT_EQ(InferenceServerManager::selectedPackageId(p, CPUTier::sme), "mainline-rest");
  p.inferenceServerVariant = "turboquant";
  EXPECT_EQ(InferenceServerManager::selectedPackageId(p, CPUTier::mid), "turboquant-rest");
  p.inferenceServerVariant = "other";
  EXPECT_EQ(InferenceServerManager::selectedPackageId(p, CPUTier::baseline), "mainline-m1");
  using V = InferenceServerVariant;
  // The pair is judged one side at a time. On mainline turbo3 turns into q8_0 while f16 next to it
  // stays, and the match is case-sensitive: "Q4_0" becomes q8_0, just like the unknown "x".
  EXPECT_EQ(InferenceServerManager::normalizedCachePair(V::turboquant, "turbo3", "q4_1"), std::make_pair(std::string("turbo3"), std::string("q4_1")));
  EXPECT_EQ(InferenceServerManager::normalizedCachePair(V::mainline, "turbo3", "f16"), std::make_pair(std::string("q8_0"), std::string("f16")));
  EXPECT_EQ(InferenceServerManager::normalizedCachePair(V::mainline, "Q4_0", "x"), std::make_pair(std::string("q8_0"), std::string("q8_0")));
}

TEST_F(ManagerTest, InstallsVerifiesAndRecordsTheVersion) {
  publish(good());
  std::vector<DownloadProgress::Phase> phases;
  auto m = manager();
  auto exe = m.ensureSelectedInstalled([&](const DownloadProgress& p) { phases.push_back(p.phase); });
  ASSERT_TRUE(exe) << exe.error().description();
  EXPECT_EQ(*exe, servers() + "/mainline-m1/llama-server");
  // The archive stores the script without execute bits, so the install itself has to set this
  // mode.
  EXPECT_EQ((fs::status(*exe).permissions() & fs::perms::all), fs::perms(0755));
  EXPECT_EQ(orvane_core::files::read_file(servers() + "/mainline-m1/VERSION"), "b2");
  // The downloaded archive is kept beside the unpacked folder, and the catalog is cached in the
  // data root.
  EXPECT_TRUE(fs::exists(servers() + "/mainline-m1.tar.gz"));
  EXPECT_TRUE(fs::exists(root / "inference-server-catalog.xml"));
  using P = DownloadProgress::Phase;
  // The whole sequence is compared, so a phase that is repeated, added or out of order fails here.
  EXPECT_EQ(phases, (std::vector<P>{P::starting, P::verifying, P::installing, P::done}));
  EXPECT_EQ(m.selectedBinaryIfInstalled(), *exe);
  // Installed and current: no second download.
  const auto asked = server.request_count();
  ASSERT_TRUE(m.ensureSelectedInstalled());
  EXPECT_EQ(server.request_count(), asked + 1);  // the catalog only
}

TEST_F(ManagerTest, VersionWithATrailingNewlineCountsAndANewVersionReplaces) {
  install_old();
  // The newline must not make the installed b2 differ from the catalog's b2. If it did, the
  // package would be installed again and "old" would be gone.
  ASSERT_TRUE(orvane_core::files::replace_file(servers() + "/mainline-m1/VERSION", "b2\n"));
  publish(good("v2"), "b2");
  auto m = manager();
  ASSERT_TRUE(m.ensureSelectedInstalled());
  EXPECT_EQ(orvane_core::files::read_file(servers() + "/mainline-m1/llama-server"), "old");

  // The same manager sees the new catalog, so the one from the previous call is not held on to.
  publish(good("v3"), "b3");
  ASSERT_TRUE(m.ensureSelectedInstalled());
  EXPECT_NE(orvane_core::files::read_file(servers() + "/mainline-m1/llama-server"), "old");
  EXPECT_EQ(orvane_core::files::read_file(servers() + "/mainline-m1/VERSION"), "b3");
}

TEST_F(ManagerTest, AFailedPrimaryDownloadFallsBack) {
  auto log = std::make_shared<orvane_platform::CapturingSystemLog>();
  // The capturing sink has to be in place before the install, since the log line is the only trace
  // of the failed first attempt. The normal sink is put back at the end.
  orvane_platform::set_system_log(log);
  const std::string bytes = good();
  publish(bytes);
  server.script("/p.tar.gz", {FileServer::Step::status_only(500)});
  // The fallback address is the base plus the package id and ".tar.gz". The bytes are the same, so
  // the digest in the catalog fits this copy too.
  server.add("/fallback/mainline-m1.tar.gz", bytes);
  auto m = manager("", server.url("/fallback/"));
  auto exe = m.ensureSelectedInstalled();
  ASSERT_TRUE(exe) << exe.error().description();
  bool logged = false;
  for (const auto& line : log->lines())
    logged |= line.message == "InferenceServerManager: primary download failed (Inference Server download failed: HTTP 500 from " +
                                  server.url("/p.tar.gz") + "), retrying from GitHub";
  EXPECT_TRUE(logged);
  orvane_platform::set_system_log(orvane_platform::syslog_sink());
}

TEST_F(ManagerTest, UpperCaseDigestIsRefused) {
  install_old();
  const std::string bytes = good();
  std::string upper = orvane_core::crypto::sha256_hex(bytes);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(bytes, "b2", upper);
  // The digest is right except for its case, so this pins an exact comparison with lower-case hex.
  // The partial download is removed and the installed package is left as it was.
  auto result = manager().ensureSelectedInstalled();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description(), "Inference Server package checksum mismatch. Expected " + upper + ", got " +
                                              orvane_core::crypto::sha256_hex(bytes) + ".");
  EXPECT_FALSE(fs::exists(servers() + "/mainline-m1.tar.gz.partial"));
  EXPECT_EQ(orvane_core::files::read_file(servers() + "/mainline-m1/llama-server"), "old");
}

TEST_F(ManagerTest, HostileArchivesAreRefusedAndTheOldPackageStays) {
  struct Case {
    const char* name;
    std::string fill;
    std::string flags;
  };
  // Each archive breaks one rule about layout, entry type or path. The flag -P makes tar keep a
  // leading "/" or "../", which it would otherwise strip, so that such names really reach the
  // extraction. A server that is itself a link is refused even though its target lies within the
  // package.
  const std::vector<Case> cases = {
      {"absolute", "mkdir -p mainline-m1 && echo x > mainline-m1/llama-server", "-P '" + (work / "abs-target") + "'"},
      {"dotdot", "mkdir -p mainline-m1 inner && echo x > mainline-m1/llama-server && echo y > ../evil-dotdot", "-P ../evil-dotdot"},
      {"escaping link", "mkdir mainline-m1 && echo x > mainline-m1/llama-server && ln -s ../../.. mainline-m1/up", ""},
      {"absolute link", "mkdir mainline-m1 && echo x > mainline-m1/llama-server && ln -s /etc/passwd mainline-m1/pw", ""},
      {"two top folders", "mkdir mainline-m1 other && echo x > mainline-m1/llama-server", ""},
      {"server as a link", "mkdir mainline-m1 && echo x > mainline-m1/real && ln -s real mainline-m1/llama-server", ""},
      {"no server", "mkdir mainline-m1 && echo x > mainline-m1/other", ""},
      {"fifo", "mkdir mainline-m1 && echo x > mainline-m1/llama-server && mkfifo mainline-m1/pipe", ""},
      {"not gzip", "echo x > plain", ""},
  };
  // Must exist before the loop, because tar reads it as a member of the first archive.
  ASSERT_TRUE(orvane_core::files::replace_file(work / "abs-target", "abs"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back each round, so that every case starts from the same b1 package.
    install_old();
    std::string bytes = archive(std::to_string(n++), c.fill, c.flags);
    // The archive built for this case is thrown away; its fill only has to succeed.
    if (std::string(c.name) == "not gzip") bytes = "plain bytes, not an archive";
    // The digest is computed from the bad bytes, so the checksum passes and the refusal comes from
    // the extraction step, as the error kind shows.
    publish(bytes);
    auto result = manager().ensureSelectedInstalled();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, InferenceServerManagerError::Kind::extractionFailed) << result.error().description();
    EXPECT_EQ(result.error().description().rfind("Inference Server package could not be installed: ", 0), 0u);
    EXPECT_EQ(orvane_core::files::read_file(servers() + "/mainline-m1/llama-server"), "old");
    EXPECT_EQ(orvane_core::files::read_file(servers() + "/mainline-m1/VERSION"), "b1");
    EXPECT_FALSE(fs::exists(servers() + "/other"));
    EXPECT_FALSE(fs::exists(servers() + "/pw"));
    EXPECT_FALSE(fs::exists(root / "evil-dotdot"));
    // No staging folder is left behind.
    for (const auto& entry : fs::directory_iterator(servers()))
      EXPECT_EQ(entry.path().filename().string().rfind(".staging-", 0), std::string::npos);
  }
}

TEST_F(ManagerTest, NoCatalogUsesLlamaServerOnPathElseFails) {
  // Nothing is expected to listen on port 1, and the data root holds no cached catalog, so there
  // is no catalog at all.
  auto m = manager("https://127.0.0.1:1/none.xml");
  auto result = m.ensureSelectedInstalled();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description(), "Inference Server catalog is unavailable.");
  // Set after the manager was built; it is picked up through the callback at the next call.
  on_path = "/opt/bin/llama-server";
  EXPECT_EQ(m.ensureSelectedInstalled(), "/opt/bin/llama-server");

  // A catalog without this machine's package: the program on PATH, else
  // packageUnavailable.
  server.add("/servers.xml", "<orvane-inference-servers/>");
  auto n = manager();
  EXPECT_EQ(n.ensureSelectedInstalled(), "/opt/bin/llama-server");
  on_path.reset();
  // With a catalog at hand the error names the missing package, unlike the message above for no
  // catalog.
  EXPECT_EQ(n.ensureSelectedInstalled().error().description(), "Inference Server package is unavailable: mainline-m1");
}

TEST_F(ManagerTest, CatalogSourcesInOrder) {
  server.add("/servers.xml", "not xml at all");
  auto m = manager();
  EXPECT_FALSE(m.catalog());
  // A body that does not parse must not be stored as the cached catalog.
  EXPECT_FALSE(fs::exists(root / "inference-server-catalog.xml"));
  ASSERT_TRUE(orvane_core::files::replace_file(root / "inference-server-catalog.xml", "<orvane-inference-servers><version>5</version></orvane-inference-servers>"));
  auto c = m.catalog();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->version, 5);
  // The opening root tag is 26 characters long, so version is found at offset 26 only if the cache
  // file still starts as written above, not with the server's bad text.
  EXPECT_EQ(orvane_core::files::read_file(root / "inference-server-catalog.xml")->find("<version>5"), 26u);
}

} // namespace
