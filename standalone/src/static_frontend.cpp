#include "orvane/standalone/static_frontend.hpp"

namespace orvane_standalone::static_frontend {

http::Response serve_embedded(std::string_view) {
  // This build embeds no console files yet: every path is unknown.
  return http::Response::text(404, "Not Found");
}

} // namespace orvane_standalone::static_frontend
