// The tools' option table: numbers at the edges of their range, the order in which a command line
// is read, the help's layout, and the exit status and messages of main's error handling.
#include "Options.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>

namespace {

using tooloptions::Number;
using tooloptions::UsageError;

// Runs `call` and turns its outcome into text: the message of the UsageError it threw, or
// "(accepted)" when it returned. A call that should have been refused thus shows up as a plain
// string mismatch. An exception of another type passes through and fails the test.
std::string UsageMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const UsageError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ToolOptions, NumbersAreTakenWholeAndWithinTheirRange) {
  EXPECT_EQ(Number<std::int32_t>("--n", "0", 0, 3600000), 0);
  EXPECT_EQ(Number<std::int32_t>("--n", "3600000", 0, 3600000), 3600000);
  // 2147483648 is one more than an int32 can hold, so this passes only if the value is read at 64
  // bits; it also equals the upper bound, which is inclusive.
  EXPECT_EQ(Number<std::int64_t>("--n", "2147483648", 1, std::int64_t(1) << 31), std::int64_t(1)
                                                                                     << 31);
  EXPECT_EQ(Number<std::uint32_t>("--n", "10000", 0u, 10000u), 10000u);
  EXPECT_DOUBLE_EQ(Number<double>("--s", "0.001", 0.001, 1e7), 0.001);
  EXPECT_DOUBLE_EQ(Number<double>("--s", "1e7", 0.001, 1e7), 1e7);
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"-1", "--n takes a number from 0 to 3600000, not '-1'"},
      {"3600001", "--n takes a number from 0 to 3600000, not '3600001'"},
      {"", "--n takes a number from 0 to 3600000, not ''"},
      {"5abc", "--n takes a number from 0 to 3600000, not '5abc'"},
      {"+5", "--n takes a number from 0 to 3600000, not '+5'"},
      {" 5", "--n takes a number from 0 to 3600000, not ' 5'"},
      {"0x10", "--n takes a number from 0 to 3600000, not '0x10'"},
      {"99999999999999999999", "--n takes a number from 0 to 3600000, not '99999999999999999999'"},
  };
  // The refusals share one message, whether the text is out of range, only partly a number
  // ("5abc") or too long for 64 bits (the twenty nines).
  for (const Case& c : cases)
    EXPECT_EQ(UsageMessage([&] { Number<std::int32_t>("--n", c.text, 0, 3600000); }), c.message);
  // Minus zero would lie within 0 to 9 by value; for an unsigned type the sign alone gets it
  // refused.
  EXPECT_EQ(UsageMessage([] { Number<std::uint32_t>("--n", "-0", 0u, 9u); }),
            "--n takes a number from 0 to 9, not '-0'");
  EXPECT_EQ(UsageMessage([] { Number<double>("--s", "0.0009", 0.001, 1e7); }),
            "--s takes a number from 0.001000 to 10000000.000000, not '0.0009'");
  // 1e400 is beyond the largest double, about 1.8e308, and has to be refused rather than read as
  // infinity.
  EXPECT_EQ(UsageMessage([] { Number<double>("--s", "1e400", 0.001, 1e7); }),
            "--s takes a number from 0.001000 to 10000000.000000, not '1e400'");
  // NaN compares false with both bounds, so a check for "below the minimum or above the maximum"
  // would let it through.
  EXPECT_EQ(UsageMessage([] { Number<double>("--s", "nan", 0.001, 1e7); }),
            "--s takes a number from 0.001000 to 10000000.000000, not 'nan'");
  // The last argument replaces "a number" in the message.
  EXPECT_EQ(
      UsageMessage([] { Number<std::uint32_t>("--q", "10001", 0u, 10000u, "a whole number"); }),
      "--q takes a whole number from 0 to 10000, not '10001'");
  // Base 16 takes digits of either case without a prefix: 1*256 + 10*16 + 15 = 431. Unlike Number,
  // ReadNumber reports unreadable text by an empty optional, not by throwing.
  EXPECT_EQ(tooloptions::ReadNumber<std::uint32_t>("1aF", 16), 0x1af);
  EXPECT_EQ(tooloptions::ReadNumber<std::uint32_t>("", 16), std::nullopt);
}

struct Settings {
  int count = 0;
  bool quiet = false;
  std::vector<std::string> names;
};

