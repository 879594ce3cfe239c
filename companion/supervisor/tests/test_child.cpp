// A small program for the supervisor's tests. Options:
//   --count-to FILE        append one line per start (counts spawns)
//   --args-to FILE         write the arguments, one per line
//   --stdin-to FILE        write out standard input (always read to its end first)
//   --env-to FILE          write the environment, one entry per line
//   --print TEXT           "out:TEXT" on standard output, "err:TEXT" on error
//   --term-mark FILE       on SIGTERM write "TERM" to FILE (then exit 0)
//   --ignore-term          keep running after SIGTERM
//   --ready-to FILE        write "ready" to FILE once the SIGTERM handler is
//                          in place (and the server listens, with --serve)
//   --serve PORT           answer HTTP on 127.0.0.1:PORT
//   --health MODE          ok | 503 | slow | silent (default ok)
//   --health-delay MS      answer 503 for this long before MODE applies
//   --crash-first N FILE   exit 1 on the first N starts (counted in FILE)
//   --after MS             wait before --exit / --signal
//   --exit N               exit with status N
//   --signal N             die by signal N
// Without --exit or --signal it runs until a signal ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string term_mark;
bool ignore_term = false;

void on_term(int) {
  if (!term_mark.empty()) {
    FILE* f = std::fopen(term_mark.c_str(), "a");
    if (f) {
      std::fputs("TERM\n", f);
      std::fclose(f);
    }
  }
  if (!ignore_term) _exit(0);
}

void write_file(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

void answer(int fd, int status, const char* reason) {
  const std::string body = status == 200 ? "{\"status\":\"ok\"}" : "{\"status\":\"loading\"}";
  const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  (void)!::write(fd, text.data(), text.size());
}

int listen_on(int port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    std::perror("bind");
    _exit(3);
  }
  return listener;
}

void serve(int listener, const std::string& mode, int delay_ms) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> held;
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    char buffer[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed < std::chrono::milliseconds(delay_ms)) {
      answer(fd, 503, "Service Unavailable");
    } else if (mode == "503") {
      answer(fd, 503, "Service Unavailable");
    } else if (mode == "silent") {
      held.push_back(fd);  // never answered
      continue;
    } else if (mode == "slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      answer(fd, 200, "OK");
    } else {
      answer(fd, 200, "OK");
    }
    ::close(fd);
  }
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Standard input is read to its end first, as the gateway reads its
  // secrets line, so the supervisor's write never meets a closed pipe.
  std::string input;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  int port = 0, delay_ms = 0, after_ms = 0, exit_code = -1, signal_number = 0;
  std::string health = "ok";
  std::string ready_to;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--count-to") {
      write_file(next(), "start\n", true);
    } else if (a == "--args-to") {
      std::string text;
      for (const auto& arg : args) text += arg + "\n";
      write_file(next(), text);
    } else if (a == "--stdin-to") {
      const std::string path = next();
      write_file(path + ".tmp", input);
      std::rename((path + ".tmp").c_str(), path.c_str());
    } else if (a == "--env-to") {
      std::string text;
      for (char** e = environ; *e; ++e) text += std::string(*e) + "\n";
      write_file(next(), text);
    } else if (a == "--print") {
      const std::string text = next();
      const std::string out = "out:" + text + "\n", err = "err:" + text + "\n";
      (void)!::write(1, out.data(), out.size());
      (void)!::write(2, err.data(), err.size());
    } else if (a == "--term-mark") {
      term_mark = next();
    } else if (a == "--ready-to") {
      ready_to = next();
    } else if (a == "--ignore-term") {
      ignore_term = true;
    } else if (a == "--serve") {
      port = std::atoi(next().c_str());
    } else if (a == "--health") {
      health = next();
    } else if (a == "--health-delay") {
      delay_ms = std::atoi(next().c_str());
    } else if (a == "--crash-first") {
      const int limit = std::atoi(next().c_str());
      const std::string path = next();
      write_file(path, "x", true);
      std::ifstream in(path);
      const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (static_cast<int>(seen.size()) <= limit) return 1;
    } else if (a == "--after") {
      after_ms = std::atoi(next().c_str());
    } else if (a == "--exit") {
      exit_code = std::atoi(next().c_str());
    } else if (a == "--signal") {
      signal_number = std::atoi(next().c_str());
    }
  }
  struct sigaction action{};
  action.sa_handler = on_term;
  ::sigaction(SIGTERM, &action, nullptr);

  if (port != 0) {
    const int listener = listen_on(port);
    std::thread([=] { serve(listener, health, delay_ms); }).detach();
  }
  if (!ready_to.empty()) write_file(ready_to, "ready\n");
  if (exit_code >= 0 || signal_number != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    if (signal_number != 0) {
      ::signal(signal_number, SIG_DFL);
      ::raise(signal_number);
    }
    return exit_code < 0 ? 0 : exit_code;
  }
  for (;;) ::pause();
}
