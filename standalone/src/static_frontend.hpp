#pragma once
// The router's fallback: the web console's files, compiled into the
// executable, and a JSON 404 for API-looking paths that no route serves.
//
// Lookup of a request path P (leading "/" stripped; query ignored; no
// percent-decoding; any method): "" serves index.html; then P itself; then
// P + ".html"; then P without trailing "/" + "/index.html"; then "v1", "api",
// "v1/…" and "api/…" get the JSON 404; then anything holding a "." gets a
// bare 404 (a missing asset is never answered with a page); anything else gets
// index.html and leaves the rest to the console's client-side router. Only
// file entries are ever served.
#include <span>
#include <string_view>

#include "core/src/embedded.hpp"
#include "standalone/src/http/types.hpp"

namespace orvane_standalone::static_frontend {

using Tree = std::span<const orvane_core::EmbeddedFile>;

// The console's files, sorted by path (generated at build time).
Tree frontend();

// The entry of `tree` (sorted by path) named exactly `path`, if any.
const orvane_core::EmbeddedFile* find(Tree tree, std::string_view path);

// The fallback over `tree` for a request target (path and optional query).
http::Response serve_embedded(Tree tree, std::string_view target);

// The Content-Type for a file name, by its extension (no charset).
std::string_view content_type(std::string_view path);
// The Cache-Control for a served path.
std::string_view cache_control(std::string_view path);
// The JSON 404 body for the stripped path P.
std::string not_found_body(std::string_view p);

} // namespace orvane_standalone::static_frontend
