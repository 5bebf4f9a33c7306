/*
 * Drives GatePathFor through its three outcomes with fixed lists and a temporary folder: a match
 * beside the executable, the first candidate that exists, and the first one when none does.
 */
#include "gate/client/gate_path.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/test_util.h"

namespace vs::gate_client {
namespace {

TEST(GatePathFor, PrefersTheGateBesideAnInstalledServiceElseTheFirstThatExists) {
  const std::vector<std::string> fixed = {"/usr/local/lib/virusscan/virusscan-gate",
                                          "/usr/lib/virusscan/virusscan-gate"};
  EXPECT_EQ(GatePathFor("/usr/lib/virusscan/virusscand", fixed), fixed[1]);
  EXPECT_EQ(GatePathFor("/usr/local/lib/virusscan/virusscand", fixed), fixed[0]);
  // Elsewhere (a build tree): the first fixed place that holds a gate.
  TempDir dir;
  const std::string built = dir / "virusscan-gate";
  test_support::WriteFile(built, "");
  // Neither place exists, and each lies one folder deeper than the executable, so the slash left
  // after the prefix rules out a match.
  const std::vector<std::string> missing = {dir / "none/virusscan-gate", dir / "other/virusscan-gate"};
  EXPECT_EQ(GatePathFor(dir / "virusscand", missing), missing[0]);
  const std::vector<std::string> second = {dir / "none/virusscan-gate", built};
  EXPECT_EQ(GatePathFor("/build/daemon/virusscand", second), built);
  EXPECT_EQ(GateCandidates().back(), fixed[1]);
}

}  // namespace
}  // namespace vs::gate_client
