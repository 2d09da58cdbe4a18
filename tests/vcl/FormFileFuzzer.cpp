// Form-file reader under libFuzzer: any input either reads or fails with EReadError, and what
// was read writes out as a file that reads back to the same text once its values have settled.
#include "TestComponents.h"
#include "vcl/FormFiles.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {
[[noreturn]] void Fail() {
  __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = (vcltest::RegisterTestClasses(), true);
  (void)registered;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<vcl::TComponent> root;
  try {
    root = vcl::ReadComponent(text);
  } catch (const vcl::EReadError&) {
    return 0;
  }
  // A value equal to its declared default is not written and reads back as the starting value,
  // so the first rewrite may differ from the input; from then on the text must stay the same.
  const std::string once = vcl::WriteComponent(*vcl::ReadComponent(vcl::WriteComponent(*root)));
  const std::string twice = vcl::WriteComponent(*vcl::ReadComponent(once));
  if (once != twice)
    Fail();
  return 0;
}
