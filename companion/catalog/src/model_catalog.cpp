/*
 * Turns the catalog XML into typed models and sorts those models by what the machine can run. The
 * XML reader drives ModelHandler with start and end events: attributes are taken at the start,
 * text at the end. path_ holds the elements now open and cur_ the model being built; when that
 * model closes, finish() either appends it to the catalog or drops it. A number that cannot be
 * read takes a fallback value instead of failing the document. CatalogFilter::filter() works
 * later, on a finished Catalog, and keeps no state.
 */
#include "companion/catalog/src/model_catalog.hpp"

#include "companion/catalog/src/values.hpp"
#include "companion/catalog/src/xml_events.hpp"
#include "core/src/local_models/files.hpp"

#include <algorithm>
#include <cmath>

namespace orvane_catalog {

namespace {

using orvane_companion::MemoryPressureLevel;

// Holds what a model element has given so far, in whatever order its children come. The optional
// and the two has/available flags record whether a part was present at all, which the plain fields
// of CatalogModel could not tell from a default.
struct ModelAccumulator {
  CatalogModel model;
  std::optional<std::string> downloadURL;
  bool hasRuntimePreset = false;
  CatalogRuntimePreset preset;
  bool mtpAvailable = false;
  bool mtpDefaultOn = false;
  bool mtpDraftInMainGGUF = false;
  std::optional<std::string> drafterURL;
  std::uint64_t drafterSizeBytes = 0;
  std::uint64_t drafterRAMBytes = 0;
  std::string specType;
  // Stays 3 when the element is absent; an element that is present but is not a number makes it 0
  // in store().
  std::int64_t specDraftNMax = 3;
};

class ModelHandler final : public xml::EventHandler {
 public:
  Catalog catalog;
  std::string root;
  bool hasVersion = false;

  void start(std::string_view name, const xml::Attributes& attributes) override {
    if (path_.empty() && root.empty()) root = std::string(name);
    path_.emplace_back(name);
    if (name == "model") {
      cur_.emplace();
      cur_->model.id = attributes.find("id").value_or("");
    } else if (name == "mtp" && cur_) {
      // A missing attribute compares unequal to "true", so each flag is off unless the document
      // spells out exactly that word.
      cur_->mtpAvailable = attributes.find("available") == "true";
      cur_->mtpDraftInMainGGUF = attributes.find("draft-in-main-gguf") == "true";
      cur_->mtpDefaultOn = attributes.find("default-on") == "true";
    }
  }

  void end(std::string_view name, std::string_view raw) override {
    const std::string_view text = xml::trim(raw);
    // Depth 2 under the right root keeps a "version" nested inside a model from being taken for
    // the catalog's own. A version that is not a number still sets hasVersion, with the value 0.
    if (path_.size() == 2 && path_[0] == "orvane-models") {
      if (path_[1] == "version") {
        catalog.version = values::to_int64(text).value_or(0);
        hasVersion = true;
      }
      if (path_[1] == "generated-at") catalog.generatedAt = std::string(text);
    }
    // Must come before the pop: store() asks under() about the enclosing elements, and path_ still
    // lists them here.
    if (cur_) store(name, text);
    path_.pop_back();
  }

 private:
  std::vector<std::string> path_;
  std::optional<ModelAccumulator> cur_;

  // True at any depth, not just for the direct parent, and the closing element itself counts too.
  bool under(std::string_view element) const { return std::find(path_.begin(), path_.end(), element) != path_.end(); }

