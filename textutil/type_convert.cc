#include "textutil/type_convert.h"

namespace vs::textutil {

const regex::v2::common::Registry& VarType() {
  // Written once, on the start-up thread, then only read.
  static const regex::v2::common::Registry registry = regex::v2::common::NewRegistry();
  return registry;
}

}  // namespace vs::textutil
