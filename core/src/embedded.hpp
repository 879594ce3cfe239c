#pragma once
// A file compiled into the executable by orvane_embed_files (cmake/EmbedFiles.cmake).
#include <span>
#include <string_view>

namespace orvane_core {

struct EmbeddedFile {
  std::string_view name;  // path relative to the embedding's base folder
  std::string_view data;  // the file's exact bytes
};

} // namespace orvane_core
