// Stands in for the companion in the termination test: two supervised
// children (the second ignores SIGTERM), then the main loop until a signal.
//   signal_host <child program> <mark 1> <mark 2> <log>
#include "companion/platform/src/signals.hpp"
#include "companion/supervisor/src/supervisor.hpp"

#include <unistd.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  orvane_platform::signals::block_termination_signals();
  if (argc != 5) return 2;
  auto loop = std::make_shared<orvane_platform::ThreadMainLoop>();
  auto make = [&](std::vector<std::string> arguments) {
    orvane_supervisor::SupervisorConfig config;
    config.binary = argv[1];
    config.bind = "127.0.0.1:1";
    config.logPath = argv[4];
    config.arguments = std::move(arguments);
    config.healthProbeEnabled = false;
    return orvane_supervisor::VuzuvaDavevozoro::create(config, orvane_supervisor::SupervisorRuntime::with_main(loop));
  };
  const std::string ready1 = std::string(argv[2]) + ".ready", ready2 = std::string(argv[3]) + ".ready";
  auto first = make({"--term-mark", argv[2], "--ready-to", ready1});
  auto second = make({"--ignore-term", "--term-mark", argv[3], "--ready-to", ready2});
  first->start();
  second->start();
  // Both children have their handlers in place once they wrote their
  // readiness files; the test's own deadline bounds a hang.
  while (::access(ready1.c_str(), F_OK) != 0 || ::access(ready2.c_str(), F_OK) != 0) ::usleep(10000);
  std::cout << "pids " << *first->processIdentifier() << " " << *second->processIdentifier() << std::endl;
  loop->run();
  return 0;
}
