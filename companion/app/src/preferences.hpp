#pragma once
// The companion's settings, kept as config.json in the data folder. The
// gateway reads the same file (startOnLaunchByModel) and rewrites it when its
// console removes a local model, so the key names, types and texts are fixed.
#include <cstdint>
#include <functional>
#include <type_traits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane_companion {

enum class NetworkAccess { localOnly, lanReachable };  // "local", "lan"
enum class ConsentMode { summary, perAction };          // "summary", "per-action"

struct Preferences {
  NetworkAccess networkAccess = NetworkAccess::localOnly;
  std::uint16_t port = 8181;
  bool startOnLogin = false;
  bool autoOpenConsole = true;
  bool firstRunComplete = false;
  std::vector<std::string> installedModelIds;
  std::map<std::string, bool> mtpEnabledByModel;
  std::vector<std::string> acceptedLicenses;
  bool localModelBannerDismissed = false;
  std::optional<std::uint32_t> inferenceCtxSizeOverride;
  std::optional<std::int32_t> inferenceNGPULayersOverride;
  std::optional<std::uint32_t> inferenceParallelOverride;
  std::string inferenceServerVariant = "mainline";
  std::string inferenceCacheTypeK = "q8_0";
  std::string inferenceCacheTypeV = "q8_0";
  bool inferenceSettingsCustomized = false;
  ConsentMode consentMode = ConsentMode::summary;
  std::map<std::string, bool> watchdogByModel;
  std::map<std::string, bool> startOnLaunchByModel;
  std::map<std::string, std::uint16_t> modelPorts;

  static Preferences defaults() { return {}; }
  bool operator==(const Preferences&) const = default;
};

// Pretty-printed JSON with sorted keys at every level; absent overrides are
// left out.
std::string encode_preferences(const Preferences& preferences);
// The record a file's text stands for, or none when any present key has the
// wrong type, range or text (the caller then uses the defaults whole).
std::optional<Preferences> decode_preferences(const std::string& text);

class PreferencesStore {
 public:
  // <data folder>/config.json
  static std::string path();
  // Never fails: a missing, unreadable or undecodable file gives the defaults.
  static Preferences load();
  // Writes the record whole and atomically; throws std::runtime_error (or
  // std::filesystem::filesystem_error when the folders cannot be made). A
  // file that exists but does not decode is first set aside as
  // "config.json.bad-<UTC stamp>" and logged, rather than replaced unseen.
  static void save(const Preferences& preferences);
  // Load, change and save under one process-wide lock, so concurrent changes
  // from this process never lose each other. Returns what `change` returns.
  template <typename F>
  static auto update(F&& change) {
    Locked lock;
    Preferences preferences = load_unlocked();
    if constexpr (std::is_void_v<decltype(change(preferences))>) {
      change(preferences);
      save_unlocked(preferences);
    } else {
      auto result = change(preferences);
      save_unlocked(preferences);
      return result;
    }
  }
  // Like update(), but `change` decides whether to save (returns true).
  static void update_if(const std::function<bool(Preferences&)>& change);

 private:
  struct Locked {
    Locked();
    ~Locked();
  };
  static Preferences load_unlocked();
  static void save_unlocked(const Preferences& preferences);
};

} // namespace orvane_companion
