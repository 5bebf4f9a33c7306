// A sample quarantine record entry for the quarantine's own tests, which
// link vs::quarantine (this folder's target does not: the other tests have
// no use for it).
#pragma once

#include "quarantine/quarantine_record.h"
#include "quarantine/sha256.h"

namespace vs::test_support {

// Returns an entry with every field set: a download whose name holds a
// quote (which a printed shell command must keep), moved under a numbered
// name; its digest is that of "x", its size 42.
inline quarantine::QuarantineEntry SampleEntry() {
  quarantine::QuarantineEntry entry;
  entry.time = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  entry.originalPath = "/home/u/Downloads/it's bad.zip";
  entry.signature = "Test.Marker.UNOFFICIAL";
  entry.size = 42;
  entry.sha256 = quarantine::Sha256Hex("x");
  entry.quarantineName = "/VirusScan/quarantine/it's bad.zip.001";
  return entry;
}

}  // namespace vs::test_support
