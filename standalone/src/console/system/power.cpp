/*
 * Turns the host's power facts into one of three modes with texts for display, and serves the
 * result as JSON. The facts are read, judged and serialised in one task on the blocking pool, and
 * the coroutine only wraps the finished body. Missing facts stay empty through all the steps and
 * are written as null.
 */
#include "standalone/src/console/system/power.hpp"

#include "core/src/blocking.hpp"
#include "core/src/text.hpp"
#include "standalone/src/console/common.hpp"

namespace orvane_standalone::console::power {

PowerState verdict(const host::PowerFacts& facts) {
  PowerState s;
  s.low_power_mode = facts.low_power_mode;
  s.power_source = facts.power_source;
  s.external_connected = facts.external_connected;
  s.battery_percent = facts.battery_percent;

  // The adapter flag is only the starting guess: a recognised source name overrides it, and
  // another name leaves it as it was.
  std::optional<bool> on_mains = facts.external_connected;
  if (facts.power_source) {
    if (orvane_core::text::iequals_ascii(*facts.power_source, "battery power")) {
      on_mains = false;
    } else if (orvane_core::text::iequals_ascii(*facts.power_source, "ac power")) {
      on_mains = true;
    }
  }

  // An empty optional equals neither true nor false, so an unread fact matches none of these
  // tests. Order matters: either sign of throttling is enough alone, but full power needs both
  // facts known. On mains with the Low Power Mode unread therefore ends as "unknown".
  if (s.low_power_mode == true) {
    s.mode = "throttled";
    s.summary = "Low Power Mode";
  } else if (on_mains == false) {
    s.mode = "throttled";
    s.summary = "On battery";
  } else if (s.low_power_mode == false && on_mains == true) {
    s.mode = "full_power";
    s.summary = "Full power";
  } else {
    s.mode = "unknown";
    s.summary = "Power state unknown";
  }

  std::string detail = !s.low_power_mode ? "Low Power Mode could not be read"
                       : *s.low_power_mode ? "Low Power Mode is on"
                                           : "Low Power Mode is off";
  if (s.power_source) detail += ". Power source: " + *s.power_source;
  if (s.external_connected) detail += *s.external_connected ? ". AC adapter connected" : ". AC adapter not connected";
  if (s.battery_percent) detail += ". Battery: " + std::to_string(*s.battery_percent) + "%";
  s.detail = std::move(detail);
  return s;
}

std::string to_json(const PowerState& s) {
  common::OrderedJson j;
  j["mode"] = s.mode;
  j["lowPowerMode"] = s.low_power_mode ? common::OrderedJson(*s.low_power_mode) : nullptr;
  j["powerSource"] = s.power_source ? common::OrderedJson(*s.power_source) : nullptr;
  j["externalConnected"] = s.external_connected ? common::OrderedJson(*s.external_connected) : nullptr;
  j["batteryPercent"] = s.battery_percent ? common::OrderedJson(*s.battery_percent) : nullptr;
  j["summary"] = s.summary;
  j["detail"] = s.detail;
  // The power source is outside text; `replace` substitutes invalid UTF-8, where the default
  // handler would throw.
  return j.dump(-1, ' ', false, common::OrderedJson::error_handler_t::replace);
}

boost::asio::awaitable<http::Response> get(std::string sys_root) {
  // The task owns its copy of the root path, so it does not depend on this coroutine's parameter.
  auto op = orvane_core::run_blocking([root = std::move(sys_root)] { return to_json(verdict(host::read_power_facts(root))); });
  auto body = co_await std::move(op);
  co_return http::Response::json(200, std::move(body));
}

} // namespace orvane_standalone::console::power
