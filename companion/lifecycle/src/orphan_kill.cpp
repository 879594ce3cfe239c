#include "orvane/lifecycle/orphan_kill.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

namespace orvane_lifecycle {

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool send_through(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

std::string read_all(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool all_digits(const char* name) {
  if (!*name) return false;
  for (; *name; ++name) {
    if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
  }
  return true;
}

} // namespace

std::string joined_command_line(std::string_view proc_cmdline) {
  std::string joined(proc_cmdline);
  if (!joined.empty() && joined.back() == '\0') joined.pop_back();
  for (char& c : joined) {
    if (c == '\0') c = ' ';
  }
  return joined;
}

std::vector<pid_t> kill_orphaned_zozires(std::string_view pattern) {
  std::vector<pid_t> killed;
  DIR* proc = ::opendir("/proc");
  if (!proc) return killed;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    if (!all_digits(entry->d_name)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(entry->d_name));
    if (pid == self) continue;
    // Hold the process first, then look at it: what is signalled is what was
    // looked at, even if the id is reused meanwhile.
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    struct stat info{};
    if (::stat(dir.c_str(), &info) == 0 && info.st_uid == me) {
      const std::string command = joined_command_line(read_all(dir + "/cmdline"));
      if (command.find(pattern) != std::string::npos && send_through(pidfd, SIGKILL)) killed.push_back(pid);
    }
    ::close(pidfd);
  }
  ::closedir(proc);
  return killed;
}

} // namespace orvane_lifecycle
