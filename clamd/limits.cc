/*
 * Turns the text of a clamd configuration into the limits and the database folder the service
 * works with. ReadEngineConfig loads the file and goes over its text twice: ParseLimits picks out
 * the limits, then a second loop looks for the database folder. ReadLimits is the same read with
 * the folder dropped. Settings start at their defaults and are overwritten as lines are met, so
 * the last of several lines for one key wins.
 */
#include "clamd/limits.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace vs::clamd {

namespace {

// A trailing carriage return is dropped as well, so files with CRLF line ends parse alike.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// clamd's size syntax: digits, then an optional k/K or m/M.
bool parseSize(std::string_view text, std::uint64_t& out) {
  std::uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) unit = 1ull << 10;
  if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) unit = 1ull << 20;
  if (unit != 1) text.remove_suffix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The digits must fill the whole text: "10MB" stops at the M and fails, and so does a lone "M",
  // which is empty once its suffix is gone.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  // Checked by division, before the product can overflow; with an M suffix the largest accepted
  // number is 2^44 - 1.
  if (n > kNoLimit / unit) return false;
  // Zero becomes the largest value, so that taking the minimum in WholeFileLimit treats it as no
  // limit. "25M" gives 26214400.
  out = n == 0 ? kNoLimit : n * unit;
  return true;
}

}  // namespace

std::uint64_t Limits::WholeFileLimit(bool stream) const {
  std::uint64_t limit = std::min(maxFileSize, maxScanSize);
  if (stream) limit = std::min(limit, streamMaxLength);
  return limit;
}

Result<Limits> ParseLimits(std::string_view config) {
  Limits limits;
  std::size_t lineNo = 0;
  while (!config.empty()) {
    const std::size_t eol = config.find('\n');
    const std::string_view line = trim(config.substr(0, eol));
    config = eol == std::string_view::npos ? std::string_view() : config.substr(eol + 1);
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t gap = line.find_first_of(" \t");
    const std::string_view key = line.substr(0, gap);
    // A key without a value gets an empty one, which is an error for a size or a time and counts
    // as off for AlertExceedsMax.
    const std::string_view value = gap == std::string_view::npos ? "" : trim(line.substr(gap));
    std::uint64_t* target = nullptr;
    if (key == "MaxFileSize") target = &limits.maxFileSize;
    if (key == "MaxScanSize") target = &limits.maxScanSize;
    if (key == "StreamMaxLength") target = &limits.streamMaxLength;
    // A time is a plain count of milliseconds without a suffix, and its 0 is kept as 0, unlike
    // that of a size. The upper bound keeps the number well inside the range of the chrono type.
    if (key == "MaxScanTime") {
      std::uint64_t ms = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() || ms > (1ull << 40)) {
        return Fail(TextError("line " + std::to_string(lineNo) + ": bad time \"" + std::string(value) +
                              "\" for MaxScanTime"));
      }
      limits.maxScanTime = std::chrono::milliseconds(ms);
      continue;
    }
    if (key == "AlertExceedsMax") {
      limits.alertExceedsMax = value == "yes" || value == "true" || value == "1";
      continue;
    }
    // Keys not handled here are skipped, so the rest of a full clamd.conf does not make parsing
    // fail.
    if (target == nullptr) continue;
    if (!parseSize(value, *target)) {
      return Fail(TextError("line " + std::to_string(lineNo) + ": bad size \"" + std::string(value) +
                            "\" for " + std::string(key)));
    }
  }
  return limits;
}

Result<Limits> ReadLimits(const std::string& path) {
  Result<EngineConfig> config = ReadEngineConfig(path);
  if (!config) return Fail(config.error());
  return config->limits;
}

Result<EngineConfig> ReadEngineConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(ErrnoError("read " + path));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  Result<Limits> limits = ParseLimits(text);
  if (!limits) return Fail(TextError(path + ": " + limits.error().message()));
  EngineConfig config{.limits = *limits};
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    constexpr std::string_view kKey = "DatabaseDirectory";
    // The blank after the key keeps a longer key with the same beginning from matching. As the
    // line is already trimmed, a blank there also means that a value follows; a bare key leaves
    // the default folder.
    if (line.starts_with(kKey) && line.size() > kKey.size() && (line[kKey.size()] == ' ' || line[kKey.size()] == '\t')) {
      config.databaseDir = std::string(trim(line.substr(kKey.size())));
    }
  }
  return config;
}

bool IsLimitFinding(std::string_view signature) {
  return signature.starts_with("Heuristics.Limits.Exceeded");
}

}  // namespace vs::clamd
