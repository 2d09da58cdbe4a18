// Through the screen-cast portal, the desktop's own dialog chooses what is shared: the chooser
// refuses, saying so, with the exit status of a refusal.
#include "Portal.h"
#include "Process.h"

#include <gtest/gtest.h>

namespace {

TEST(SelectPortal, IsRefusedWithTheReason) {
  qvrtest::Portal portal;
  std::vector<std::string> env = portal.Env();
  env.push_back("QVR_BACKEND=portal");
  const auto r = qvrtest::Run({QVR_SELECT_AREA}, env);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("its own screen-cast dialog chooses what is shared"), std::string::npos)
      << r.err;
}

} // namespace
