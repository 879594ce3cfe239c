#pragma once
// The API-key middleware of the /v1 routes.
#include "standalone/src/http/types.hpp"
#include "standalone/src/state.hpp"

namespace orvane_standalone::v1_auth {

// Admits a request only with an active key of the api_keys table, taken from
// "x-api-key" or from "Authorization: Bearer <key>"; blocks addresses that
// failed too often; attaches AuthInfo. Refusals never read the body.
http::Middleware require_api_key(state::AppState state);

} // namespace orvane_standalone::v1_auth