  void store(std::string_view name, std::string_view text) {
    ModelAccumulator& a = *cur_;
    CatalogModel& m = a.model;
    const std::string value(text);
    // Applies a setting only inside "runtime". One such setting is enough to give the model a
    // preset; the others keep the defaults of CatalogRuntimePreset.
    auto preset = [&](auto apply) {
      if (!under("runtime")) return;
      apply(a.preset);
      a.hasRuntimePreset = true;
    };
    // Elements are matched by name alone except where under() is asked, as "url" and "size-bytes"
    // are, since those names count only inside "download". Flags differ in their default:
    // "flash-attention" is on for any text but "false", while "jinja" and "metrics" need exactly
    // "true". An absent element leaves the struct's default, which can differ from the fallback
    // for bad text: "n-gpu-layers" is 99 when absent and 0 when unreadable.
    if (name == "display-name") m.displayName = value;
    else if (name == "tagline") m.tagline = value;
    else if (name == "vendor") m.vendor = value;
    else if (name == "engine") m.engine = value.empty() ? "llamacpp" : value;
    else if (name == "min-schema-version") m.minSchemaVersion = values::to_int64(text).value_or(1);
    else if (name == "license") m.licenseName = value;
    else if (name == "license-url") m.licenseURL = values::to_url(text);
    else if (name == "license-acknowledgement-required") m.licenseAckRequired = text == "true";
    else if (name == "url") { if (under("download")) a.downloadURL = values::to_url(text); }
    else if (name == "size-bytes") { if (under("download")) m.downloadSizeBytes = values::to_uint64(text).value_or(0); }
    else if (name == "sha256") m.downloadSHA256 = value;
    else if (name == "loaded-ram-bytes") m.loadedRAMBytes = values::to_uint64(text).value_or(0);
    else if (name == "min-ram-gb") m.minRamGB = values::to_uint32(text).value_or(0);
    else if (name == "recommended-ram-gb") m.recommendedRamGB = values::to_uint32(text).value_or(0);
    else if (name == "context-default") m.contextDefault = values::to_uint32(text).value_or(0);
    else if (name == "context-max") m.contextMax = values::to_uint32(text).value_or(0);
    else if (name == "n-gpu-layers") m.nGPULayers = values::to_int32(text).value_or(0);
    else if (name == "server-variant") preset([&](auto& p) { p.serverVariant = value.empty() ? "mainline" : value; });
    else if (name == "cache-type-k") preset([&](auto& p) { p.cacheTypeK = value.empty() ? "q8_0" : value; });
    else if (name == "cache-type-v") preset([&](auto& p) { p.cacheTypeV = value.empty() ? "q8_0" : value; });
    else if (name == "parallel-slots") preset([&](auto& p) { p.parallelSlots = values::to_uint32(text).value_or(1); });
    else if (name == "threads") preset([&](auto& p) { p.threads = values::to_uint32(text); });
    else if (name == "flash-attention") preset([&](auto& p) { p.flashAttention = text != "false"; });
    else if (name == "jinja") preset([&](auto& p) { p.jinja = text == "true"; });
    else if (name == "metrics") preset([&](auto& p) { p.metrics = text == "true"; });
    else if (name == "temperature") preset([&](auto& p) { p.temperature = values::to_double(text); });
    else if (name == "top-p") preset([&](auto& p) { p.topP = values::to_double(text); });
    else if (name == "top-k") preset([&](auto& p) { p.topK = values::to_int64(text); });
    else if (name == "min-p") preset([&](auto& p) { p.minP = values::to_double(text); });
    else if (name == "repeat-penalty") preset([&](auto& p) { p.repeatPenalty = values::to_double(text); });
    else if (name == "drafter-url") { if (under("mtp")) a.drafterURL = values::to_url(text); }
    else if (name == "drafter-size-bytes") a.drafterSizeBytes = values::to_uint64(text).value_or(0);
    else if (name == "drafter-ram-bytes") a.drafterRAMBytes = values::to_uint64(text).value_or(0);
    else if (name == "spec-type") a.specType = value;
    else if (name == "spec-draft-n-max") a.specDraftNMax = values::to_int64(text).value_or(0);
    else if (name == "case") m.useCases.push_back(value);
    else if (name == "model") finish();
  }

