/*
 * Answers a request target from a sorted table of embedded files. serve_embedded cuts the target
 * down to a path, tries several names through find and hands a hit to ok, which derives the
 * headers from the entry's name. When no name matches, the shape of the path decides between the
 * JSON error, a bare 404 and the index page. The functions keep no state, but a response borrows
 * the entry's bytes, so the table must outlive it.
 */
#include "standalone/src/static_frontend.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane_standalone::static_frontend {

namespace {

constexpr std::string_view kImmutablePrefix = "_next/static/";

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

http::Response ok(std::string_view path, std::string_view bytes) {
  // The file's bytes live in the executable: the response points at them.
  auto res = http::Response::borrowed(200, bytes);
  // Callers pass the entry's name, not the request path: for "docs" served from "docs.html" the
  // request path would give application/octet-stream.
  res.headers.add("content-type", std::string(content_type(path)));
  res.headers.add("cache-control", std::string(cache_control(path)));
  // The console acts with the desktop's rights: no page of another origin
  // may frame it (and lure clicks onto it).
  res.headers.add("content-security-policy", "frame-ancestors 'self'");
  return res;
}

http::Response file_or_404(Tree tree) {
  if (const auto* index = find(tree, "index.html")) return ok(index->name, index->data);
  return http::Response::empty(404);
}

// The slash in both prefixes keeps names such as "v1beta" out, so the bare "v1" and "api" need
// their own comparison.
bool is_api_path(std::string_view p) {
  return p == "v1" || p == "api" || p.starts_with("v1/") || p.starts_with("api/");
}

} // namespace

const orvane_core::EmbeddedFile* find(Tree tree, std::string_view path) {
  // The binary search needs the table in the byte order of string_view's operator<; in another
  // order it would miss entries that exist.
  auto it = std::lower_bound(tree.begin(), tree.end(), path,
                             [](const orvane_core::EmbeddedFile& f, std::string_view p) { return f.name < p; });
  // lower_bound stops at the first name not less than the path, so an absent path lands on a
  // neighbour or at the end.
  if (it == tree.end() || it->name != path) return nullptr;
  return &*it;
}

std::string_view content_type(std::string_view path) {
  // Looking for the dot in the last segment alone keeps "a.b/file" from getting the extension
  // "b/file".
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = name.substr(dot + 1);
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"}, {"htm", "text/html"},       {"js", "text/javascript"}, {"css", "text/css"},
      {"txt", "text/plain"}, {"png", "image/png"},       {"json", "application/json"},
      {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"woff2", "font/woff2"},
  };
  for (const auto& e : kTypes) {
    if (ascii_iequals(ext, e.ext)) return e.type;
  }
  return "application/octet-stream";
}

std::string_view cache_control(std::string_view path) {
  if (path.starts_with(kImmutablePrefix)) return "public, max-age=31536000, immutable";
  return "no-cache, no-store, must-revalidate";
}

std::string not_found_body(std::string_view p) {
  // P is written as a JSON string (bytes that are not UTF-8 replaced), so a
  // quote or backslash in the path cannot break the document.
  const std::string message = "No such endpoint: /" + std::string(p) +
                              ". Check the path — note that Anthropic clients append /v1/messages to "
                              "ANTHROPIC_BASE_URL, so the base must NOT already end in /v1.";
  // dump returns the text with its surrounding quotes, so the template below adds none.
  const auto quoted = nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return R"({"error":{"code":404,"message":)" + quoted + R"(,"type":"not_found_error"}})";
}

http::Response serve_embedded(Tree tree, std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  // "//a" becomes "a"; a path of slashes alone gives npos, which substr would reject by throwing.
  const auto first = path.find_first_not_of('/');
  const std::string_view p = first == std::string_view::npos ? std::string_view{} : path.substr(first);

  if (p.empty()) return file_or_404(tree);
  if (const auto* f = find(tree, p)) return ok(f->name, f->data);

  std::string candidate(p);
  candidate += ".html";
  if (const auto* f = find(tree, candidate)) return ok(f->name, f->data);

  // p starts with a non-slash here, so "docs/" shortens to "docs" and asks for "docs/index.html".
  const auto last = p.find_last_not_of('/');
  candidate.assign(p.substr(0, last == std::string_view::npos ? 0 : last + 1));
  candidate += "/index.html";
  if (const auto* f = find(tree, candidate)) return ok(f->name, f->data);

  // Tested before the dot rule, so "v1/a.b" still gets the JSON answer.
  if (is_api_path(p)) return http::Response::json(404, not_found_body(p));
  if (p.find('.') != std::string_view::npos) return http::Response::empty(404);
  return file_or_404(tree);
}

} // namespace orvane_standalone::static_frontend
