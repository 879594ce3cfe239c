#pragma once
// GET /api/logs/:id: one slot of the audit tail in full, with its raw request
// and response text.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::console::log_detail {

// `id` is the slot (1 to 500; anything else is answered 400 unread).
boost::asio::awaitable<http::Response> get(state::AppState state, std::int64_t id);

} // namespace orvane_standalone::console::log_detail