// An empty value name, as for --quiet, marks an option that takes no value, so the argument after
// it is read on its own.
tooloptions::OptionTable<Settings> Table() {
  using Option = tooloptions::Option<Settings>;
  return tooloptions::OptionTable<Settings>({
      tooloptions::NumberOption("--count", "N", "how many\nat most 9", &Settings::count, 0, 9),
      Option{"--quiet", "", "say nothing", [](Settings& s, const std::string&) { s.quiet = true; }},
      Option{"--name", "NAME", "a name",
             [](Settings& s, const std::string& value) { s.names.push_back(value); }},
      Option{"--a-rather-long-option", "VALUE", "past the column",
             [](Settings&, const std::string&) {}},
  });
}

// Parse hands each argument that is neither an option nor an option's value to the callback, which
// keeps them in order. A UsageError leaves through here to the caller.
std::vector<std::string> Read(const std::vector<std::string>& args, Settings& settings) {
  std::vector<std::string> operands;
  Table().Parse(args, settings, [&](const std::string& arg) { operands.push_back(arg); });
  return operands;
}

TEST(ToolOptions, ACommandLineIsReadInOrder) {
  Settings s;
  // The word after --name is its value even when it looks like an option, so "-x" and the first
  // "--quiet" after a --name become names. A lone "-" is an operand.
  EXPECT_EQ(Read({"a", "--count", "3", "-", "--name", "-x", "--quiet", "--count", "7", "--name",
                  "--quiet", "b"},
                 s),
            (std::vector<std::string>{"a", "-", "b"}));
  EXPECT_EQ(s.count, 7) << "the last of an option given twice counts";
  EXPECT_TRUE(s.quiet);
  EXPECT_EQ(s.names, (std::vector<std::string>{"-x", "--quiet"})) << "a value is taken as it is";

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"a", "--count"}, "--count needs a value"},
      {{"--bogus", "a"}, "unknown option --bogus"},
      {{"-q"}, "unknown option -q"},
      {{"--count=3"}, "unknown option --count=3"},
      {{"--quiet", "--count", "10", "--bogus"}, "--count takes a number from 0 to 9, not '10'"},
  };
  // In the last case 10 is refused before --bogus is reached, so the first error in order is the
  // one reported.
  for (const Case& c : cases) {
    Settings unused;
    EXPECT_EQ(UsageMessage([&] { Read(c.args, unused); }), c.message);
  }
  // Here -h stands where the value of --count would, yet still asks for help; only a whole
  // argument matches, not "-hx".
  EXPECT_TRUE(tooloptions::AsksForHelp({"a", "--count", "-h"}));
  EXPECT_TRUE(tooloptions::AsksForHelp({"--help"}));
  EXPECT_FALSE(tooloptions::AsksForHelp({"help", "--helpful", "-hx"}));
}

TEST(ToolOptions, HelpListsTheOptionsInColumns) {
  // Option names are indented by 2 and texts start at column 14: "  --count N" is 11 characters,
  // so 3 spaces follow. "  --name NAME" is 13, too long to leave two spaces before the column, so
  // its text follows after two spaces instead.
  EXPECT_EQ(Table().Help(2, 14), "  --count N   how many\n"
                                 "              at most 9\n"
                                 "  --quiet     say nothing\n"
                                 "  --name NAME  a name\n"
                                 "  --a-rather-long-option VALUE  past the column\n");
}

struct Captured {
  int status;
  std::string err;
  // How many times the callback given to Run beside the tool's name was called.
  int beforeFailure;
};

Captured RunCaptured(const std::function<int()>& body) {
  std::ostringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  int calls = 0;
  const int status = tooloptions::Run({"tool", [&calls] { ++calls; }}, body);
  // The old buffer has to be back before `err` is destroyed, or std::cerr would write to a dead
  // one.
  std::cerr.rdbuf(old);
  return {status, err.str(), calls};
}

TEST(ToolOptions, MainGivesTheExitStatusAndMessageOfWhatStoppedTheTool) {
  Captured ok = RunCaptured([] { return 3; });
  EXPECT_EQ(ok.status, 3);
  EXPECT_EQ(ok.err, "");
  // The return type is spelled out because a lambda that only throws is deduced as void, which
  // std::function<int()> does not take.
  Captured usage = RunCaptured([]() -> int { throw UsageError("no file given"); });
  EXPECT_EQ(usage.status, tooloptions::kExitUsage);
  EXPECT_EQ(usage.err, "tool: no file given\nTry 'tool --help'.\n");
  // The callback is skipped for a usage error and runs once for another failure, as checked below.
  EXPECT_EQ(usage.beforeFailure, 0);
  Captured failed = RunCaptured([]() -> int { throw std::runtime_error("cannot open x"); });
  EXPECT_EQ(failed.status, tooloptions::kExitFailure);
  EXPECT_EQ(failed.err, "tool: cannot open x\n");
  EXPECT_EQ(failed.beforeFailure, 1);
}

} // namespace
