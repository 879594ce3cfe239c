/*
 * Finds the handler for a method and path by walking a tree with one level per path segment.
 * Routes are held twice: in a flat list, which nest() and merge() replay into another router, and
 * in the tree, which match() searches, so a change to a route has to reach both. Setup mistakes
 * throw std::logic_error, whereas a request that fits no route still gets a handler, one that
 * refuses it or the fallback. Matches refer to handlers and text inside the tree, so the router
 * must stay alive and unchanged while they are in use.
 */
#include "standalone/src/http/router.hpp"

#include "core/src/text.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvane_standalone::http {

namespace {

// One registration as given, kept so nest() and merge() can replay it.
struct Registration {
  std::string method;
  std::string pattern;
  Handler handler;
  std::vector<Middleware> middleware;
  std::size_t body_limit = kBodyLimit;
  bool checks_credentials = false;
};

// GET and HEAD handlers read no body: one sent with them is never buffered.
std::size_t default_body_limit(std::string_view method) {
  return method == "GET" || method == "HEAD" ? 0 : kBodyLimit;
}

// The tree's copy of a registration, which change_route() keeps in step with the list.
struct MethodEntry {
  std::string method;
  Handler handler;
  std::vector<Middleware> middleware;
  // Names of this registration's parameters, in path order; routes sharing a
  // path shape may name the same position differently.
  std::vector<std::string> param_names;
  std::size_t body_limit = kBodyLimit;
  bool checks_credentials = false;
};

struct Endpoint {
  std::vector<MethodEntry> methods;
  // Shared by the methods, because patterns that end at the same node have their parameters at the
  // same indexes.
  std::vector<std::size_t> param_positions;  // segment indexes holding parameters
  std::string allow;                         // the Allow header of the 405 answer
};

struct Node {
  // The transparent comparison lets a string_view segment be looked up without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::unique_ptr<Endpoint> endpoint;
};

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. The path must start
// with '/'.
std::vector<std::string_view> split_path(std::string_view path) {
  // The pieces are views into `path` and are valid only as long as its text is.
  std::vector<std::string_view> out;
  out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(rest);
      return out;
    }
    out.push_back(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
}

asio::awaitable<Response> answer_not_found() { co_return Response::empty(404); }

// Taken by value so that the text lives in the coroutine's frame, however late the coroutine is
// resumed.
asio::awaitable<Response> answer_method_not_allowed(std::string allow) {
  Response r = Response::empty(405);
  r.headers.set("allow", std::move(allow));
  co_return r;
}

asio::awaitable<Response> answer_bad_param(std::string text) {
  co_return Response::text(400, std::move(text));
}

// Depth-first search that prefers literals but can step back. With routes "/a/b" and "/:x/c", the
// path "/a/c" enters "a", finds no "c" there, and then matches through ":x".
const Node* find_node(const Node& node, const std::vector<std::string_view>& segs, std::size_t i) {
  // A node without an endpoint is merely the beginning of longer patterns, so the path does not
  // match there.
  if (i == segs.size()) return node.endpoint ? &node : nullptr;
  if (auto it = node.literals.find(segs[i]); it != node.literals.end()) {
    if (const Node* hit = find_node(*it->second, segs, i + 1)) return hit;
  }
  // A literal that leads nowhere gives the parameter at this position its turn.
  if (node.param && !segs[i].empty()) {
    if (const Node* hit = find_node(*node.param, segs, i + 1)) return hit;
  }
  return nullptr;
}

std::string build_allow(const std::vector<MethodEntry>& methods) {
  bool has_head = false;
  for (const auto& m : methods) has_head = has_head || m.method == "HEAD";
  std::string allow;
  auto append = [&](std::string_view m) {
    if (!allow.empty()) allow += ',';
    allow += m;
  };
  for (const auto& m : methods) {
    append(m.method);
    // match() serves HEAD through GET, so HEAD is listed even when not registered: GET and POST
    // give "GET,HEAD,POST". An explicit HEAD is listed once, at its own place.
    if (m.method == "GET" && !has_head) append("HEAD");
  }
  return allow;
}

} // namespace

struct Router::Impl {
  Node root;
  std::vector<Registration> registrations;
  Handler fallback;

