/*
 * Sorts each navigation of the two web views into allow, run an action, open in the browser, or
 * drop. Both deciders let an empty address through, drop one that can't be parsed, then test what
 * may stay; what is left falls to one shared rule that sends web schemes to the browser. They keep
 * no state and open nothing themselves, so the caller has to carry out the verdict.
 */
#include "companion/actions/src/navigation_policy.hpp"

#include "companion/actions/src/action_url.hpp"

#include <cctype>

namespace orvane_actions {

namespace {

using Kind = NavigationVerdict::Kind;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

NavigationVerdict leave(const ActionUrl& url) {
  return {is_web_scheme(url.scheme) ? Kind::open_in_browser : Kind::drop};
}

} // namespace

std::optional<ConsoleAction> console_action_named(std::string_view host) {
  // The index becomes the enum value, so the name table must keep the order of ConsoleAction:
  // "install-model" at index 1 gives install_model.
  for (std::size_t i = 0; i < kConsoleActionNames.size(); ++i)
    if (kConsoleActionNames[i] == host) return static_cast<ConsoleAction>(i);
  return std::nullopt;
}

std::string console_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

NavigationVerdict console_navigation(const orvane_ui::NavigationAction& navigation,
                                     std::optional<std::uint16_t> bound_port) {
  if (navigation.url.empty()) return {Kind::allow};
  const std::optional<ActionUrl> url = parse_action_url(navigation.url);
  if (!url) return {Kind::drop};
  const std::optional<std::string> own = bound_port ? std::optional(console_origin(*bound_port)) : std::nullopt;

  if (url->scheme == "orvane") {
    const std::optional<ConsoleAction> action = console_action_named(url->host);
    // Only the console's own page, in its main frame, may ask for actions:
    // another local page or an embedded frame could otherwise start
    // installs or open the gateway to the network.
    if (action && navigation.main_frame && own && web_origin(navigation.source_url) == own)
      return {Kind::run_action, *action};
    // A refused action ends here, so it can't reach the rules below and be allowed for lack of a
    // host.
    return {Kind::drop};
  }
  if (url->host.empty()) return {Kind::allow};
  // The port counts: with 8181 bound, a page on port 9000 of the same machine goes to the browser.
  if (own && web_origin(navigation.url) == own) return {Kind::allow};
  return leave(*url);
}

NavigationVerdict agent_navigation(const orvane_ui::NavigationAction& navigation) {
  if (navigation.url.empty()) return {Kind::allow};
  const std::optional<ActionUrl> url = parse_action_url(navigation.url);
  if (!url) return {Kind::drop};
  const std::string host = lower(url->host);
  // Only the host is compared, so pages on any local port stay.
  if (host.empty() || host == "127.0.0.1" || host == "localhost") return {Kind::allow};
  return leave(*url);
}

} // namespace orvane_actions
