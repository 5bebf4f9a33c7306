// The text-utility package's start-up: its four escape patterns, compiled
// through the second pattern toolkit, then its public type registry.
#pragma once

namespace vs::textutil {

// Compiles the four escape patterns, in order, then builds VarType. Called
// once at process start, as the last of the system's packages; later calls
// do nothing.
void StartPackage();

}  // namespace vs::textutil
