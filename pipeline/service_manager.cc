#include "pipeline/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace vs::pipeline {

Status NotifyServiceManager(const std::string& state) {
  // 0 keeps NOTIFY_SOCKET in the environment: every later call needs it.
  const int sent = ::sd_notify(0, state.c_str());
  if (sent < 0) return Fail(ErrnoError(-sent, "sd_notify"));
  return Ok();
}

std::optional<std::chrono::microseconds> WatchdogPetInterval() {
  std::uint64_t usec = 0;
  // Also checks WATCHDOG_PID: a variable inherited from a parent that was
  // itself a watched service is not meant for us.
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

}  // namespace vs::pipeline
