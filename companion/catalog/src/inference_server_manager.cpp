/*
 * Finds, downloads and installs the llama-server package that fits the preferences and the CPU.
 * ensureSelectedInstalled is the way in: it picks a package id, looks it up in the catalog and
 * returns the installed executable if its version is current, or else runs downloadAndInstall.
 * That method fetches to a partial file, compares the SHA-256, unpacks through extract and writes
 * VERSION last. Each step depends on the one before: nothing is unpacked before its digest
 * matched, and the old package is not removed before the new tree passed check_layout.
 */
#include "companion/catalog/src/inference_server_manager.hpp"

#include "companion/app/src/paths.hpp"
#include "companion/catalog/src/file_digest.hpp"
#include "companion/catalog/src/remote_fetch.hpp"
#include "companion/catalog/src/xml_events.hpp"
#include "companion/platform/src/processes.hpp"
#include "companion/platform/src/system_log.hpp"
#include "core/src/crypto/digest.hpp"
#include "core/src/files.hpp"
#include "core/src/http_client/url.hpp"
#include "core/src/local_models/files.hpp"

#include <array>
#include <filesystem>
#include <mutex>

namespace orvane_catalog {

namespace fs = std::filesystem;
using Error = InferenceServerManagerError;
using Kind = InferenceServerManagerError::Kind;

std::string InferenceServerManagerError::description() const {
  switch (kind) {
    case Kind::packageUnavailable: return "Inference Server package is unavailable: " + payload;
    case Kind::downloadFailed: return "Inference Server download failed: " + payload;
    // This kind uses expected and got; the others carry their detail, if any, in payload.
    case Kind::checksumMismatch:
      return "Inference Server package checksum mismatch. Expected " + expected + ", got " + got + ".";
    case Kind::extractionFailed: return "Inference Server package could not be installed: " + payload;
    case Kind::catalogUnavailable: return "Inference Server catalog is unavailable.";
    case Kind::fileSystem: return payload;
  }
  return payload;
}

namespace {

// Leaves expected and got empty, so a checksum mismatch is built directly instead of through here.
Error error(Kind kind, std::string payload = {}) { return Error{kind, std::move(payload), {}, {}}; }

void report(const InferenceServerManager::Progress& progress, DownloadProgress::Phase phase, std::int64_t received,
            std::int64_t total) {
  // The third value, the rate, is always 0 here. Callers may pass an empty callback.
  if (progress) progress(DownloadProgress{received, total, 0, phase});
}

// Accepts the unpacked tree only when it is exactly the folder `id` with a
// regular file llama-server, nothing but folders, regular files and links
// that stay inside `id`. Returns the reason for a refusal.
std::optional<std::string> check_layout(const fs::path& staging, const std::string& id) {
  std::error_code ec;
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(staging, ec)) top.push_back(entry.path().filename().string());
  if (ec) return "cannot read the unpacked archive";
  const fs::path root = staging / id;
  // symlink_status does not follow links, so a link named like the package is refused even if it
  // leads to a folder.
  if (top.size() != 1 || top[0] != id || fs::symlink_status(root, ec).type() != fs::file_type::directory)
    return "the archive must hold exactly the folder " + id;
  if (fs::symlink_status(root / "llama-server", ec).type() != fs::file_type::regular)
    return id + "/llama-server is not a regular file";
  // An error ends the loop early and is caught by the test of ec after it, so a tree that was read
  // only in part is not accepted. Linked folders are not entered; the link itself is judged
  // instead.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    const fs::path relative = it->path().lexically_relative(root);
    switch (status.type()) {
      case fs::file_type::directory:
      case fs::file_type::regular: break;
      case fs::file_type::symlink: {
        const fs::path target = fs::read_symlink(it->path(), ec);
        // Worked out on the text of the path alone. For lib/a.so a target of ../b.so becomes
        // lib/../b.so and then b.so, which stays inside; ../../b.so becomes ../b.so, which starts
        // with ".." and is refused.
        const fs::path resolved = (relative.parent_path() / target).lexically_normal();
        if (target.is_absolute() || resolved.empty() || *resolved.begin() == "..")
          return "a link points outside " + id + ": " + relative.string();
        break;
      }
      default: return "the archive holds a device, fifo or socket: " + relative.string();
    }
  }
  if (ec) return "cannot read the unpacked archive";
  return std::nullopt;
}

} // namespace

