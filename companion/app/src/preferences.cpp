/*
 * Turns the preferences record into JSON and back, and keeps it in config.json. Loading decodes
 * the file or falls back to the defaults as a whole; saving makes the folders, encodes the record,
 * moves an undecodable old file aside and then replaces the target. load, save, update and
 * update_if hold one process-wide mutex through Locked and call the _unlocked helpers, so a
 * load-change-save sequence is not interleaved with another thread's. The mutex does not hold off
 * other processes. Each key and text written by the encoder must be one the decoder accepts, or
 * the next load returns defaults.
 */
#include "companion/app/src/preferences.hpp"

#include "companion/app/src/paths.hpp"
#include "companion/platform/src/system_log.hpp"
#include "core/src/files.hpp"
#include "core/src/json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace orvane_companion {

namespace {

using Json = nlohmann::json;

// Recursive, so that a change function may call load or save on the same thread without deadlock.
// What such a nested save writes is lost if the outer update then saves its own, earlier loaded
// copy.
std::recursive_mutex& store_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Whole numbers within [low, high]; an integral float counts as a number.
template <typename T>
bool read_integer(const Json& value, T& out) {
  // One wide type gives all three number forms the same range check. The types read here have at
  // most 32 bits, so their limits are represented exactly.
  long double number = 0;
  // Asked first because nlohmann's is_number_integer is also true for unsigned values. Read as
  // signed, 18446744073709551615 would become -1 and pass as a valid int32.
  if (value.is_number_unsigned()) {
    number = static_cast<long double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<long double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    number = static_cast<long double>(value.get<double>());
    // 8181.0 is accepted as 8181, while 8181.5 is refused.
    if (!std::isfinite(number) || std::floor(number) != number) return false;
  } else {
    return false;
  }
  // Must come before the cast, since converting an out-of-range floating value to an integer is
  // undefined. For a 16-bit port, 65536 and -1 are refused and out keeps its old value.
  if (number < static_cast<long double>(std::numeric_limits<T>::min()) ||
      number > static_cast<long double>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(number);
  return true;
}

bool read_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool read_string(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool read_strings(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  // Gathered apart, so a wrong item halfway through leaves out untouched. The two map readers do
  // the same.
  std::vector<std::string> items;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

bool read_bool_map(const Json& value, std::map<std::string, bool>& out) {
  if (!value.is_object()) return false;
  std::map<std::string, bool> items;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_boolean()) return false;
    items[key] = item.get<bool>();
  }
  out = std::move(items);
  return true;
}

bool read_port_map(const Json& value, std::map<std::string, std::uint16_t>& out) {
  if (!value.is_object()) return false;
  std::map<std::string, std::uint16_t> items;
  for (const auto& [key, item] : value.items()) {
    std::uint16_t port = 0;
    if (!read_integer(item, port)) return false;
    items[key] = port;
  }
  out = std::move(items);
  return true;
}

template <typename T>
bool read_override(const Json& value, std::optional<T>& out) {
  // An explicit null means no override, just like a missing key. The encoder leaves empty
  // overrides out, so the null is gone after the next save.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  T number{};
  if (!read_integer(value, number)) return false;
  out = number;
  return true;
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  // The stamp takes 16 characters and a terminator, so it fits. It has no colons or spaces, which
  // keeps it simple to use in a file name.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

} // namespace

std::string encode_preferences(const Preferences& p) {
  Json object = Json::object();
  object["networkAccess"] = p.networkAccess == NetworkAccess::lanReachable ? "lan" : "local";
  object["port"] = p.port;
  object["startOnLogin"] = p.startOnLogin;
  object["autoOpenConsole"] = p.autoOpenConsole;
  object["firstRunComplete"] = p.firstRunComplete;
  object["installedModelIds"] = p.installedModelIds;
  object["mtpEnabledByModel"] = Json(p.mtpEnabledByModel);
  object["acceptedLicenses"] = p.acceptedLicenses;
  object["localModelBannerDismissed"] = p.localModelBannerDismissed;
  // Tests whether a value is present, not whether it is nonzero: an override of 0 is written and
  // survives the round trip.
  if (p.inferenceCtxSizeOverride) object["inferenceCtxSizeOverride"] = *p.inferenceCtxSizeOverride;
  if (p.inferenceNGPULayersOverride) object["inferenceNGPULayersOverride"] = *p.inferenceNGPULayersOverride;
  if (p.inferenceParallelOverride) object["inferenceParallelOverride"] = *p.inferenceParallelOverride;
  object["inferenceServerVariant"] = p.inferenceServerVariant;
  object["inferenceCacheTypeK"] = p.inferenceCacheTypeK;
  object["inferenceCacheTypeV"] = p.inferenceCacheTypeV;
  object["inferenceSettingsCustomized"] = p.inferenceSettingsCustomized;
  object["consentMode"] = p.consentMode == ConsentMode::perAction ? "per-action" : "summary";
  object["watchdogByModel"] = Json(p.watchdogByModel);
  object["startOnLaunchByModel"] = Json(p.startOnLaunchByModel);
  object["modelPorts"] = Json(p.modelPorts);
  // nlohmann's objects keep their keys sorted, at every level.
  return object.dump(2) + "\n";
}

std::optional<Preferences> decode_preferences(const std::string& text) {
  const auto parsed = orvane_core::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  // Starts from the defaults, so a key missing from the file keeps its default. Keys not read
  // below are ignored, and a later save does not write them back.
  Preferences p;
  bool ok = true;
  // The first bad value clears ok and turns the remaining calls into no-ops. Fields already filled
  // do not matter, because p is then discarded.
  auto field = [&](const char* key, auto&& read) {
    const auto it = object.find(key);
    if (it == object.end() || !ok) return;
    if (!read(*it)) ok = false;
  };
  field("networkAccess", [&](const Json& v) {
    std::string s;
    if (!read_string(v, s)) return false;
    // The match is exact: "LAN" rejects the whole file instead of quietly choosing an access mode.
    if (s == "local") p.networkAccess = NetworkAccess::localOnly;
    else if (s == "lan") p.networkAccess = NetworkAccess::lanReachable;
    else return false;
    return true;
  });
  field("port", [&](const Json& v) { return read_integer(v, p.port); });
  field("startOnLogin", [&](const Json& v) { return read_bool(v, p.startOnLogin); });
  field("autoOpenConsole", [&](const Json& v) { return read_bool(v, p.autoOpenConsole); });
  field("firstRunComplete", [&](const Json& v) { return read_bool(v, p.firstRunComplete); });
  field("installedModelIds", [&](const Json& v) { return read_strings(v, p.installedModelIds); });
  field("mtpEnabledByModel", [&](const Json& v) { return read_bool_map(v, p.mtpEnabledByModel); });
  field("acceptedLicenses", [&](const Json& v) { return read_strings(v, p.acceptedLicenses); });
  field("localModelBannerDismissed", [&](const Json& v) { return read_bool(v, p.localModelBannerDismissed); });
  field("inferenceCtxSizeOverride", [&](const Json& v) { return read_override(v, p.inferenceCtxSizeOverride); });
  field("inferenceNGPULayersOverride", [&](const Json& v) { return read_override(v, p.inferenceNGPULayersOverride); });
  field("inferenceParallelOverride", [&](const Json& v) { return read_override(v, p.inferenceParallelOverride); });
  field("inferenceServerVariant", [&](const Json& v) { return read_string(v, p.inferenceServerVariant); });
  field("inferenceCacheTypeK", [&](const Json& v) { return read_string(v, p.inferenceCacheTypeK); });
  field("inferenceCacheTypeV", [&](const Json& v) { return read_string(v, p.inferenceCacheTypeV); });
  field("inferenceSettingsCustomized", [&](const Json& v) { return read_bool(v, p.inferenceSettingsCustomized); });
  field("consentMode", [&](const Json& v) {
    std::string s;
    if (!read_string(v, s)) return false;
    if (s == "summary") p.consentMode = ConsentMode::summary;
    else if (s == "per-action") p.consentMode = ConsentMode::perAction;
    else return false;
    return true;
  });
  field("watchdogByModel", [&](const Json& v) { return read_bool_map(v, p.watchdogByModel); });
  field("startOnLaunchByModel", [&](const Json& v) { return read_bool_map(v, p.startOnLaunchByModel); });
  field("modelPorts", [&](const Json& v) { return read_port_map(v, p.modelPorts); });
  if (!ok) return std::nullopt;
  return p;
}

std::string PreferencesStore::path() { return Paths::appSupport() + "/config.json"; }

// Keeps the mutex out of the header, where the update template needs only this type. Unlocking in
// the destructor releases it also when a change or a save throws.
PreferencesStore::Locked::Locked() { store_mutex().lock(); }
PreferencesStore::Locked::~Locked() { store_mutex().unlock(); }

Preferences PreferencesStore::load() {
  Locked lock;
  return load_unlocked();
}

void PreferencesStore::save(const Preferences& preferences) {
  Locked lock;
  save_unlocked(preferences);
}

void PreferencesStore::update_if(const std::function<bool(Preferences&)>& change) {
  Locked lock;
  Preferences preferences = load_unlocked();
  // On false nothing is written and edits made to the copy are dropped. An exception from change
  // leaves the file as it was.
  if (change(preferences)) save_unlocked(preferences);
}

Preferences PreferencesStore::load_unlocked() {
  const auto text = orvane_core::files::read_file(path());
  if (!text) return Preferences::defaults();
  // A file that does not decode stays in place here; moving it aside is left to the next save.
  return decode_preferences(*text).value_or(Preferences::defaults());
}

void PreferencesStore::save_unlocked(const Preferences& preferences) {
  // On a first run the data folder may not exist yet, and the file could not be written without
  // it.
  Paths::ensureDirectories();
  const std::string target = path();
  const std::string bytes = encode_preferences(preferences);
  // A file we cannot read as preferences may still be the user's work: keep
  // it beside the new one instead of replacing it unseen.
  if (const auto existing = orvane_core::files::read_file(target); existing && !decode_preferences(*existing)) {
    // The new name is in the same folder, so the rename stays within one file system and needs no
    // copying.
    const std::string aside = target + ".bad-" + utc_stamp();
    if (std::rename(target.c_str(), aside.c_str()) == 0) {
      orvane_platform::system_log().write(orvane_platform::SystemLogLevel::error,
                                          "preferences: config.json could not be read; kept as " + aside);
    }
  }
  // The same replacement the gateway uses when it rewrites this file.
  const auto written = orvane_core::files::replace_file(target, bytes);
  // Turns the returned error into an exception, which passes through update_if to its caller.
  // ModelPortAllocator::port relies on this to carry on with an unsaved port.
  if (!written) throw std::runtime_error(written.error());
}

} // namespace orvane_companion
