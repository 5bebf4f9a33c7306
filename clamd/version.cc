/*
 * Turns a VERSION reply or a database file's header into a version number and a build time. Both
 * parsers split the text at its separator into views of the caller's buffer, then read the fields
 * strictly for the number and leniently for the date. A bad number fails the parse with the quoted
 * input, while an unreadable date only leaves the time at 0.
 */
#include "clamd/version.h"

#include <charconv>
#include <vector>

#include "base/text.h"

namespace vs::clamd {

namespace {

// Cuts to 120 bytes before escaping, so the result can be longer than that.
std::string quoted(std::string_view text) { return "\"" + EscapeControls(text.substr(0, 120), "\"") + "\""; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// Succeeds only if the whole trimmed text is a number that fits Int: "27x" stops at the x and
// fails. `out` may have been written even then, so callers must not use it after a failure.
template <class Int>
bool parseNumber(std::string_view text, Int& out) {
  text = trim(text);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// Returns `text` read with strptime's `format` as UTC, or 0.
std::time_t parseTime(std::string_view text, const char* format) {
  // strptime needs a terminating NUL, which a view does not promise.
  const std::string copy(trim(text));
  std::tm tm{};
  // Text after the format is accepted, which is how the " -0400" of a header date is passed over.
  const char* end = ::strptime(copy.c_str(), format, &tm);
  if (end == nullptr) return 0;
  const std::time_t t = ::timegm(&tm);
  return t < 0 ? 0 : t;
}

// Keeps empty parts: "a//b" gives "a", "" and "b". There is at least one part even for empty text,
// so callers may read the first unchecked.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

Result<EngineVersion> ParseVersion(std::string_view reply) {
  const std::vector<std::string_view> parts = split(reply, '/');
  if (!parts[0].starts_with("ClamAV ") || parts.size() == 2 || parts.size() > 3) {
    return Fail(TextError("VERSION answered " + quoted(reply)));
  }
  EngineVersion version{.engine = std::string(parts[0]), .daily = std::nullopt};
  if (parts.size() == 3) {
    DailyVersion daily;
    if (!parseNumber(parts[1], daily.number)) return Fail(TextError("VERSION answered " + quoted(reply)));
    daily.built = parseTime(parts[2], "%a %b %d %H:%M:%S %Y");
    version.daily = daily;
  }
  return version;
}

Result<DailyVersion> ParseDatabaseHeader(std::string_view header) {
  const std::vector<std::string_view> fields = split(trim(header), ':');
  DailyVersion daily;
  // The size test must come first, as it guards the indexing after it.
  if (fields.size() < 4 || fields[0] != "ClamAV-VDB" || !parseNumber(fields[2], daily.number)) {
    return Fail(TextError("not a signature database header: " + quoted(header)));
  }
  // The build time in seconds (the last field) where the header has it, else
  // the written date ("30 Oct 2024 08-36 -0400", near enough as UTC).
  std::int64_t stime = 0;
  if (fields.size() >= 9 && parseNumber(fields[8], stime) && stime > 0) {
    daily.built = static_cast<std::time_t>(stime);
  } else {
    daily.built = parseTime(fields[1], "%d %b %Y %H-%M");
  }
  return daily;
}

}  // namespace vs::clamd
