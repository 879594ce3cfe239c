#pragma once
// A small event reader over expat for the catalog documents: start tags with
// their attributes, the text gathered since the last start tag (however
// expat splits it), end tags. Namespace processing is off, so names are the
// qualified names as written; external entities and external DTD subsets are
// never loaded.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane_catalog::xml {

struct Attributes {
  std::vector<std::pair<std::string, std::string>> items;
  // The attribute's value, or none when the tag does not carry it.
  std::optional<std::string> find(std::string_view name) const;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void start(std::string_view name, const Attributes& attributes) = 0;
  // `text`: the character data since the last start tag, entities decoded.
  virtual void end(std::string_view name, std::string_view text) = 0;
};

// Reads the whole document. The error is expat's description followed by
// " at line <n>" (for example "no element found at line 1").
std::expected<void, std::string> parse(std::string_view document, EventHandler& handler);

// `text` without ASCII white space and line breaks at either end.
std::string_view trim(std::string_view text);

} // namespace orvane_catalog::xml
