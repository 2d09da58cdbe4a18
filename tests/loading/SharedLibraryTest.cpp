// The loader behind every library that is opened when used: what it says when the library or a
// function is missing, and that the functions it resolves are the library's own.
#include "win32/SharedLibrary.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Fails unless `call` throws ELibraryMissing with each of `parts` in its message.
template <typename Call> void ExpectMissing(Call call, const std::vector<std::string>& parts) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const win32::ELibraryMissing& e) {
    for (const std::string& part : parts)
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
}

TEST(SharedLibrary, NamesALibraryThatIsNotThereWhatNeedsItAndWhy) {
  ExpectMissing([] { win32::SharedLibrary("libqvr-nowhere.so.7", "a test needs it"); },
                {"cannot load libqvr-nowhere.so.7 (a test needs it): ",
                 "libqvr-nowhere.so.7: cannot open shared object file"});
}

TEST(SharedLibrary, ResolvesTheLibrarysFunctionsAndNamesOneItLacks) {
  const win32::SharedLibrary libm("libm.so.6", "a test needs it");
  EXPECT_EQ(libm.Resolve<double (*)(double)>("sqrt")(2.25), 1.5);
  ExpectMissing([&] { libm.Resolve<void (*)()>("qvr_no_such_function"); },
                {"libm.so.6 (a test needs it) has no function qvr_no_such_function"});
}

} // namespace
