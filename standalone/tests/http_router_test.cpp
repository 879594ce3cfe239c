// Route-table semantics of the router, without sockets: the handler a match
// yields is run on a local io_context and its answer inspected.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/src/text.hpp"
#include "standalone/src/http/router.hpp"

namespace {

using namespace orvane_standalone::http;
namespace asio = boost::asio;

// A handler that answers with its own name and the parameters it received.
Handler named(std::string name) {
  // The captured name lives in the handler object, not in the coroutine's frame, so the handler
  // has to stay alive until the coroutine it started has finished.
  return [name](Request& req) -> asio::awaitable<Response> {
    std::string body = name;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    co_return Response::text(200, body);
  };
}

// Builds middleware that records its label and supplies no response. It keeps a reference to
// `seen`, so the vector has to outlive every router and match holding the middleware.
Middleware tag(std::string label, std::vector<std::string>& seen) {
  return [label, &seen](Request&) -> asio::awaitable<std::optional<Response>> {
    // The coroutine body starts when it is awaited, so a label shows that the middleware ran, not
    // merely that a route matched.
    seen.push_back(label);
    co_return std::nullopt;
  };
}

// Runs the handler of a match to completion and returns its answer. The middleware of the match is
// not run here; a test that needs it awaits it itself.
Response call(const Router::Match& m, Request req = {}) {
  // The handlers from named() print req.params, so the values found by the match have to be in the
  // request before the handler starts.
  req.params = m.params;
  asio::io_context io;
  // The lambda refers to `m` and `req` by reference, which holds because io.run() finishes the
  // coroutine before this function returns.
  auto fut = asio::co_spawn(io, [&]() -> asio::awaitable<Response> { co_return co_await m.handler(req); },
                            asio::use_future);
  // Nothing else drives the io_context, so get() would wait forever without this call. An
  // exception from the handler is rethrown by get().
  io.run();
  return fut.get();
}

// The routes overlap on purpose: literals beside a parameter in local-models, and `:id` beside
// `:name` at one position in backends. The nested router has no route for its own root.
Router table_router() {
  Router r;
  r.route("GET", "/health", named("health"));
  r.route("GET", "/api/local-models/status", named("status"));
  r.route("GET", "/api/local-models/installed", named("installed"));
  r.route("DELETE", "/api/local-models/:model_id", named("remove-model"));
  r.route("PUT", "/api/backends/:id", named("update"));
  r.route("DELETE", "/api/backends/:id", named("remove"));
  r.route("PUT", "/api/backends/:id/models", named("models"));
  r.route("POST", "/api/backends/:name/refresh", named("refresh"));
  r.route("GET", "/api/users", named("users"));
  r.route("POST", "/api/users", named("create-user"));
  r.route("GET", "/", named("root"));
  Router v1;
  v1.route("GET", "/models", named("v1-models"));
  v1.route("POST", "/chat/completions", named("v1-chat"));
  // Nesting takes the router over by move, so `v1` is not used after this.
  r.nest("/v1", std::move(v1));
  // Answers 200 with its own name, which tells it apart from the default 404.
  r.fallback(named("fallback"));
  return r;
}

// The texts become std::string in the checks, so none may be null. A path that reaches the
// fallback also expects status 200, since that handler gives it.
struct Case {
  const char* method;
  const char* path;
  int status;
  const char* body;        // expected body
  const char* allow;       // expected Allow header, "" for none
};

TEST(HttpRouter, RouteTable) {
  const Router r = table_router();
  // The path is settled before the method: DELETE on `/status` stops at the literal route with 405
  // instead of reaching the DELETE route of `:model_id`. `st%61tus` is not the literal as sent, so
  // it lands on the parameter, whose one method is DELETE. Allow follows the order of
  // registration, with HEAD added after GET, and an empty segment does not fill a parameter.
  const Case cases[] = {
      {"GET", "/health", 200, "health", ""},
      {"HEAD", "/health", 200, "health", ""},
      {"POST", "/health", 405, "", "GET,HEAD"},
      {"GET", "/health/", 200, "fallback", ""},
      {"GET", "/Health", 200, "fallback", ""},
      {"GET", "/", 200, "root", ""},
      {"GET", "", 200, "fallback", ""},
      {"GET", "/api/local-models/status", 200, "status", ""},
      {"GET", "/api/local-models/installed", 200, "installed", ""},
      {"DELETE", "/api/local-models/status", 405, "", "GET,HEAD"},
      {"DELETE", "/api/local-models/m1", 200, "remove-model model_id=m1", ""},
      {"GET", "/api/local-models/m1", 405, "", "DELETE"},
      {"GET", "/api/local-models/", 200, "fallback", ""},
      {"PUT", "/api/backends/b1", 200, "update id=b1", ""},
      {"DELETE", "/api/backends/b1", 200, "remove id=b1", ""},
      {"GET", "/api/backends/b1", 405, "", "PUT,DELETE"},
      {"PUT", "/api/backends/b1/models", 200, "models id=b1", ""},
      {"POST", "/api/backends/b1/refresh", 200, "refresh name=b1", ""},
      {"GET", "/api/backends/b1/refresh", 405, "", "POST"},
      {"POST", "/api/backends//refresh", 200, "fallback", ""},
      {"GET", "/api/users", 200, "users", ""},
      {"POST", "/api/users", 200, "create-user", ""},
      {"PATCH", "/api/users", 405, "", "GET,HEAD,POST"},
      {"GET", "/v1", 200, "fallback", ""},
      {"GET", "/v1/", 200, "fallback", ""},
      {"GET", "/v1/models", 200, "v1-models", ""},
      {"POST", "/v1/x", 200, "fallback", ""},
      {"DELETE", "/v1/chat/completions", 405, "", "POST"},
      {"BREW", "/nowhere", 200, "fallback", ""},
      // Parameters are decoded after splitting: an escaped slash stays inside.
      {"DELETE", "/api/local-models/org%2Fmodel%20q4", 200, "remove-model model_id=org/model q4", ""},
      {"DELETE", "/api/local-models/%C3%A9t%C3%A9", 200, "remove-model model_id=\xC3\xA9t\xC3\xA9", ""},
      {"DELETE", "/api/local-models/a%zz", 400, "Invalid URL: Invalid percent-encoding in `model_id`", ""},
      {"DELETE", "/api/local-models/a%2", 400, "Invalid URL: Invalid percent-encoding in `model_id`", ""},
      {"DELETE", "/api/local-models/%FF", 400, "Invalid URL: Invalid UTF-8 in `model_id`", ""},
      // Literal segments are compared as sent, never decoded.
      {"GET", "/api/local-models/st%61tus", 405, "", "DELETE"},
  };
  for (const auto& c : cases) {
    // Adds method and path to each failure message below, as the checks themselves do not name the
    // case.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto m = r.match(c.method, c.path);
    // Works for every case because a 405, a 400 and the fallback also come with a handler to run.
    const Response res = call(m);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(std::string(res.headers.get("allow").value_or("")), c.allow);
    // A 405 or 400 still counts as a matched route; the fallback alone does not.
    EXPECT_EQ(m.matched_route, std::string(c.body) != "fallback");
    // Set when a GET route answers HEAD. The handler still produces its body, which is why the
    // HEAD case expects `health`; the flag merely marks it as not to be sent.
    EXPECT_EQ(m.head_without_body, std::string(c.method) == "HEAD" && c.status == 200);
    if (c.status == 400) {
      EXPECT_EQ(std::string(res.headers.get("content-type").value_or("")), "text/plain; charset=utf-8");
    }
  }
}

// For `/a/b/d` the literal `b` is tried first but has no `d` below it, so the search goes back one
// level and takes `:x` with the value b.
TEST(HttpRouter, LiteralDeadEndFallsBackToParameter) {
  Router r;
  r.route("GET", "/a/b/c", named("literal"));
  r.route("GET", "/a/:x/d", named("param"));
  EXPECT_EQ(call(r.match("GET", "/a/b/c")).body, "literal");
  EXPECT_EQ(call(r.match("GET", "/a/b/d")).body, "param x=b");
}

TEST(HttpRouter, ExplicitHeadRouteWinsOverGet) {
  Router r;
  r.route("GET", "/x", named("get"));
  r.route("HEAD", "/x", named("head"));
  const auto m = r.match("HEAD", "/x");
  EXPECT_EQ(call(m).body, "head");
  // The route was registered for HEAD itself, so its answer is not a GET answer to be stripped.
  EXPECT_FALSE(m.head_without_body);
  // HEAD is listed once, although both the GET route and the explicit one provide it.
  EXPECT_EQ(std::string(call(r.match("PUT", "/x")).headers.get("allow").value_or("")), "GET,HEAD");
}

TEST(HttpRouter, DefaultFallbackIsEmpty404) {
  Router r;
  const auto m = r.match("GET", "/nothing");
  EXPECT_FALSE(m.matched_route);
  const auto res = call(m);
  EXPECT_EQ(res.status, 404);
  EXPECT_TRUE(res.body.empty());
}

TEST(HttpRouter, MiddlewareIsPerMethodAndNotForFallback) {
  std::vector<std::string> seen;
  Router r;
  // Middleware is given per route and method, so the same path can carry different lists for GET
  // and POST, and the route with a parameter has none.
  r.route("GET", "/users", named("list"), {tag("auth", seen)});
  r.route("POST", "/users", named("create"), {tag("auth", seen), tag("audit", seen)});
  r.route("GET", "/users/:id", named("one"));
  r.fallback(named("fallback"));

  EXPECT_EQ(r.match("GET", "/users").middleware.size(), 1u);
  // HEAD is served by the GET route and takes over its middleware too.
  EXPECT_EQ(r.match("HEAD", "/users").middleware.size(), 1u);
  EXPECT_EQ(r.match("POST", "/users").middleware.size(), 2u);
  EXPECT_TRUE(r.match("GET", "/users/1").middleware.empty());
  EXPECT_TRUE(r.match("GET", "/nothing").middleware.empty());
  // A trailing slash makes it another path, which goes to the fallback.
  EXPECT_TRUE(r.match("GET", "/users/").middleware.empty());

  // The 405 answer runs the middleware of the path's first method.
  const auto m = r.match("DELETE", "/users");
  // call() leaves the middleware alone, so `seen` is still empty after this.
  EXPECT_EQ(call(m).status, 405);
  Request req;
  asio::io_context io;
  // Awaits the list in order, one after another. `m` and `req` are captured by reference and stay
  // valid until io.run() has returned.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (const auto& mw : m.middleware) co_await mw(req);
  }, asio::detached);
  io.run();
  // GET was registered first and brings `auth`; had the list come from POST, `audit` would follow.
  EXPECT_EQ(seen, (std::vector<std::string>{"auth"}));
}

