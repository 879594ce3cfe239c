// The JSON body reader (depth limit, duplicate members, the shared parse
// room) and the object reader the routes build their records with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "standalone/src/http/json_body.hpp"

namespace http = orvane_standalone::http;
namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Room for a megabyte of document and no wait for more.
  auto room = std::make_shared<orvane_core::json::ParseBudget>(1024 * 1024);
  {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/v1/chat/completions";
    req.headers.add("content-type", "application/json");
    req.body.assign(reinterpret_cast<const char*>(data), size);
    req.parse_room.budget = room;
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
  // Whatever the outcome, every share of the room came back.
  if (room->used() != 0) std::abort();
  return 0;
}
