// What a clamd says of its signatures, and what a signature folder says of
// its own: the daily database's version number and build time. clamd's
// VERSION answers "ClamAV 1.4.6/27432/Wed Oct 30 08:36:22 2024" once a
// versioned daily database (daily.cvd, .cld or .cud) is loaded, and only
// "ClamAV 1.4.6" with unversioned signature files alone.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vs::clamd {

// The daily database an engine has loaded, or a folder holds.
struct DailyVersion {
  std::uint32_t number = 0;
  std::time_t built = 0;  // 0 when not told
  bool operator==(const DailyVersion&) const = default;
};

struct EngineVersion {
  std::string engine;                 // "ClamAV 1.4.6"
  std::optional<DailyVersion> daily;  // none: no versioned database loaded
};

// Parses a VERSION reply (without its NUL). The date is read as UTC (clamd
// prints its local time; for a comparison in days that is near enough).
// Fails, quoting the reply, on anything that does not start with "ClamAV ".
Result<EngineVersion> ParseVersion(std::string_view reply);

// Parses the 512-byte header of a .cvd, .cld or .cud file
// ("ClamAV-VDB:BUILD TIME:VERSION:SIGNATURES:LEVEL:MD5:DSIG:BUILDER:STIME").
// Fails on anything else.
Result<DailyVersion> ParseDatabaseHeader(std::string_view header);

}  // namespace vs::clamd
