// The first unit of every package: it starts before the component's units. Every package has its
// own, so the process's list may hold it once per package.
#include "vcl/Units.h"

namespace SysInit {

namespace {
const vcl::TUnit unit("SysInit", nullptr, nullptr, true);
} // namespace

} // namespace SysInit
