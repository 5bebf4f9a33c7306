// Checks Comp's rewriting of arbitrary bytes (quote escapes, comments,
// parameters) against a plain byte-by-byte model of the same rules. RE2's
// verdict on the result is not part of the check.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "regex/internal/final_text.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes a backslash pair as one unit from the left, so in a\\'b the two backslashes go together
// and the quote stays. A text without any \' comes back untouched, zero bytes included; otherwise
// its zero bytes are dropped.
std::string quoteModel(const std::string& t) {
  if (t.find("\\'") == std::string::npos) return t;
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '\\' && i + 1 < t.size() && (t[i + 1] == '\\' || t[i + 1] == '\'')) {
      out += t[i + 1] == '\'' ? "`" : "\\\\";
      i += 2;
    } else {
      if (t[i] != '\0') out += t[i];
      ++i;
    }
  }
  return out;
}

std::string commentModel(const std::string& t) {
  if (t.find("(?#") == std::string::npos) return t;
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    if (t.compare(i, 3, "(?#") == 0) {
      // Whichever comes first decides: a newline ahead of the ")" means no comment starts here, so
      // one byte is copied and the scan moves on.
      const std::size_t j = t.find_first_of(")\n", i + 3);
      if (j != std::string::npos && t[j] == ')') {
        i = j + 1;
        continue;
      }
    }
    out += t[i++];
  }
  return out;
}

// Returns the length of the reference to `n` at `p` (0 = none); n 0 = any.
std::size_t refAt(const std::string& t, std::size_t p, std::size_t n) {
  if (p >= t.size() || t[p] != '%') return 0;
  if (n == 0) {
    // With p at 0, %{12} ends with q at 4 and gives length 5; %{} has no digit and gives 0; %12
    // takes the short form, length 2.
    std::size_t q = p + 2;
    while (q < t.size() && isDigit(t[q])) ++q;
    if (p + 1 < t.size() && t[p + 1] == '{' && q > p + 2 && q < t.size() && t[q] == '}') return q + 1 - p;
    return p + 1 < t.size() && isDigit(t[p + 1]) ? 2 : 0;
  }
  const std::string digits = std::to_string(n);
  if (t.compare(p, digits.size() + 3, "%{" + digits + "}") == 0) return digits.size() + 3;
  if (digits.size() == 1 && t.compare(p, 2, "%" + digits) == 0) return 2;
  return 0;
}

// Replaces each unescaped reference to `n` by `value`; escaped ones stay.
std::string paramModel(const std::string& t, std::size_t n, const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '\\') {
      // Copied together with its backslash, or the next turn would take the %1 in \%1 for a bare
      // reference.
      if (const std::size_t len = refAt(t, i + 1, n)) {
        out.append(t, i, len + 1);
        i += len + 1;
        continue;
      }
    }
    if (const std::size_t len = refAt(t, i, n)) {
      // Not scanned again in this pass, but passes for higher numbers do see it; a value %2
      // arrives escaped as \%2 and so stays.
      out += value;
      i += len;
      continue;
    }
    out += t[i++];
  }
  return out;
}

std::string escapeModel(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (std::string_view("\\^$.|?*+()[]{}%").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Reaches indexes 10 to 12, which only the braces form can name.
  std::vector<std::string> params(in.ConsumeIntegralInRange<std::size_t>(0, 12));
  for (std::string& p : params) p = in.ConsumeRandomLengthString(16);
  const std::string re = in.ConsumeRemainingBytesAsString();

  std::string want = commentModel(quoteModel(re));
  for (std::size_t n = 1; n <= params.size(); ++n) want = paramModel(want, n, escapeModel(params[n - 1]));
  // Has to run last: it deletes each unescaped reference still left, whatever its number.
  want = paramModel(want, 0, "");

  if (vs::regex::internal::FinalText(re, params) != want) std::abort();
  return 0;
}