  // Walks the pattern from the root, creating missing nodes, then adds the method to the endpoint
  // where it ends. The list is extended last, so a registration that throws is not recorded there.
  void add(Registration reg) {
    const std::string_view pattern = reg.pattern;
    if (pattern.empty() || pattern.front() != '/') {
      throw std::logic_error("route pattern must start with '/': " + reg.pattern);
    }
    if (reg.method.empty()) throw std::logic_error("route method must not be empty");
    if (!reg.handler) throw std::logic_error("route handler must not be empty: " + reg.pattern);

    Node* node = &root;
    std::vector<std::string> names;
    std::vector<std::size_t> positions;
    const auto segs = split_path(pattern);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto seg = segs[i];
      if (!seg.empty() && seg.front() == ':') {
        if (seg.size() == 1) throw std::logic_error("route parameter without a name: " + reg.pattern);
        names.emplace_back(seg.substr(1));
        positions.push_back(i);
        // There is one parameter child whatever the name, so "/u/:id" and "/u/:name" end at the
        // same node. They may differ in method, but the same method on both counts as registered
        // twice.
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
      } else {
        auto it = node->literals.find(seg);
        if (it == node->literals.end()) {
          it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
        }
        node = it->second.get();
      }
    }
    if (!node->endpoint) {
      node->endpoint = std::make_unique<Endpoint>();
      node->endpoint->param_positions = positions;
    }
    Endpoint& ep = *node->endpoint;
    for (const auto& m : ep.methods) {
      if (m.method == reg.method) {
        throw std::logic_error("route registered twice: " + reg.method + " " + reg.pattern);
      }
    }
    // The fields are copied here because the registration itself is moved into the list
    // afterwards.
    ep.methods.push_back(MethodEntry{reg.method, reg.handler, reg.middleware, std::move(names), reg.body_limit,
                                     reg.checks_credentials});
    ep.allow = build_allow(ep.methods);
    registrations.push_back(std::move(reg));
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::route(std::string_view method, std::string_view pattern, Handler handler,
                   std::vector<Middleware> middleware) {
  impl_->add(Registration{std::string(method), std::string(pattern), std::move(handler),
                          std::move(middleware), default_body_limit(method)});
}

namespace {

// Applies `change` to the registration of `method` `pattern` and to its
// entry in the tree; false when there is no such route.
template <typename Change>
bool change_route(std::vector<Registration>& registrations, Node& root, std::string_view method,
                  std::string_view pattern, Change change) {
  for (auto& reg : registrations) {
    // The pattern must be spelled as registered, parameter names and any nest() prefix included:
    // "/u/:name" does not find "/u/:id".
    if (reg.method != method || reg.pattern != pattern) continue;
    change(reg.body_limit, reg.checks_credentials);
    // The walk needs no null checks, since add() created each node on this path when the pattern
    // was registered.
    Node* node = &root;
    for (const auto seg : split_path(pattern)) {
      if (!seg.empty() && seg.front() == ':') {
        node = node->param.get();
      } else {
        node = node->literals.find(seg)->second.get();
      }
    }
    for (auto& m : node->endpoint->methods) {
      if (m.method == method) change(m.body_limit, m.checks_credentials);
    }
    return true;
  }
  return false;
}

} // namespace

// The route has to exist already. The limit is stored in its registration too, so it survives a
// later nest() or merge().
void Router::limit_body(std::string_view method, std::string_view pattern, std::size_t limit) {
  if (!change_route(impl_->registrations, impl_->root, method, pattern,
                    [&](std::size_t& body_limit, bool&) { body_limit = limit; })) {
    throw std::logic_error("no such route to limit: " + std::string(method) + " " + std::string(pattern));
  }
}

void Router::checks_credentials(std::string_view method, std::string_view pattern) {
  if (!change_route(impl_->registrations, impl_->root, method, pattern,
                    [](std::size_t&, bool& checks) { checks = true; })) {
    throw std::logic_error("no such route to mark: " + std::string(method) + " " + std::string(pattern));
  }
}

std::vector<Router::RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  out.reserve(impl_->registrations.size());
  for (const auto& reg : impl_->registrations) {
    out.push_back(RouteInfo{reg.method, reg.pattern, reg.body_limit, reg.checks_credentials});
  }
  return out;
}

