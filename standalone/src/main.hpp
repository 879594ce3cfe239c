#pragma once
// The process entry and the start-up sequence of orvane-standalone.
#include <expected>
#include <string>

#include "core/src/error.hpp"
#include "standalone/src/cli.hpp"

namespace orvane_core {
class Runtime;
}

namespace orvane_standalone {

// ORVANE_DB_PATH when set (even to the empty text), else orvane.db in the
// data root ($XDG_DATA_HOME/orvane or $HOME/.local/share/orvane, "." when
// HOME is unset).
std::string default_db_path();

// The main sequence after the command line, logging and the secrets line:
// database, fixed rows, prices and catalog, then (for serve) everything else.
std::expected<void, orvane_core::Error> start(const cli::Cli& cli, orvane_core::Runtime& runtime);

// The process entry: returns the exit status.
int main(int argc, char** argv);

} // namespace orvane_standalone
