// Name resolution with a deadline, for HOST:PORT engines. Only for the
// clamd folder's own sources.
#pragma once

#include <netdb.h>

#include <chrono>
#include <string>

#include "base/result.h"

namespace vs::clamd::internal {

// Returns the addresses of `host` and `port` (a number) for a stream socket,
// or fails with ETIMEDOUT when the resolver has not answered within
// `timeout`; `peer` names the engine in the error. The caller frees the list
// with freeaddrinfo.
Result<addrinfo*> Resolve(const std::string& host, const std::string& port, const std::string& peer,
                          std::chrono::milliseconds timeout);

}  // namespace vs::clamd::internal
