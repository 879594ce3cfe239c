// The JSON body reader (depth limit, duplicate members) and the object
// reader the routes build their records with.
#include <cstddef>
#include <cstdint>
#include <string>

#include "standalone/src/http/json_body.hpp"

namespace http = orvane_standalone::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::Request req;
  req.method = "POST";
  req.target = req.path = "/v1/chat/completions";
  req.headers.add("content-type", "application/json");
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto doc = http::json_body(req);
  if (!doc || !doc->is_object()) return 0;
  http::ObjectReader r(*doc);
  (void)r.string("model");
  (void)r.optional_string("note");
  (void)r.string_or("role", "user");
  (void)r.boolean("stream");
  (void)r.optional_boolean("enabled");
  (void)r.integer("max_tokens");
  (void)r.string_list("stop");
  (void)r.value("messages");
  return 0;
}
