#include <malloc.h>

#include "standalone/src/main.hpp"

#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/src/crypto/digest.hpp"
#include "core/src/log.hpp"
#include "core/src/runtime.hpp"
#include "generated/version.hpp"
#include "standalone/src/secrets.hpp"

namespace orvane_standalone {

namespace {

void write_all(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

} // namespace

int main(int argc, char** argv) {
  // Fewer malloc arenas than glibc's eight per core, so memory freed after a
  // burst is gathered where the trims can give it back; but enough that the
  // worker threads (one per CPU) need not share one: two workers on one
  // arena contend for its lock on every allocation, which halved the
  // throughput of a gateway on two CPUs whenever it happened.
  mallopt(M_ARENA_MAX, static_cast<int>(2 * orvane_core::usable_cpus() + 8));
  // glibc's starting thresholds, held fixed: left to itself, glibc raises
  // both after freeing a large block (up to 32 MiB and 64 MiB), so later
  // large request bodies are carved from the arenas and an arena keeps up
  // to the raised trim threshold at its top, which malloc_trim does not
  // give back. Fixed, a large body is mapped on its own and unmapped when
  // freed, and arena tops shrink as they free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // The runtime's threads start only after the secrets line is applied, so
  // the environment is written while nothing else runs.
  std::unique_ptr<orvane_core::Runtime> runtime;
  try {
    runtime = std::make_unique<orvane_core::Runtime>();
  } catch (const std::exception&) {
    write_all(stderr, "Failed building the Runtime\n");
    return 1;
  }

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = cli::parse(args);
  if (!parsed.cli) {
    write_all(stdout, parsed.stdout_text);
    write_all(stderr, parsed.stderr_text);
    return parsed.exit_code;
  }
  const cli::Cli& cli = *parsed.cli;

  switch (cli.command) {
    case cli::Command::Genkey: {
      std::vector<std::uint8_t> key;
      try {
        key = orvane_core::crypto::random_bytes(32);
      } catch (const std::exception& e) {
        write_all(stderr, fmt::format("Error: {}\n", e.what()));
        return 1;
      }
      write_all(stdout, orvane_core::crypto::hex_lower(key) + "\n");
      return 0;
    }
    case cli::Command::Version:
      write_all(stdout, fmt::format("orvane-standalone v{} (build={})\n", orvane_build::kProductVersion, orvane_build::kBuild));
      return 0;
    case cli::Command::Serve:
    case cli::Command::Init:
      break;
  }

  orvane_core::log::init(orvane_core::log::config_from_env());

  std::expected<void, orvane_core::Error> result;
  if (cli.secrets_from_stdin) result = secrets::read_and_apply(0);
  if (result) {
    try {
      result = start(cli, *runtime);
    } catch (const std::exception& e) {
      result = std::unexpected(orvane_core::Error(e.what()));
    }
  }
  runtime->stop();
  if (!result) {
    write_all(stderr, fmt::format("Error: {}\n", result.error().message));
    return 1;
  }
  return 0;
}

} // namespace orvane_standalone

int main(int argc, char** argv) { return orvane_standalone::main(argc, argv); }