InferenceServerManager::InferenceServerManager(InferenceServerManagerSettings settings) : settings_(std::move(settings)) {
  // Hooks left unset get the real sources. They are asked anew on each call, so a changed
  // preference counts from the next call on.
  if (!settings_.preferences) settings_.preferences = [] { return orvane_companion::PreferencesStore::load(); };
  if (!settings_.hardware) settings_.hardware = [] { return orvane_companion::HardwareProbe::probe(); };
  if (!settings_.llama_server_on_path) settings_.llama_server_on_path = [] { return orvane_core::local_models::llama_server_on_path(); };
}

InferenceServerManager& InferenceServerManager::shared() {
  static InferenceServerManager manager(InferenceServerManagerSettings{
      orvane_companion::Paths::appSupport(), ORVANE_SERVER_CATALOG_URL, ORVANE_SERVER_CATALOG_FALLBACK_URL,
      ORVANE_SERVER_PACKAGE_FALLBACK_BASE, std::nullopt, nullptr, nullptr, nullptr, std::chrono::seconds(60), "/usr/bin/tar"});
  return manager;
}

std::string InferenceServerManager::selectedPackageId(const orvane_companion::Preferences& preferences,
                                                      orvane_companion::CPUTier tier) {
  // Texts other than "turboquant" fall back to mainline, so a mistyped preference still names a
  // package family.
  const std::string variant = preferences.inferenceServerVariant == "turboquant" ? "turboquant" : "mainline";
  // The id is variant and CPU group joined, for example mainline-m1 for the baseline tier or
  // turboquant-rest for the others. It has to equal an id in the catalog and is also the folder
  // name on disk.
  return variant + "-" + (tier == orvane_companion::CPUTier::baseline ? "m1" : "rest");
}

std::pair<std::string, std::string> InferenceServerManager::normalizedCachePair(InferenceServerVariant variant,
                                                                                const std::string& k, const std::string& v) {
  // The turbo types exist only for the turboquant variant; the comparison is exact, so "Q8_0" is
  // not accepted.
  auto accepted = [variant](const std::string& type) {
    static const std::array<std::string, 6> kCommon = {"f16", "q8_0", "q5_0", "q5_1", "q4_0", "q4_1"};
    for (const auto& t : kCommon)
      if (t == type) return true;
    return variant == InferenceServerVariant::turboquant && (type == "turbo2" || type == "turbo3" || type == "turbo4");
  };
  // Each of the two is judged alone: under mainline the pair turbo3 and f16 becomes q8_0 and f16,
  // while turboquant keeps both.
  return {accepted(k) ? k : "q8_0", accepted(v) ? v : "q8_0"};
}

std::string InferenceServerManager::servers_dir() const { return settings_.data_root + "/inference-servers"; }

InferenceServerManager::Result<InferenceServerCatalog> InferenceServerManager::catalog() {
  // Shared by both feeds: whichever parsed last is what a later offline call reads.
  const std::string cache = settings_.data_root + "/inference-server-catalog.xml";
  auto from_feed = [&](const std::string& url, bool fallback) -> std::optional<InferenceServerCatalog> {
    // Packages are code we run: feeds only over https (http only on loopback).
    if (!orvane_core::http_client::is_https_or_loopback_http(url)) return std::nullopt;
    auto body = remote::fetch_document(url, std::nullopt, std::chrono::seconds(60));
    if (!body) return std::nullopt;
    // Parsing comes before the cache is written, so an error page cannot push out the last good
    // catalog.
    auto parsed = InferenceServerCatalogXMLParser::parse(*body);
    if (!parsed) return std::nullopt;
    if (fallback)
      orvane_platform::system_log().write(orvane_platform::SystemLogLevel::info,
                                          "InferenceServerManager: catalog loaded from GitHub fallback");
    // A cache that cannot be written is no reason to fail; the parsed catalog is returned
    // regardless.
    std::error_code ec;
    fs::create_directories(settings_.data_root, ec);
    (void)orvane_core::files::replace_file(cache, *body);
    return parsed;
  };
  if (auto c = from_feed(settings_.catalog_url, false)) return *c;
  if (auto c = from_feed(settings_.fallback_catalog_url, true)) return *c;
  if (auto text = orvane_core::files::read_file(cache))
    if (auto c = InferenceServerCatalogXMLParser::parse(*text)) return *c;
  // The bundled copy comes last because it may be older than the cached one.
  if (settings_.bundled_catalog_path)
    if (auto text = orvane_core::files::read_file(*settings_.bundled_catalog_path))
      if (auto c = InferenceServerCatalogXMLParser::parse(*text)) return *c;
  return std::unexpected(error(Kind::catalogUnavailable));
}

