/*
 * Fetches over HTTP with libcurl, into memory for documents and onto disk for archives. Both
 * fetches set up a transfer with guarded redirects, attach a write callback, run it, and accept
 * the data only if transport and status are both good. The document fetch has a total time limit
 * and reports failure as none; the file download is limited by idleness and returns an error text.
 * Two helpers format a date for a conditional request and take the host out of a URL.
 */
#include "companion/catalog/src/remote_fetch.hpp"

#include "companion/platform/src/http_client.hpp"
#include "core/src/http_client/easy.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

namespace orvane_catalog::remote {

namespace {

using orvane_core::http_client::EasyOptions;
using orvane_core::http_client::EasyTransfer;
using orvane_core::http_client::Redirects;

// libcurl aborts the transfer when a write callback returns a number other than the bytes it was
// given.
size_t append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t to_file(char* data, size_t size, size_t count, void* user) {
  // With an item size of 1, fwrite returns bytes, so a short write (a full disk, say) makes
  // perform() fail.
  return std::fwrite(data, 1, size * count, static_cast<std::FILE*>(user));
}

} // namespace

std::optional<std::string> fetch_document(const std::string& url, const std::optional<std::string>& if_modified_since,
                                          std::chrono::milliseconds timeout) {
  orvane_platform::init_http_client();
  EasyOptions options;
  options.url = url;
  options.timeout = timeout;
  options.redirects = Redirects::guarded;
  EasyTransfer transfer(options);
  if (!transfer) return std::nullopt;
  std::string body;
  // libcurl keeps the pointer and does not copy the list, so the list must outlive perform().
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  if (if_modified_since) headers.reset(curl_slist_append(nullptr, ("If-Modified-Since: " + *if_modified_since).c_str()));
  curl_easy_setopt(transfer.handle(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &body);
  const CURLcode code = transfer.perform();
  if (code != CURLE_OK || transfer.status() != 200 || body.empty()) return std::nullopt;
  return body;
}

std::expected<void, std::string> download_to_file(const std::string& url, const std::string& path,
                                                  std::chrono::seconds idle_timeout) {
  orvane_platform::init_http_client();
  EasyOptions options;
  options.url = url;
  // One limit covers both connecting and stalls. No total limit is set here, since a large archive
  // may rightly take long.
  options.connect_timeout = idle_timeout;
  options.stall_timeout = idle_timeout;
  options.redirects = Redirects::guarded;
  EasyTransfer transfer(options);
  if (!transfer) return std::unexpected(std::string("cannot create a request"));
  std::error_code ec;
  // Removing first makes fopen create a new file instead of truncating the old one, so a process
  // that has the old file open keeps its contents. A failed removal is left for fopen to report.
  std::filesystem::remove(path, ec);
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return std::unexpected("cannot create " + path);
  curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, file);
  const CURLcode code = transfer.perform();
  const long status = transfer.status();
  // Closing flushes buffered bytes, so a write error may show up only here. It also comes before
  // any removal.
  const bool closed = std::fclose(file) == 0;
  std::string error;
  if (code != CURLE_OK) error = transfer.error_text(code);
  else if (status < 200 || status > 299) error = "HTTP " + std::to_string(status) + " from " + url;
  else if (!closed) error = "cannot write " + path;
  if (!error.empty()) {
    // The body of an error response has been written to the file too, so it must not stay behind.
    std::filesystem::remove(path, ec);
    return std::unexpected(error);
  }
  return {};
}

std::string http_date(std::chrono::system_clock::time_point time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  // Own name tables are used because strftime's names follow the locale. The fields are offsets:
  // tm_wday 2 is "Tue", tm_mon 11 is "Dec", and tm_year 126 gives 2026.
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::string url_host(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string host;
  // Without flags libcurl demands a scheme, so "example.com" alone yields the empty text.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  return host;
}

} // namespace orvane_catalog::remote
