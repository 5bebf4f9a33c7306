// Test support: waiting for a condition that other threads or processes make
// true, without assuming how long it takes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vs {

// Polls `pred` every few milliseconds until it holds or `deadline` has
// passed; returns its last value. The deadline is generous on purpose: it
// bounds a hang, it does not measure anything.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vs
