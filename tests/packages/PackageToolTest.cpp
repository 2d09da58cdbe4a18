// qvr-package as a person runs it; the palette bitmap it writes read back by ImageMagick.
#include "Process.h"

#include <gtest/gtest.h>

namespace {

// Puts the tool's path in front of the arguments, since Run takes the program as the first
// element. The vector is taken by value, so the insertion leaves a caller's list, such as a table
// row's args, unchanged.
qvrtest::ProcessResult Tool(std::vector<std::string> args) {
  args.insert(args.begin(), QVR_PACKAGE_TOOL);
  return qvrtest::Run(args);
}

TEST(PackageTool, InfoDescribesThePackageFromTheFile) {
  // The whole output is compared, so a change in the order, padding or wording of a line fails
  // here. This library has neither version nor icon, and both lines must still appear, as "none".
  auto r = Tool({"info", QVR_SCD3_PATH});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "package:     qvr_scd3\n"
                   "description: QVR Screen Capture for VCL 3 (1.00)\n"
                   "flags:       design time only, rebuilt when needed\n"
                   "requires:    vcl30\n"
                   "units:       SysInit QVR_DIB QVR_sCap QVR_AVI2 QVR_AVI QVR_SC qvr_scd3\n"
                   "version:     none\n"
                   "icon:        none\n");
  r = Tool({"info", QVR_SCD5_PATH});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "package:     QVR_SCD5\n"
                   "description: QVR Screen Capture for VCL 5 (1.00)\n"
                   "flags:       design time and run time, rebuilt only on explicit request\n"
                   "requires:    vcl50\n"
                   "units:       SysInit QVR_DIB QVR_sCap QVR_AVI2 QVR_AVI QVR_SC QVR_SCD5\n"
                   "version:     file 1.0.0.0, product 1.0.0.0, language 0x0409, code page 1252\n"
                   "icon:        MAINICON\n");
}

TEST(PackageTool, InstallShowsThePaletteAndWritesAPaletteBitmapOf32By32In16Colours) {
  ASSERT_TRUE(qvrtest::HasProgram("identify")) << "ImageMagick reads the bitmap back";
  qvrtest::TempDir dir;
  const std::string bitmap = dir / "palette.bmp";
  // The options stand on both sides of the library path, so this also checks that --bitmap is
  // accepted after it.
  auto r = Tool({"install", "--host", "4", QVR_SCD4_PATH, "--bitmap", bitmap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "palette page \"QVR\": TQVR_SCRCAP (bitmap 32x32, 4 bits, 16 colours)\n");
  auto id = qvrtest::Run({"identify", "-verbose", bitmap});
  ASSERT_EQ(id.exitCode, 0) << id.err;
  for (const char* line : {"Geometry: 32x32+0+0", "Type: Palette", "Depth: 4/8-bit",
                           "Colormap entries: 16", "Compression: None"})
    EXPECT_NE(id.out.find(line), std::string::npos) << line << " not in\n" << id.out;

  // A package built for another host is a failure of the work, exit code 1; a malformed command
  // line gives 2.
  r = Tool({"install", "--host", "5", QVR_SCD3_PATH});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "qvr-package: Cannot install package \"qvr_scd3\" in the VCL 5.0 design host: "
                   "it requires vcl30, and this host is vcl50\n");
}

TEST(PackageTool, RefusesBadCommandLinesInOneLine) {
  struct Case {
    std::vector<std::string> args;
    // Holds only the part that differs; the loop adds the program's prefix and the help hint. For
    // example, "03" must be refused although its numeric value is 3, and an option with its value
    // left off is itself reported as unexpected.
    std::string message;
  } cases[] = {
      {{"list"}, "unknown command list"},
      {{"info"}, "info takes one library"},
      {{"install", "--host"}, "unexpected argument --host"},
      {{"install", "--host", "3", QVR_SCD3_PATH, "--bitmap"}, "unexpected argument --bitmap"},
      {{"install", "--host", "3", "--bogus", QVR_SCD3_PATH}, "unexpected argument --bogus"},
      {{"install", "--host", "03", QVR_SCD3_PATH}, "--host takes 3, 4 or 5"},
      {{"install", QVR_SCD3_PATH}, "install needs --host N and a library"},
  };
  for (const Case& c : cases) {
    auto r = Tool(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_EQ(r.err, "qvr-package: " + c.message + "\nTry 'qvr-package --help'.\n");
  }
  // With no arguments the usage text goes to standard output, yet the run counts as a mistake.
  // rfind from position 0 can match only at the start, so it tests the prefix.
  auto none = Tool({});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.out.rfind("usage: qvr-package", 0), 0u) << none.out;
  EXPECT_EQ(Tool({"--help"}).exitCode, 0);
}

} // namespace
