// The rewriting half of Comp, exposed so that tests and the fuzzer can check
// it without compiling the result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vs::regex::internal {

// Returns the text that Comp(re, params) hands to RE2.
std::string FinalText(std::string_view re, const std::vector<std::string>& params);

}  // namespace vs::regex::internal
