// The one place that starts the system's packages, in their fixed order,
// each complete before the next begins. C++ leaves the order of static
// initialisation across files open, so every package keeps its state behind
// a function and this start function touches them in order; main calls it
// right after the signal set-up and the instance lock (which use no
// package), before any other start-up work.
#pragma once

#include <string>
#include <vector>

namespace vs::packages {

// Starts, one after another: the first toolkit's common package (its
// registry), the second toolkit's common package (its registry), the
// interval scheduler, the first pattern toolkit, the second pattern toolkit
// and the text utilities. Runs once; later calls do nothing.
void StartPackages();

// Returns the names of the packages started so far, in start order.
std::vector<std::string> StartLog();

}  // namespace vs::packages