TEST(HttpRouter, NestAndMergeCarryRoutesMiddlewareAndFallback) {
  std::vector<std::string> seen;
  Router inner;
  // The root of a nested router becomes the bare prefix, so this answers `/v1` but not `/v1/`.
  inner.route("GET", "/", named("v1-root"));
  inner.route("GET", "/models", named("models"), {tag("key", seen)});
  Router console;
  console.route("GET", "/api/me", named("me"));
  Router site;
  // Has no routes at all, which shows that a merge carries the fallback over by itself.
  site.fallback(named("site"));

  Router main;
  main.nest("/v1", std::move(inner));
  main.merge(std::move(console));
  main.merge(std::move(site));

  EXPECT_EQ(call(main.match("GET", "/v1")).body, "v1-root");
  EXPECT_EQ(call(main.match("GET", "/v1/")).body, "site");
  EXPECT_EQ(call(main.match("GET", "/v1/models")).body, "models");
  EXPECT_EQ(main.match("GET", "/v1/models").middleware.size(), 1u);
  EXPECT_EQ(call(main.match("GET", "/api/me")).body, "me");
  // Nested routes are reachable under their prefix only, so the bare path falls through to the
  // site.
  EXPECT_EQ(call(main.match("GET", "/models")).body, "site");
}

TEST(HttpRouter, ProgrammingFaultsThrow) {
  Router r;
  r.route("GET", "/x/:id", named("a"));
  EXPECT_THROW(r.route("GET", "/x/:id", named("b")), std::logic_error);
  // A parameter's name does not make a path different: for one method this is the same route
  // again.
  EXPECT_THROW(r.route("GET", "/x/:other", named("b")), std::logic_error);
  // Another method may use another name at the same position.
  EXPECT_NO_THROW(r.route("POST", "/x/:other", named("b")));
  // A path has to start with a slash, a parameter needs a name after its colon, and a nest prefix
  // may not end in a slash.
  EXPECT_THROW(r.route("GET", "no-slash", named("c")), std::logic_error);
  EXPECT_THROW(r.route("GET", "/y/:", named("c")), std::logic_error);
  Router other;
  other.route("GET", "/z", named("z"));
  EXPECT_THROW(r.nest("/v1/", std::move(other)), std::logic_error);

  // Different names at one position of one path shape: each method keeps its own.
  EXPECT_EQ(call(r.match("POST", "/x/7")).body, "b other=7");
  // The handler is still the first one, so the rejected registrations above changed nothing.
  EXPECT_EQ(call(r.match("GET", "/x/7")).body, "a id=7");
}

