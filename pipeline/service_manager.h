// The service manager's side channel: systemd's notification protocol
// (sd_notify over the datagram socket named by NOTIFY_SOCKET) for readiness,
// a status line, watchdog pets and the stop. A service not started by
// systemd as Type=notify has no NOTIFY_SOCKET, and then nothing is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"

namespace vs::pipeline {

// Sends `state`: one or more "NAME=value" lines, e.g. "READY=1\nSTATUS=idle".
// Without NOTIFY_SOCKET it sends nothing and succeeds. Fails with the
// socket's error (a service manager that went away, a full queue).
// Thread safety: safe (each call uses a socket of its own).
Status NotifyServiceManager(const std::string& state);

// Returns how often WATCHDOG=1 must be sent: half of WATCHDOG_USEC, when the
// service manager asked this process for it; nullopt when it did not.
std::optional<std::chrono::microseconds> WatchdogPetInterval();

}  // namespace vs::pipeline
