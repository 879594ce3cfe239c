#pragma once

#include <string>

namespace orvane_ui {

// Hands addresses and files to the desktop's default applications. Callers
// decide what may be opened; implementations start no shell.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens a URL with its default handler (the browser for http and https).
  // False when nothing could be started.
  virtual bool open_url(const std::string& url) = 0;
  // Opens a local file or folder (an application, a document) by path.
  virtual bool open_path(const std::string& path) = 0;
};

} // namespace orvane_ui
