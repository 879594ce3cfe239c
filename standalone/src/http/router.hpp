#pragma once
// The router: maps a method and a path to one handler.
//
// - Paths match segment by segment; a literal segment wins over a parameter
//   (":name") at the same position. Different parameter names may share a
//   position. A parameter matches exactly one non-empty segment and reaches
//   the handler percent-decoded; a segment whose escapes do not decode is
//   answered 400.
// - Several methods on one path form one route. A registered path with an
//   unregistered method is answered 405 with an Allow header listing the
//   path's methods; a GET route also answers HEAD (the server drops the body).
// - Paths are never rewritten ("/health/" is not "/health").
// - Every unmatched request, of any method, goes to the one fallback.
// - Middleware belongs to one method of a path. The 405 answer of a path runs
//   the middleware of the path's first-registered method, so a guarded path
//   does not tell a refused caller which methods it has.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "standalone/src/http/types.hpp"

namespace orvane_standalone::http {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `method` on `pattern` ("/api/backends/:id/models") with the
  // middleware that runs, in order, before `handler`. Registering the same
  // method and pattern twice throws std::logic_error (a programming fault
  // caught at start-up).
  void route(std::string_view method, std::string_view pattern, Handler handler,
             std::vector<Middleware> middleware = {});

  // Sets the largest body the route registered as `method` `pattern` reads
  // (default kBodyLimit, but none for GET and HEAD, whose handlers read no
  // body); throws std::logic_error when there is no such route.
  void limit_body(std::string_view method, std::string_view pattern, std::size_t limit);

  // Marks the route registered as `method` `pattern` as one whose middleware
  // admits only callers with valid credentials (a key, a session), checked
  // before the body is read: its bodies may use the whole buffered-body
  // budget, other routes' bodies a small share of it. Throws
  // std::logic_error when there is no such route.
  void checks_credentials(std::string_view method, std::string_view pattern);

  struct RouteInfo {
    std::string method;
    std::string pattern;
    std::size_t body_limit = kBodyLimit;
    bool checks_credentials = false;
  };
  // Every registered route, in registration order.
  std::vector<RouteInfo> routes() const;

  // Adds `prefix` (e.g. "/v1") before every route of `other` and takes them over.
  void nest(std::string_view prefix, Router&& other);
  // Takes over every route of `other`.
  void merge(Router&& other);

  void fallback(Handler handler);

  // A handler to call: one held by the router (which outlives every
  // request), or a built-in answer made for this request.
  class HandlerRef {
   public:
    HandlerRef() = default;
    explicit HandlerRef(const Handler* held) : held_(held) {}
    explicit HandlerRef(Handler own) : own_(std::move(own)) {}
    asio::awaitable<Response> operator()(Request& req) const { return held_ ? (*held_)(req) : own_(req); }

   private:
    const Handler* held_ = nullptr;
    Handler own_;
  };

  struct Match {
    // The handler to call: the route's, the built-in 405 answer, the 400
    // answer for an undecodable parameter, or the fallback.
    HandlerRef handler;
    std::span<const Middleware> middleware;  // the router's; empty for the fallback
    std::map<std::string, std::string> params;
    bool matched_route = false;           // false: fallback
    bool head_without_body = false;       // HEAD served by a GET route
    // The largest body the handler reads; 0 when no route's handler runs
    // (fallback, 405, undecodable parameter): its body is never read.
    std::size_t body_limit = 0;
    // The route's middleware has admitted only a caller with credentials.
    bool credentials_checked = false;
  };

  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace orvane_standalone::http
