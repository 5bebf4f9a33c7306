#include "clamd/alert_probe.h"

#include <cstdio>
#include <vector>

#include "clamd/internal/zip_writer.h"
#include "clamd/limits.h"

namespace vs::clamd {

namespace {

std::string buildProbe() {
  using internal::ZipArchive;
  using internal::ZipEntry;
  // Archives within archives, each stored: a few hundred bytes a level.
  std::string nested = "virusscan alert probe: nothing of interest in here\n";
  std::string name = "probe.txt";
  for (int level = kProbeDepth; level > 0; --level) {
    nested = ZipArchive({{.name = name, .data = nested}});
    name = "level-" + std::to_string(level) + ".zip";
  }
  // Members of one byte each (clamd does not count empty ones). Stored, the
  // list is a megabyte of nearly equal headers; deflated as a member of the
  // outer archive it is a fraction of that.
  std::vector<ZipEntry> members;
  members.reserve(kProbeMembers);
  for (std::size_t i = 0; i < kProbeMembers; ++i) {
    char member[16];
    std::snprintf(member, sizeof member, "%05zu", i);
    members.push_back({.name = member, .data = "x"});
  }
  return ZipArchive({{.name = "nested.zip", .data = nested},
                     {.name = "members.zip", .data = ZipArchive(members), .deflate = true}});
}

}  // namespace

const std::string& AlertProbe() {
  static const std::string probe = buildProbe();
  return probe;
}

ProbeAnswer JudgeProbe(const ScanReply& reply) {
  if (!reply.found) return ProbeAnswer::kSilent;
  return IsLimitFinding(reply.signature) ? ProbeAnswer::kAlerts : ProbeAnswer::kOtherFinding;
}

}  // namespace vs::clamd
