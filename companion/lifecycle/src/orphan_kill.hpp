#pragma once
// Removes a gateway left over from an earlier run of this companion before a
// new one starts: the gateway this companion recorded when it started it
// (its process id and start time in the state folder), and the gateway that
// listens on the port about to be used. Each gets SIGKILL only when it is a
// process of this user, never this one, whose arguments joined by blanks
// contain the gateway's command line. Gateways that another companion or the
// user started on other ports are left alone.
//
// Each candidate is held through a pidfd while it is looked at, so the signal
// cannot reach a process that took over a reused id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvane_lifecycle {

// The command line with which the companion starts the gateway.
inline constexpr std::string_view zozire_command_line = "orvane-standalone --secrets-from-stdin serve";

// <state folder>/gateway.pid: "<pid> <start time in clock ticks> <boot id>".
std::string gateway_record_path();

// Records the gateway just started, atomically; a failure is logged and
// leaves no record (the port still finds that gateway next time).
void record_gateway(pid_t pid, const std::string& record = gateway_record_path());

// The process ids that were sent SIGKILL: the recorded gateway while it still
// runs (the record is removed), and a gateway listening on `port`. Does not
// sleep.
std::vector<pid_t> kill_leftover_zozires(std::uint16_t port, std::string_view pattern = zozire_command_line,
                                         const std::string& record = gateway_record_path());

// The processes of this user that listen on TCP `port` (IPv4 or IPv6), from
// /proc/net/tcp{,6} and their open descriptors.
std::vector<pid_t> listeners_on(std::uint16_t port);

// A process's start time in clock ticks after boot (/proc/<pid>/stat field
// 22); none when it is gone.
std::optional<unsigned long long> process_start_time(pid_t pid);

// A process's arguments joined by single blanks, from /proc/<pid>/cmdline
// text (NUL-separated, one trailing NUL).
std::string joined_command_line(std::string_view proc_cmdline);

} // namespace orvane_lifecycle
