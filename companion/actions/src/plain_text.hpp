#pragma once
// Values that come from a page or a catalog, made safe for one log line or a
// toast: control characters are written as escapes, so a value can never
// start a new line in orvane.log.
#include <string>
#include <string_view>

namespace orvane_actions {

// CR, LF and tab become "\r", "\n" and "\t"; other C0 controls, DEL and the
// C1 controls (U+0080..U+009F) become "\xNN" or "\u00NN"; U+2028 and U+2029
// become "\u2028" and "\u2029". Everything else is kept.
std::string plain_text(std::string_view value);

} // namespace orvane_actions
