// The download status read-out: the model file, its partial file and the
// companion's status file of one model.
#include "standalone/src/console/providers/local_models.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "core/src/files.hpp"
#include "core/src/json.hpp"
#include "core/src/local_models/files.hpp"
#include "core/src/text.hpp"

namespace orvane_standalone::console::local_models {

using orvane_core::json::Json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Follows links, and gives none when stat fails, in which case `regular` is left untouched.
// Folders have a size here too, so a caller that needs a real file must look at `regular`.
std::optional<std::uint64_t> size_of(const std::string& path, bool* regular = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (regular) *regular = S_ISREG(st.st_mode);
  return static_cast<std::uint64_t>(st.st_size);
}

// The parser stores non-negative integers as unsigned, and is_number_integer is true for those as
// well, so the unsigned case comes first. It compares with `hi` alone, which requires `lo` to be
// at most 0 and `hi` not negative. With the 32-bit limits 2147483647 passes and 2147483648 does
// not; a float such as 1.0 is refused whatever its value.
bool is_int_in(const Json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi);
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= lo && n <= hi;
  }
  return false;
}

// The status file read as the companion writes it; none when a required
// member is missing or of the wrong type.
std::optional<OrderedJson> read_progress(const std::string& text, double now_seconds) {
  if (!orvane_core::text::is_valid_utf8(text)) return std::nullopt;
  auto doc = orvane_core::json::parse(text, {.reject_duplicate_keys = true});
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& o = *doc;
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  constexpr auto i32max = std::numeric_limits<std::int32_t>::max();
  auto has = [&](const char* name) { return o.contains(name); };
  // Presence is checked before any access by name, because operator[] on a const object must not
  // be given a missing key.
  for (const char* name : {"phase", "receivedBytes", "totalBytes", "bytesPerSecond", "attempt", "maxAttempts", "source",
                           "updatedAt"}) {
    if (!has(name)) return std::nullopt;
  }
  if (!o["phase"].is_string() || !o["source"].is_string()) return std::nullopt;
  // The range checks make the later get<> conversions exact: without them a number too large for
  // the target type would be silently changed.
  if (!is_int_in(o["receivedBytes"], i64min, i64max) || !is_int_in(o["totalBytes"], i64min, i64max)) {
    return std::nullopt;
  }
  if (!is_int_in(o["attempt"], i32min, i32max) || !is_int_in(o["maxAttempts"], i32min, i32max)) return std::nullopt;
  if (!o["bytesPerSecond"].is_number() || !o["updatedAt"].is_number()) return std::nullopt;
  if (has("lastError") && !o["lastError"].is_null() && !o["lastError"].is_string()) return std::nullopt;
  // A stored age must be a number, but its value is not used: the age in the reply is worked out
  // afresh from updatedAt.
  if (has("ageSeconds") && !o["ageSeconds"].is_number()) return std::nullopt;

  const double updated_at = o["updatedAt"].get<double>();
  // Members are inserted in the order in which the reply shows them, since ordered_json keeps it.
  OrderedJson p = OrderedJson::object();
  p["phase"] = o["phase"].get<std::string>();
  p["receivedBytes"] = o["receivedBytes"].get<std::int64_t>();
  p["totalBytes"] = o["totalBytes"].get<std::int64_t>();
  p["bytesPerSecond"] = o["bytesPerSecond"].get<double>();
  p["attempt"] = o["attempt"].get<std::int32_t>();
  p["maxAttempts"] = o["maxAttempts"].get<std::int32_t>();
  p["source"] = o["source"].get<std::string>();
  // An absent lastError and a null one both come out as null, so the member is present in every
  // reply.
  p["lastError"] = has("lastError") && o["lastError"].is_string() ? OrderedJson(o["lastError"].get<std::string>())
                                                                  : OrderedJson(nullptr);
  // Both times are seconds since the epoch: with now at 100 and updatedAt at 97.5 the age is 2.5.
  p["updatedAt"] = updated_at;
  // A report stamped in the future is 0 seconds old.
  p["ageSeconds"] = std::max(0.0, now_seconds - updated_at);
  return p;
}

} // namespace

// Reads the model files and the status file independently, so progress can be reported before any
// model file exists. Nothing here fails: absent sizes become null, and "progress" is left out when
// its file is missing, unreadable or malformed.
OrderedJson download_status_json(const std::string& model_id,
                                 const std::function<std::chrono::system_clock::time_point()>& now) {
  OrderedJson out = OrderedJson::object();
  out["id"] = model_id;
  // Only an id that is one plain path component reaches a file path.
  std::optional<std::uint64_t> bytes, partial;
  // Kept apart from `bytes`: a folder at the model file's path has a size but is not present.
  bool present = false;
  if (orvane_core::local_models::is_plain_path_component(model_id)) {
    const std::string file = model_file(model_id);
    bytes = size_of(file, &present);
    if (!bytes) present = false;
    partial = size_of(file + ".partial");
  }
  out["present"] = present;
  out["bytes"] = bytes ? OrderedJson(*bytes) : OrderedJson(nullptr);
  out["partialBytes"] = partial ? OrderedJson(*partial) : OrderedJson(nullptr);

  // The encoded name is one plain file name whatever the id holds.
  const std::string status_file =
      app_support() + "/downloads/" + orvane_core::local_models::download_status_file_name(model_id);
  if (auto text = orvane_core::files::read_file(status_file)) {
    // The clock is asked only once a status file has been read. A time before the epoch is raised
    // to 0 below.
    const auto since_epoch = std::chrono::duration<double>(now().time_since_epoch()).count();
    if (auto progress = read_progress(*text, std::max(0.0, since_epoch))) out["progress"] = std::move(*progress);
  }
  return out;
}

} // namespace orvane_standalone::console::local_models
