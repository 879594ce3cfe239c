#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane_ui {

// A modal panel that picks one existing file (or folder).
struct OpenPanelSpec {
  std::string title;
  std::string message;
  // File name extensions without the dot ("gguf"); empty allows every file.
  std::vector<std::string> allowed_file_types;
  bool can_choose_files = true;
  bool can_choose_directories = false;
  // The folder the panel starts in; the toolkit's choice when empty.
  std::string directory;
};

// A modal panel that names a file to be written.
struct SavePanelSpec {
  std::string title;
  std::string message;
  std::string suggested_name;
  std::vector<std::string> allowed_file_types;
  std::string directory;
};

class Panels {
 public:
  virtual ~Panels() = default;
  // The chosen path, or none when the user cancelled. Main loop only.
  virtual std::optional<std::string> run_open_panel(const OpenPanelSpec& spec) = 0;
  virtual std::optional<std::string> run_save_panel(const SavePanelSpec& spec) = 0;
};

} // namespace orvane_ui
