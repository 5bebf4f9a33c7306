#include "regex/common/type_conv.h"

namespace vs::regex::common {

namespace internal {
const v2::common::Registry& varType() {
  // Written once, on the start-up thread, then only read.
  static const v2::common::Registry registry = v2::common::NewRegistry();
  return registry;
}
}  // namespace internal

void StartPackage() { (void)internal::varType(); }

}  // namespace vs::regex::common
