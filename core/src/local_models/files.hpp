#pragma once
// Names of the files the companion and the gateway share for local models
// (under the data root of core/src/paths.hpp): the download status files
// in downloads/, the model folders under models/<engine>/, and the llama-server
// program. Both programs call these, so they agree on every name.
#include <optional>
#include <string>
#include <string_view>

namespace orvane_core::local_models {

// The file name of a model's download status file in downloads/: the id
// encoded one character at a time, ASCII letters and digits kept, every
// other character "%" and its code point in upper-case hexadecimal, at least
// two digits ("-" -> "%2D", "é" -> "%E9", U+4E2D -> "%4E2D"), then ".json".
// A byte that is not part of valid UTF-8 is written as "%" and its value.
// The result is one plain file name whatever the id holds.
std::string download_status_file_name(std::string_view model_id);

// Whether an id from outside may be joined to a folder as one path
// component: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_path_component(std::string_view id);

// Whether `path` (links followed) is a regular file with at least one
// execute permission bit set.
bool is_executable_file(const std::string& path);

// The first executable "llama-server" in a folder of PATH, if any. Only
// absolute folders count: an empty or relative entry (the working folder)
// is skipped.
std::optional<std::string> llama_server_on_path();

} // namespace orvane_core::local_models