  void finish() {
    // The accumulator is moved out and cur_ emptied first, so that an early return below drops the
    // model and elements after it are not stored into it.
    ModelAccumulator a = std::move(*cur_);
    cur_.reset();
    CatalogModel& m = a.model;
    // These checks wait for the closing tag because the children may come in any order. A size
    // that could not be read was stored as 0 and so drops the model here as well.
    if (m.id.empty() || m.minSchemaVersion > 1 || !a.downloadURL || m.downloadSizeBytes == 0) return;
    // Ids and engines name folders: only one plain path component each.
    if (!orvane_core::local_models::is_plain_path_component(m.id) ||
        !orvane_core::local_models::is_plain_path_component(m.engine))
      return;
    m.downloadURL = *a.downloadURL;
    if (a.mtpAvailable) {
      m.mtp = CatalogMTP{a.drafterURL,
                         a.drafterSizeBytes,
                         a.drafterRAMBytes,
                         a.specType.empty() ? "draft-mtp" : a.specType,
                         a.specDraftNMax,
                         a.mtpDefaultOn,
                         a.mtpDraftInMainGGUF};
    }
    // Left empty when "runtime" set nothing, so a reader can tell "no preset" from a preset that
    // equals the defaults.
    if (a.hasRuntimePreset) m.runtimePreset = a.preset;
    if (m.displayName.empty()) m.displayName = m.id;
    catalog.models.push_back(std::move(m));
  }
};

} // namespace

// Lenient about content: any well-formed document succeeds, and one without usable models gives an
// empty list, with version 0 if it has none.
std::expected<Catalog, CatalogParseError> CatalogXMLParser::parse(std::string_view document) {
  ModelHandler handler;
  if (auto parsed = xml::parse(document, handler); !parsed) return std::unexpected(CatalogParseError{parsed.error()});
  return std::move(handler.catalog);
}

std::expected<Catalog, CatalogParseError> CatalogXMLParser::parseCatalogDocument(std::string_view document) {
  ModelHandler handler;
  if (auto parsed = xml::parse(document, handler); !parsed) return std::unexpected(CatalogParseError{parsed.error()});
  if (handler.root != "orvane-models") return std::unexpected(CatalogParseError{"the root is not orvane-models"});
  if (!handler.hasVersion) return std::unexpected(CatalogParseError{"no catalog version"});
  return std::move(handler.catalog);
}

std::uint32_t usable_memory_gb(const orvane_companion::HardwareInfo& hardware) {
  const std::uint32_t total = hardware.totalRamGB;
  switch (hardware.memoryPressure) {
    // Widened to 64 bits so that the multiplication by 3 cannot overflow; the division rounds
    // down, so 18 GB gives 54 / 4 = 13.
    case MemoryPressureLevel::warning: return static_cast<std::uint32_t>(static_cast<std::uint64_t>(total) * 3 / 4);
    case MemoryPressureLevel::critical: return total < 10 ? 4 : total / 2;
    case MemoryPressureLevel::normal:
    case MemoryPressureLevel::unknown: break;
  }
  return total;
}

// Puts each model in exactly one list, keeping catalog order within it; the first test that
// matches decides. With 16 GB under warning pressure 12 GB are usable, so a model with a minimum
// of 8 and a recommendation of 16 lands in notRecommended.
FilteredCatalog CatalogFilter::filter(const Catalog& catalog, const orvane_companion::HardwareInfo& hardware) {
  FilteredCatalog out;
  const std::uint32_t usable = usable_memory_gb(hardware);
  for (const auto& model : catalog.models) {
    // Free disk must hold the file with a quarter to spare; sizes that
    // would pass 2^64 count as the largest size.
    const double needed = static_cast<double>(model.downloadSizeBytes) * 1.25;
    // The bound is 2^64 as a double; converting a double that large to a 64-bit integer is
    // undefined, so it is tested before the cast. A 10 GB file needs 12.5 GB free.
    const std::uint64_t needed_bytes = needed >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(needed);
    // Hidden by engine first, then by disk, then by memory. Free disk of 0 skips the disk test
    // instead of hiding every model.
    if (model.engine == "mlx" && hardware.arch != "arm64") out.hidden.push_back(model);
    else if (hardware.freeDiskBytes != 0 && hardware.freeDiskBytes < needed_bytes) out.hidden.push_back(model);
    else if (usable < model.minRamGB) out.hidden.push_back(model);
    else if (usable < model.recommendedRamGB) out.notRecommended.push_back(model);
    else out.primary.push_back(model);
  }
  return out;
}

} // namespace orvane_catalog