TEST(HttpRouter, PercentDecode) {
  struct {
    // A plus sign stays a plus sign, unlike in form encoding, and hex digits are accepted in
    // either case. `x%41` gives `xA`, as hex 41 is the letter A.
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"plain", true, "plain"}, {"a%20b", true, "a b"},  {"%2f%2F", true, "//"}, {"%", false, ""},
      {"%4", false, ""},        {"%4g", false, ""},       {"x%41", true, "xA"},  {"+", true, "+"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(orvane_core::text::percent_decode(c.in, out), c.ok) << c.in;
    // The output is compared on success alone; what it holds after a failure is left open.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(HttpRouter, HeadersAndResponseHelpers) {
  Headers h;
  h.add("Content-Type", "a");
  h.add("X-Many", "1");
  // Adding a name that is already there, in whatever case, keeps both fields.
  h.add("x-many", "2");
  EXPECT_EQ(h.get("content-type").value_or(""), "a");
  EXPECT_EQ(h.get_all("X-MANY").size(), 2u);
  EXPECT_TRUE(h.contains("CONTENT-type"));
  // Replaces both fields with one, so get_all drops from two values to a single `3`.
  h.set("X-Many", "3");
  ASSERT_EQ(h.get_all("x-many").size(), 1u);
  EXPECT_EQ(h.get("x-many").value_or(""), "3");
  // Fields keep their order: Content-Type is at 0 and X-Many at 1, with the spelling that was
  // given.
  EXPECT_EQ(h.fields()[1].first, "X-Many");
  h.remove("content-TYPE");
  EXPECT_FALSE(h.contains("content-type"));
  EXPECT_EQ(h.fields().size(), 1u);

  const auto t = Response::text(201, "hi");
  EXPECT_EQ(t.status, 201);
  EXPECT_EQ(t.body, "hi");
  EXPECT_EQ(t.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(Response::json(200, "{}").headers.get("content-type").value_or(""), "application/json");
  const auto e = Response::empty(204);
  EXPECT_EQ(e.status, 204);
  // An empty response carries no content type either, unlike the text and json helpers.
  EXPECT_TRUE(e.headers.fields().empty());
  EXPECT_TRUE(e.body.empty());
}

} // namespace
