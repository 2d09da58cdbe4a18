// Options: what the command-line tools share: a table of options that reads a command line and
// lists the options for --help, numbers read whole and checked against their range, and the
// error handling of main.
#pragma once

#include <charconv>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tooloptions {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A bad command line: the tool says what is wrong, points to its --help and exits with
// kExitUsage.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole of `text` as a number (integers in `base`), or nothing.
template <class T> std::optional<T> ReadNumber(std::string_view text, int base = 10) {
  T value{};
  const char* end = text.data() + text.size();
  std::from_chars_result read;
  if constexpr (std::is_floating_point_v<T>)
    read = std::from_chars(text.data(), end, value);
  else
    read = std::from_chars(text.data(), end, value, base);
  if (read.ec != std::errc() || read.ptr != end)
    return std::nullopt;
  return value;
}

// The UsageError of a number that is not one or out of its range:
// "OPTION takes KIND from LOW to HIGH, not 'TEXT'".
UsageError OutOfRange(const std::string& option, const std::string& text, const std::string& low,
                      const std::string& high, const std::string& kind = "a number");

// `text`, the value of `option`, as a number from `low` to `high`; else OutOfRange ("nan", which
// compares with nothing, too).
template <class T>
T Number(const std::string& option, const std::string& text, T low, T high,
         const std::string& kind = "a number") {
  const std::optional<T> value = ReadNumber<T>(text);
  if (!value || !(low <= *value && *value <= high))
    throw OutOfRange(option, text, std::to_string(low), std::to_string(high), kind);
  return *value;
}

// One option of a tool whose options are gathered in a `Target`.
template <class Target> struct Option {
  std::string name;        // "--interval"
  std::string placeholder; // the value's name in the help ("MS"); empty: the option takes none
  std::string help;        // its lines after the first are indented under the first
  std::function<void(Target&, const std::string& value)> take; // value "" when it takes none
};

// An option that takes a number from `low` to `high` into a field (a T or an optional T).
template <class Target, class Field, class T>
Option<Target> NumberOption(std::string name, std::string placeholder, std::string help,
                            Field Target::*field, T low, T high) {
  auto take = [field, name, low, high](Target& target, const std::string& value) {
    target.*field = Number<T>(name, value, low, high);
  };
  return {std::move(name), std::move(placeholder), std::move(help), take};
}

// "--help" in the list of options; AsksForHelp finds it before the options are read.
template <class Target> Option<Target> HelpOption() {
  return {"--help", "", "show this help", [](Target&, const std::string&) {}};
}

// Whether a command line asks for help: "--help" or "-h" anywhere in it.
bool AsksForHelp(const std::vector<std::string>& args);

// Help lines of options: name and placeholder `indent` columns in, the help from `column` on.
struct HelpEntry {
  std::string_view name;
  std::string_view placeholder;
  std::string_view help;
};
std::string HelpText(const std::vector<HelpEntry>& entries, std::size_t indent, std::size_t column);

template <class Target> class OptionTable {
public:
  explicit OptionTable(std::vector<Option<Target>> options) : options_(std::move(options)) {}

  // The option named `name`, or nullptr.
  const Option<Target>* Find(std::string_view name) const {
    for (const Option<Target>& option : options_)
      if (option.name == name)
        return &option;
    return nullptr;
  }

  // Reads `args` in order: each option takes the argument after it when it takes a value (as it
  // is, even when it starts with '-'); every other argument goes to `operand`. An option given
  // twice takes both values in turn. An option without its value, or an argument that starts
  // with '-' and is no option ("-" alone is an operand), is a UsageError.
  void Parse(const std::vector<std::string>& args, Target& target,
             const std::function<void(const std::string&)>& operand) const {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& arg = args[k];
      if (const Option<Target>* option = Find(arg)) {
        if (option->placeholder.empty())
          option->take(target, "");
        else if (k + 1 < args.size())
          option->take(target, args[++k]);
        else
          throw UsageError(arg + " needs a value");
      } else if (arg.size() > 1 && arg[0] == '-') {
        throw UsageError("unknown option " + arg);
      } else {
        operand(arg);
      }
    }
  }

  // The options' lines for --help, in the table's order (see HelpText).
  std::string Help(std::size_t indent, std::size_t column) const {
    std::vector<HelpEntry> entries;
    for (const Option<Target>& option : options_)
      entries.push_back({option.name, option.placeholder, option.help});
    return HelpText(entries, indent, column);
  }

private:
  std::vector<Option<Target>> options_;
};

// How a tool reports what stopped it.
struct Tool {
  std::string name;                    // each message starts "NAME: "
  std::function<void()> beforeFailure; // if set, runs before any other failure's message
};

// Runs `body` and returns its exit status. A UsageError prints its message and "Try 'NAME
// --help'." on stderr and gives kExitUsage; any other exception prints its message and gives
// kExitFailure.
int Run(const Tool& tool, const std::function<int()>& body);

} // namespace tooloptions
