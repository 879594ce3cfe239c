/*
 * Runs expat over a document in memory and passes its elements to an EventHandler. The state lives
 * on the stack of parse() and reaches the callbacks through expat's user pointer. Text gathers
 * between tags and is handed over untrimmed at the end tag, so handlers call trim() themselves.
 */
#include "companion/catalog/src/xml_events.hpp"

#include <expat.h>

#include <climits>
#include <memory>

namespace orvane_catalog::xml {

std::optional<std::string> Attributes::find(std::string_view name) const {
  for (const auto& [key, value] : items)
    if (key == name) return value;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

namespace {

struct State {
  EventHandler* handler;
  std::string text;
};

void on_start(void* user, const XML_Char* name, const XML_Char** atts) {
  auto* state = static_cast<State*>(user);
  Attributes attributes;
  // expat passes names and values alternately in one array that ends with a null pointer.
  for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) attributes.items.emplace_back(atts[i], atts[i + 1]);
  // Cleared at start tags only, so an element without children gets exactly its own text. A parent
  // gets what followed the last start tag inside it: in <a>x<b>y</b>z</a>, "b" ends with "y" and
  // "a" with "yz".
  state->text.clear();
  state->handler->start(name, attributes);
}

void on_end(void* user, const XML_Char* name) {
  auto* state = static_cast<State*>(user);
  state->handler->end(name, state->text);
}

void on_text(void* user, const XML_Char* data, int length) {
  // Appended because expat may split one text over several calls; the data has no terminating NUL.
  static_cast<State*>(user)->text.append(data, static_cast<std::size_t>(length));
}

// Refuses every external entity: nothing outside the document is read.
int refuse_external(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  // This status makes expat stop the whole parse with an error.
  return XML_STATUS_ERROR;
}

} // namespace

std::expected<void, std::string> parse(std::string_view document, EventHandler& handler) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  State state{&handler, {}};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(parser.get(), refuse_external);

  // expat takes lengths as int: feed large documents in pieces.
  constexpr std::size_t kPiece = 1 << 24;
  std::size_t offset = 0;
  // The body runs at least once, so an empty document still gets its final call and is reported as
  // an error.
  do {
    const std::size_t n = std::min(kPiece, document.size() - offset);
    // Only the final piece may carry the end flag: 20000000 bytes go as 16777216, then 3222784
    // with the flag set.
    const bool last = offset + n == document.size();
    // The handler has already received the events before the error, so callers must discard what
    // it gathered.
    if (XML_Parse(parser.get(), document.data() + offset, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK) {
      const char* reason = XML_ErrorString(XML_GetErrorCode(parser.get()));
      return std::unexpected(std::string(reason ? reason : "unknown") + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
    offset += n;
  } while (offset < document.size());
  return {};
}

} // namespace orvane_catalog::xml
