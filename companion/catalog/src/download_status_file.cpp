/*
 * Stores and reads the progress record of a model download as a JSON file named after the model
 * id. write encodes the record first and then replaces the file through a temporary one, so a
 * reader does not meet a half-written record. Writing and clearing report no errors, so a full
 * disk cannot stop a download; from_json answers a text it cannot use with none.
 */
#include "companion/catalog/src/download_status_file.hpp"

#include "companion/app/src/paths.hpp"
#include "core/src/files.hpp"
#include "core/src/local_models/files.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace orvane_catalog {

namespace {
std::string downloads_dir() { return orvane_companion::Paths::appSupport() + "/downloads"; }
} // namespace

std::string DownloadStatusFile::url(const std::string& model_id) {
  return downloads_dir() + "/" + orvane_core::local_models::download_status_file_name(model_id);
}

std::string DownloadStatusFile::to_json() const {
  nlohmann::json j = {{"id", id},
                      {"phase", phase},
                      {"receivedBytes", receivedBytes},
                      {"totalBytes", totalBytes},
                      {"bytesPerSecond", bytesPerSecond},
                      {"attempt", attempt},
                      {"maxAttempts", maxAttempts},
                      {"source", source},
                      {"updatedAt", updatedAt}};
  if (lastError) j["lastError"] = *lastError;
  // Texts from outside (error descriptions) may hold invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<DownloadStatusFile> DownloadStatusFile::from_json(const std::string& text) {
  // at throws for a missing key and get for a wrong type, so one bad field rejects the whole
  // record. lastError is the exception: missing or null both mean that there is no error.
  try {
    const auto j = nlohmann::json::parse(text);
    DownloadStatusFile r;
    r.id = j.at("id").get<std::string>();
    r.phase = j.at("phase").get<std::string>();
    r.receivedBytes = j.at("receivedBytes").get<std::int64_t>();
    r.totalBytes = j.at("totalBytes").get<std::int64_t>();
    r.bytesPerSecond = j.at("bytesPerSecond").get<double>();
    r.attempt = j.at("attempt").get<int>();
    r.maxAttempts = j.at("maxAttempts").get<int>();
    r.source = j.at("source").get<std::string>();
    if (j.contains("lastError") && !j["lastError"].is_null()) r.lastError = j["lastError"].get<std::string>();
    r.updatedAt = j.at("updatedAt").get<double>();
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void DownloadStatusFile::write(const DownloadStatusFile& record) {
  std::error_code ec;
  std::filesystem::create_directories(downloads_dir(), ec);
  if (ec) return;
  std::string json;
  // Encoding comes before any file is opened, so a failure here leaves the previous record in
  // place.
  try {
    json = record.to_json();
  } catch (const std::exception&) {
    return;
  }
  const std::string target = url(record.id);
  const std::string tmp = target + ".tmp";
  (void)orvane_core::files::replace_file(target, json, tmp);
  // After a successful rename there is nothing left to remove; after a failed one this clears the
  // leftover.
  std::filesystem::remove(tmp, ec);
}

void DownloadStatusFile::clear(const std::string& model_id) {
  std::error_code ec;
  std::filesystem::remove(url(model_id), ec);
}

} // namespace orvane_catalog