// Looks at the disk only: no catalog is fetched and VERSION is not compared, so an older installed
// package is returned too.
std::optional<std::string> InferenceServerManager::selectedBinaryIfInstalled() {
  const std::string id = selectedPackageId(settings_.preferences(), settings_.hardware().cpuTier);
  const std::string exe = servers_dir() + "/" + id + "/llama-server";
  if (orvane_core::local_models::is_executable_file(exe)) return exe;
  return std::nullopt;
}

InferenceServerManager::Result<std::string> InferenceServerManager::ensureSelectedInstalled(const Progress& progress) {
  // Two installs would work on the same files.
  static std::mutex install_lock;
  // The mutex is static and therefore common to all managers in the process. It is held through
  // the whole download; a caller that waited then normally finds the finished package and returns
  // without downloading.
  std::lock_guard lock(install_lock);

  const std::string id = selectedPackageId(settings_.preferences(), settings_.hardware().cpuTier);
  auto cat = catalog();
  // Points into cat, which must stay alive and unchanged until downloadAndInstall has returned.
  const InferenceServerPackage* package = nullptr;
  if (cat)
    for (const auto& p : cat->servers)
      if (p.id == id) {
        package = &p;
        break;
      }
  if (!package) {
    // No package is published for this machine: a llama-server on PATH does.
    if (auto on_path = settings_.llama_server_on_path()) return *on_path;
    // If the catalog itself failed, that error is the real cause and is reported instead of a
    // missing package.
    if (!cat) return std::unexpected(cat.error());
    return std::unexpected(error(Kind::packageUnavailable, id));
  }
  const std::string folder = servers_dir() + "/" + id;
  const std::string exe = folder + "/llama-server";
  if (orvane_core::local_models::is_executable_file(exe)) {
    // VERSION is written as the last step of an install, so a match also shows that the install
    // ran to its end. A file that is missing or differs leads to a new download. Trimming allows
    // for a line break at the end.
    if (auto version = orvane_core::files::read_file(folder + "/VERSION"); version && xml::trim(*version) == package->version)
      return exe;
  }
  return downloadAndInstall(*package, progress);
}

InferenceServerManager::Result<void> InferenceServerManager::downloadFile(const std::string& url, const std::string& path) {
  auto done = remote::download_to_file(url, path, settings_.idle_timeout);
  if (!done) return std::unexpected(error(Kind::downloadFailed, done.error()));
  return {};
}

