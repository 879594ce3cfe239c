#pragma once
#include <string_view>

#include "orvane/standalone/http/types.hpp"

namespace orvane_standalone::static_frontend {

// The fallback of the router: the embedded web console's files.
http::Response serve_embedded(std::string_view uri);

} // namespace orvane_standalone::static_frontend
