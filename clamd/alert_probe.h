// The probe that shows whether a clamd alerts on its limits: a small archive
// that nests deeper than any usual MaxRecursion and holds more members than
// any usual MaxFiles. An engine with AlertExceedsMax answers it with a
// "Heuristics.Limits.Exceeded..." finding; without, it answers "OK", as it
// does for a real archive it stopped inside. Harmless: it holds no malware
// and no signature's text, only empty structure, and is built in memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"
#include "clamd/clamd.h"

namespace vs::clamd {

// How deep the probe nests and how many members it holds: above clamd's
// defaults and Debian's values (MaxRecursion 17 and 16, MaxFiles 10000).
inline constexpr int kProbeDepth = 64;
inline constexpr std::size_t kProbeMembers = 12000;

// Returns the probe's bytes (built once, in some 40 ms: about 120 KB, which
// an engine takes about half a second to unpack).
const std::string& AlertProbe();

// What an engine's answer to the probe shows.
enum class ProbeAnswer {
  kAlerts,      // a limit finding: it alerts on its limits
  kSilent,      // "OK": it stops at its limits without a word
  kOtherFinding,  // another signature: it shows nothing about its limits
};

// Returns what `reply` (the engine's verdict on the probe) shows.
ProbeAnswer JudgeProbe(const ScanReply& reply);

}  // namespace vs::clamd
