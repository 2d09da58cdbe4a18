// The package's own unit, named after the package (QVR_PACKAGE_UNIT): linked last, it starts
// after the component's units and is finalized first.
#include "vcl/Units.h"

namespace {
const vcl::TUnit unit(QVR_PACKAGE_UNIT);
} // namespace
