#pragma once
// Removes gateway processes left over from an earlier companion before a new
// gateway starts: every process of this user, never this one, whose arguments
// joined by blanks contain the gateway's command line gets SIGKILL. /proc is
// scanned rather than running pkill, which as root would also reach other
// users' processes. Each match is held through a pidfd while its command line
// is read, so the signal cannot reach a process that took over a reused id.
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvane_lifecycle {

// The command line with which the companion starts the gateway.
inline constexpr std::string_view zozire_command_line = "orvane-standalone --secrets-from-stdin serve";

// The process ids that were sent SIGKILL. Does not sleep.
std::vector<pid_t> kill_orphaned_zozires(std::string_view pattern = zozire_command_line);

// A process's arguments joined by single blanks, from /proc/<pid>/cmdline
// text (NUL-separated, one trailing NUL).
std::string joined_command_line(std::string_view proc_cmdline);

} // namespace orvane_lifecycle