void Router::nest(std::string_view prefix, Router&& other) {
  if (prefix.empty() || prefix.front() != '/' || prefix.back() == '/') {
    throw std::logic_error("nest prefix must start with '/' and not end with it: " +
                           std::string(prefix));
  }
  // Only the registrations move; add() builds new nodes for them under the prefix. With prefix
  // "/api", "/" becomes "/api" and "/x" becomes "/api/x". The other router's fallback is not
  // carried over.
  auto regs = std::move(other.impl_->registrations);
  for (auto& reg : regs) {
    // The nested router's root is the prefix itself, not "<prefix>/".
    reg.pattern = reg.pattern == "/" ? std::string(prefix) : std::string(prefix) + reg.pattern;
    impl_->add(std::move(reg));
  }
  // The old tree no longer agrees with the emptied list, so the other router starts again with no
  // routes.
  other.impl_ = std::make_unique<Impl>();
}

void Router::merge(Router&& other) {
  auto regs = std::move(other.impl_->registrations);
  for (auto& reg : regs) impl_->add(std::move(reg));
  if (other.impl_->fallback) {
    if (impl_->fallback) throw std::logic_error("merging two routers that both have a fallback");
    impl_->fallback = std::move(other.impl_->fallback);
  }
  other.impl_ = std::make_unique<Impl>();
}

void Router::fallback(Handler handler) { impl_->fallback = std::move(handler); }

// Looks up the path first and the method second, which is what separates a 404 from a 405. Literal
// segments are compared as sent, without percent-decoding.
Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match out;
  const Node* node = nullptr;
  std::vector<std::string_view> segs;
  if (!path.empty() && path.front() == '/') {
    segs = split_path(path);
    node = find_node(impl_->root, segs, 0);
  }
  if (!node) {
    // Static because the match receives its address, which must outlive this call.
    static const Handler kNotFound = [](Request&) { return answer_not_found(); };
    out.handler = HandlerRef(impl_->fallback ? &impl_->fallback : &kNotFound);
    return out;
  }

  const Endpoint& ep = *node->endpoint;
  out.matched_route = true;

  const MethodEntry* chosen = nullptr;
  for (const auto& m : ep.methods) {
    if (m.method == method) chosen = &m;
  }
  // GET stands in for HEAD only when no HEAD handler is registered; the flag tells the caller that
  // this happened.
  if (!chosen && method == "HEAD") {
    for (const auto& m : ep.methods) {
      if (m.method == "GET") chosen = &m;
    }
    out.head_without_body = chosen != nullptr;
  }
  if (!chosen) {
    // A 405 has no method entry of its own, so it borrows the middleware of the one registered
    // first. The list is never empty, as add() creates an endpoint and its first method together.
    out.middleware = ep.methods.front().middleware;
    out.handler = HandlerRef(Handler([allow = &ep.allow](Request&) { return answer_method_not_allowed(*allow); }));
    return out;
  }

  // Set before the parameters are decoded, so a 400 for a bad one carries the route's middleware
  // as well.
  out.middleware = chosen->middleware;
  for (std::size_t k = 0; k < ep.param_positions.size(); ++k) {
    const auto& name = chosen->param_names[k];
    std::string value;
    // Decoding follows splitting, so "%2F" stays inside one value: "/files/a%2Fb" on
    // "/files/:name" gives "a/b".
    const bool escapes_ok = orvane_core::text::percent_decode(segs[ep.param_positions[k]], value);
    if (!escapes_ok || !orvane_core::text::is_valid_utf8(value)) {
      std::string text = escapes_ok ? "Invalid URL: Invalid UTF-8 in `" + name + "`"
                                    : "Invalid URL: Invalid percent-encoding in `" + name + "`";
      // Parameters decoded before the bad one are dropped, so the refusal does not carry a partial
      // set.
      out.params.clear();
      out.head_without_body = false;
      out.handler = HandlerRef(Handler([text = std::move(text)](Request&) { return answer_bad_param(text); }));
      return out;
    }
    out.params.emplace(name, std::move(value));
  }
  // Reached only when every parameter decoded, so the refusals above leave with the match's
  // default body limit and credentials flag.
  out.handler = HandlerRef(&chosen->handler);
  out.body_limit = chosen->body_limit;
  out.credentials_checked = chosen->checks_credentials;
  return out;
}

} // namespace orvane_standalone::http