InferenceServerManager::Result<std::string> InferenceServerManager::downloadAndInstall(const InferenceServerPackage& package,
                                                                                      const Progress& progress) {
  const std::string dir = servers_dir();
  // The catalog holds an unsigned size; a value above INT64_MAX would turn negative in the cast.
  // The size serves only the progress reports.
  const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(package.downloadSizeBytes, INT64_MAX));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(error(Kind::fileSystem, ec.message()));
  report(progress, DownloadProgress::Phase::starting, 0, size);

  const std::string partial = dir + "/" + package.id + ".tar.gz.partial";
  const std::string archive = dir + "/" + package.id + ".tar.gz";
  // When both addresses fail, the error of the second is returned; when no fallback can be used,
  // that of the first.
  if (auto primary = downloadFile(package.downloadURL, partial); !primary) {
    orvane_platform::system_log().write(orvane_platform::SystemLogLevel::error,
                                        "InferenceServerManager: primary download failed (" + primary.error().description() +
                                            "), retrying from GitHub");
    const std::string fallback = settings_.package_fallback_base + package.id + ".tar.gz";
    // The fallback, like every package address, must be https (loopback http aside).
    if (settings_.package_fallback_base.empty() || !orvane_core::http_client::is_https_or_loopback_http(fallback))
      return std::unexpected(primary.error());
    if (auto second = downloadFile(fallback, partial); !second) return std::unexpected(second.error());
  }

  report(progress, DownloadProgress::Phase::verifying, size, size);
  // The same digest applies whichever address delivered the file, so the fallback must serve
  // identical bytes.
  auto digest = sha256_file(partial);
  if (!digest) return std::unexpected(error(Kind::fileSystem, "cannot read " + partial));
  // A comparison of text: sha256_file gives lower-case digits, so the expected value must be
  // lower-case as well.
  if (*digest != package.downloadSHA256) {
    fs::remove(partial, ec);
    return std::unexpected(Error{Kind::checksumMismatch, {}, package.downloadSHA256, *digest});
  }
  // A failed removal is not tested here because rename sets ec anew. Only a file whose digest
  // matched gets the name without .partial.
  fs::remove(archive, ec);
  fs::rename(partial, archive, ec);
  if (ec) return std::unexpected(error(Kind::fileSystem, ec.message()));

  report(progress, DownloadProgress::Phase::installing, size, size);
  if (auto extracted = extract(archive, package.id); !extracted) return std::unexpected(extracted.error());

  const std::string folder = dir + "/" + package.id;
  // The mode is set whatever the archive recorded, because without the execute bit later calls
  // would not recognise the package as installed.
  fs::permissions(folder + "/llama-server", fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return std::unexpected(error(Kind::fileSystem, ec.message()));
  // Must stay the last step: written earlier, it would mark a package as current although its
  // install had failed.
  if (auto written = orvane_core::files::replace_file(folder + "/VERSION", package.version); !written)
    return std::unexpected(error(Kind::fileSystem, written.error()));
  report(progress, DownloadProgress::Phase::done, size, size);
  return folder + "/llama-server";
}

InferenceServerManager::Result<void> InferenceServerManager::extract(const std::string& archive, const std::string& id) {
  const std::string dir = servers_dir();
  std::error_code ec;
  // A fresh staging folder beside the packages: the old package stays until
  // the new one has been checked.
  const std::string staging =
      dir + "/.staging-" + id + "-" + orvane_core::crypto::hex_lower(orvane_core::crypto::random_bytes(6));
  // Lying in the same folder as the packages, staging can be moved into place by a rename instead
  // of a copy. The random part of the name keeps leftovers of an interrupted run out of the way.
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(error(Kind::extractionFailed, ec.message()));
  // Every refusal after this point goes through here, so the unpacked files do not stay behind.
  // The separate error code ensures that a failed clean-up does not hide the reason.
  auto fail = [&](std::string reason) -> Result<void> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(error(Kind::extractionFailed, std::move(reason)));
  };

  // With --no-same-owner the files belong to the user who unpacks them, even when that is root,
  // and not to the owner named in the archive.
  auto status = orvane_platform::run_to_completion(settings_.tar_program, {"-xzf", archive, "-C", staging, "--no-same-owner"});
  // Here tar could not be run at all, and the error is an errno value; the next two checks deal
  // with a tar that ran but ended badly.
  if (!status) return fail(std::error_code(status.error(), std::generic_category()).message());
  if (status->signaled) return fail("tar ended by signal " + std::to_string(status->code));
  if (status->code != 0) return fail("tar exited " + std::to_string(status->code));
  if (auto refused = check_layout(staging, id)) return fail(*refused);

  const std::string folder = dir + "/" + id;
  // A folder cannot be renamed onto one that still has content, so the old package goes first. If
  // its removal fails, the rename fails too and reports the error.
  fs::remove_all(folder, ec);
  fs::rename(staging + "/" + id, folder, ec);
  if (ec) return fail(ec.message());
  // Only the empty staging folder is left by now, so a failure to remove it does not undo the
  // install.
  fs::remove_all(staging, ec);
  return {};
}

} // namespace orvane_catalog
