// Stands in for the companion in the termination test: two supervised
// children (the second ignores SIGTERM), then the main loop until a signal.
//   signal_host <child program> <mark 1> <mark 2> <log>
#include "orvane/platform/signals.hpp"
#include "orvane/supervisor/supervisor.hpp"

#include <unistd.h>

#include <iostream>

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
  auto first = make({"--term-mark", argv[2]});
  auto second = make({"--ignore-term", "--term-mark", argv[3]});
  first->start();
  second->start();
  // Give both children time to install their handlers.
  ::usleep(200000);
  std::cout << "pids " << *first->processIdentifier() << " " << *second->processIdentifier() << std::endl;
  loop->run();
  return 0;
}
