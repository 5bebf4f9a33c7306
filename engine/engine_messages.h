// What the engines have to tell the user, handed to whoever shows it: a line
// for standard error, and the one notice an engine asks for. The engines
// never print or show anything themselves (service_engine.h maps these to
// the service's dated lines and desktop notices).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vs::engine {

// The notices an engine may ask for.
enum class EngineNotice {
  kSettingMissing,  // an engine whose "OK" does not count until it is set up otherwise
};

// Where the engines' messages go. Either callback may be empty: that kind of
// message is dropped.
// Thread safety: the callbacks are called from the scan worker's thread.
struct EngineMessages {
  std::function<void(std::string_view text)> warn = {};  // one line, without a date
  std::function<void(EngineNotice notice, const std::string& body)> notify = {};

  void Warn(std::string_view text) const {
    if (warn) warn(text);
  }
  void Notify(EngineNotice notice, const std::string& body) const {
    if (notify) notify(notice, body);
  }
};

}  // namespace vs::engine
