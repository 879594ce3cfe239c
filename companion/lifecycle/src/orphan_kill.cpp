/*
 * Kills a gateway process that outlived the companion run that started it. Starting a gateway
 * writes its process id, start time and boot id to a record; the next cleanup reads that record,
 * deletes it, and then also looks up who listens on the port. Both routes end in the same check of
 * owner and command line before a signal is sent. Everything about processes and sockets is read
 * from /proc, where an entry can vanish at any moment, so a failed read is treated as "not there"
 * rather than as an error.
 */
#include "companion/lifecycle/src/orphan_kill.hpp"

#include "companion/platform/src/folders.hpp"
#include "companion/platform/src/system_log.hpp"
#include "core/src/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace orvane_lifecycle {

namespace {

// Returns a descriptor that stays bound to this one process, or -1, for instance when no such
// process exists. The caller has to close it.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool send_through(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// Reads until end of file instead of asking for the size first, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, which the callers handle like
// missing data.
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

bool all_digits(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Tells one boot from the next: a recorded start time means nothing after a
// reboot.
std::string boot_id() {
  // The file ends in a newline. It has to go, since the id is later compared with a word read by
  // >>, which carries no blanks.
  std::string id = read_all("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  return id;
}

// SIGKILL to `pid` when it is a gateway of this user (and, when given, still
// the process that started at `start_time`).
bool kill_if_gateway(pid_t pid, std::string_view pattern, std::optional<unsigned long long> start_time) {
  // Zero and negative ids address process groups in kill-style calls and never name a single
  // process, so a damaged record stops here.
  if (pid <= 0 || pid == ::getpid()) return false;
  // Hold the process first, then look at it: what is signalled is what was
  // looked at, even if the id is reused meanwhile.
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) return false;
  bool killed = false;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat info{};
  // process_start_time gives none for a process that is gone, and none never equals a recorded
  // time, so a vanished process fails this test. Without a recorded time, as for port holders, the
  // owner and the command line decide alone.
  if (::stat(dir.c_str(), &info) == 0 && info.st_uid == ::getuid() &&
      (!start_time || process_start_time(pid) == start_time)) {
    const std::string command = joined_command_line(read_all(dir + "/cmdline"));
    killed = command.find(pattern) != std::string::npos && send_through(pidfd, SIGKILL);
  }
  ::close(pidfd);
  return killed;
}

// The socket inodes listening on `port` in one /proc/net/tcp table.
void listening_inodes(const std::string& table, std::uint16_t port, std::set<std::string>& out) {
  std::istringstream lines(read_all(table));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Fields are separated by blanks, and the inode is the tenth. A line with fewer fields is
    // skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
    unsigned long local_port = 0;
    try {
      // The address and port are hexadecimal: "0100007F:1F90" gives "1F90", which is 8080.
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    // The inode is stored as "socket:[12345]", the exact text of the link under /proc/<pid>/fd, so
    // listeners_on can compare the strings directly.
    if (local_port == port && inode != "0") out.insert("socket:[" + inode + "]");
  }
}

} // namespace

std::string gateway_record_path() { return orvane_platform::folders::state_dir() + "/gateway.pid"; }

void record_gateway(pid_t pid, const std::string& record) {
  // The start time is what later tells this process from another one that got the same id, so
  // without it no record is written.
  const auto start = process_start_time(pid);
  if (!start) return;  // already gone
  std::error_code ec;
  // The error code is not looked at here: if the folder could not be made, replace_file fails next
  // and that failure is logged.
  std::filesystem::create_directories(std::filesystem::path(record).parent_path(), ec);
  const std::string text = std::to_string(pid) + " " + std::to_string(*start) + " " + boot_id() + "\n";
  if (auto written = orvane_core::files::replace_file(record, text); !written) {
    orvane_platform::system_log().write(orvane_platform::SystemLogLevel::error,
                                        "gateway record not written: " + written.error());
  }
}

std::vector<pid_t> kill_leftover_zozires(std::uint16_t port, std::string_view pattern, const std::string& record) {
  std::vector<pid_t> killed;
  std::istringstream recorded(read_all(record));
  long pid = 0;
  unsigned long long start = 0;
  std::string boot;
  // If the record is missing or incomplete, one of the reads fails and the port lookup is left to
  // find the gateway. After a reboot the boot id differs, so an id and start time that happen to
  // match are not acted on.
  if (recorded >> pid >> start >> boot && boot == boot_id() &&
      kill_if_gateway(static_cast<pid_t>(pid), pattern, start)) {
    killed.push_back(static_cast<pid_t>(pid));
  }
  ::unlink(record.c_str());
  for (const pid_t holder : listeners_on(port)) {
    if (kill_if_gateway(holder, pattern, std::nullopt)) killed.push_back(holder);
  }
  return killed;
}

std::vector<pid_t> listeners_on(std::uint16_t port) {
  std::set<std::string> sockets;
  listening_inodes("/proc/net/tcp", port, sockets);
  listening_inodes("/proc/net/tcp6", port, sockets);
  std::vector<pid_t> out;
  // Without a listening socket the walk through the descriptors of the processes is spared.
  if (sockets.empty()) return out;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (!all_digits(name)) continue;
    // Only this user's descriptors can be read (and only they matter).
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
      if (!link_ec && sockets.contains(target.string())) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        // One matching descriptor is enough; stopping here lists a process once even if it holds
        // several listening sockets.
        break;
      }
    }
  }
  return out;
}

// The search for ')' runs from the end because the name may itself contain one: "7 (a) b) S 1 ..."
// is cut after the second. The loop then reads 20 words, fields 3 to 22, each overwriting the
// last, so field ends up holding the start time.
std::optional<unsigned long long> process_start_time(pid_t pid) {
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold blanks; the fields after it are plain.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Turns "a\0b\0" into "a b". The final NUL is dropped first, otherwise it would become a trailing
// blank. A process without arguments gives an empty string, which cannot contain a non-empty
// pattern.
std::string joined_command_line(std::string_view proc_cmdline) {
  std::string joined(proc_cmdline);
  if (!joined.empty() && joined.back() == '\0') joined.pop_back();
  for (char& c : joined) {
    if (c == '\0') c = ' ';
  }
  return joined;
}

} // namespace orvane_lifecycle
