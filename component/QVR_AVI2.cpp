#include "QVR_AVI2.h"

#include "vcl/Units.h"

namespace QVR_AVI2 {

namespace {
// The unit's place among the process's units; it has no start-up or shut-down work.
const vcl::TUnit unit("QVR_AVI2");
} // namespace

} // namespace QVR_AVI2
