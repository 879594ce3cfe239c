// The JSON body reader (depth limit, duplicate members) and the object
// reader the routes build their records with.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "standalone/src/http/json_body.hpp"

namespace http = orvane_standalone::http;
namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/v1/chat/completions";
    req.headers.add("content-type", "application/json");
    req.body.assign(reinterpret_cast<const char*>(data), size);
    asio::io_context io;
    auto parsed = asio::co_spawn(io, http::json_body(req), asio::use_future);
    io.run();
    auto doc = parsed.get();
    if (doc && doc->json.is_object()) {
      http::ObjectReader r(doc->json);
      (void)r.string("model");
      (void)r.optional_string("note");
      (void)r.string_or("role", "user");
      (void)r.boolean("stream");
      (void)r.optional_boolean("enabled");
      (void)r.integer("max_tokens");
      (void)r.string_list("stop");
      (void)r.value("messages");
    }
  }
  return 0;
}
