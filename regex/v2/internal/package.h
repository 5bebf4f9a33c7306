// The toolkit's package state, for its own files and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "regex/v2/common/cache.h"
#include "regex/v2/regex.h"

namespace vs::regex::v2::internal {

// Returns the final pattern text for `re` and `params`: the rewritten text
// from the text cache (rewriting and storing it the first time), with the
// parameters filled.
std::string compRE(std::string_view re, const std::vector<std::string>& params);

// Returns the cache from final text to handle.
common::CacheMap<RegexpPtr>& cache();
// Returns the cache from the caller's text to its rewritten text.
common::CacheMap<std::string>& compCache();

}  // namespace vs::regex::v2::internal
