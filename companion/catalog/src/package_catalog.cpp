/*
 * Reads the XML catalog of inference-server packages into a list of usable entries. The handler
 * keeps the path of open elements and one package under construction: the start tag of a server
 * opens it, end tags inside fill it in, and its own end tag appends or drops it. Values are taken
 * at end tags because an element's text is complete only then.
 */
#include "companion/catalog/src/package_catalog.hpp"

#include "companion/catalog/src/values.hpp"
#include "companion/catalog/src/xml_events.hpp"
#include "core/src/http_client/url.hpp"
#include "core/src/local_models/files.hpp"

#include <algorithm>

namespace orvane_catalog {

std::optional<InferenceServerVariant> inference_server_variant(std::string_view text) {
  if (text == "mainline") return InferenceServerVariant::mainline;
  if (text == "turboquant") return InferenceServerVariant::turboquant;
  return std::nullopt;
}

std::string variant_text(InferenceServerVariant variant) {
  return variant == InferenceServerVariant::turboquant ? "turboquant" : "mainline";
}

namespace {

struct PackageAccumulator {
  InferenceServerPackage package;
  std::optional<std::string> url;
};

class PackageHandler final : public xml::EventHandler {
 public:
  InferenceServerCatalog catalog;

  void start(std::string_view name, const xml::Attributes& attributes) override {
    path_.emplace_back(name);
    if (name == "server") {
      // Anything still under construction is replaced, so fields never carry over from one server
      // to the next.
      cur_.emplace();
      cur_->package.id = attributes.find("id").value_or("");
    }
  }

  void end(std::string_view name, std::string_view raw) override {
    const std::string_view text = xml::trim(raw);
    const std::string value(text);
    // The closing element is still on the path here, so a size of 2 means a direct child of the
    // root. This keeps the catalog's own "version" apart from a server's "version", which sits
    // deeper.
    const bool top = path_.size() == 2 && path_[0] == "orvane-inference-servers";
    if (top && path_[1] == "version") {
      catalog.version = values::to_int64(text).value_or(0);
    } else if (top && path_[1] == "generated-at") {
      catalog.generatedAt = value;
    } else if (cur_) {
      auto& p = cur_->package;
      if (name == "variant") p.variant = value;
      else if (name == "tier") p.tier = value;
      else if (name == "version") p.version = value;
      else if (name == "binary-sha256") p.binarySHA256 = value;
      else if (name == "url") { if (under("download")) cur_->url = values::to_url(text); }
      else if (name == "size-bytes") { if (under("download")) p.downloadSizeBytes = values::to_uint64(text).value_or(0); }
      else if (name == "sha256") { if (under("download")) p.downloadSHA256 = value; }
      else if (name == "mtp") { if (under("capabilities")) p.supportsMTP = text == "true"; }
      else if (name == "turboquant") { if (under("capabilities")) p.supportsTurboQuant = text == "true"; }
      else if (name == "server") finish();
    }
    path_.pop_back();
  }

 private:
  std::vector<std::string> path_;
  std::optional<PackageAccumulator> cur_;

  // Matches an ancestor at any depth, so extra nesting inside "download" or "capabilities" does no
  // harm.
  bool under(std::string_view element) const { return std::find(path_.begin(), path_.end(), element) != path_.end(); }

  void finish() {
    // Emptied before the checks, so an early return cannot leave a rejected package open to later
    // elements.
    PackageAccumulator a = std::move(*cur_);
    cur_.reset();
    auto& p = a.package;
    if (p.id.empty() || p.variant.empty() || p.tier.empty() || p.version.empty() || !a.url ||
        p.downloadSizeBytes == 0 || p.downloadSHA256.empty())
      return;
    if (!orvane_core::local_models::is_plain_path_component(p.id)) return;
    if (!orvane_core::http_client::is_https_or_loopback_http(*a.url)) return;
    p.downloadURL = *a.url;
    catalog.servers.push_back(std::move(p));
  }
};

} // namespace

std::optional<InferenceServerCatalog> InferenceServerCatalogXMLParser::parse(std::string_view document) {
  PackageHandler handler;
  // Packages collected before a syntax error are discarded with the handler.
  if (!xml::parse(document, handler)) return std::nullopt;
  return std::move(handler.catalog);
}

} // namespace orvane_catalog
