// Options: the parts of the tools' shared command-line handling that are not templates.
#include "Options.h"

#include <algorithm>
#include <exception>
#include <iostream>

namespace tooloptions {

UsageError OutOfRange(const std::string& option, const std::string& text, const std::string& low,
                      const std::string& high, const std::string& kind) {
  return UsageError(option + " takes " + kind + " from " + low + " to " + high + ", not '" + text +
                    "'");
}

bool AsksForHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

// Builds one entry after another: the indented name and placeholder, blanks up to the help's
// column, then the help with its further lines indented to the same column.
std::string HelpText(const std::vector<HelpEntry>& entries, std::size_t indent,
                     std::size_t column) {
  std::string text;
  for (const HelpEntry& entry : entries) {
    std::string line(indent, ' ');
    line.append(entry.name);
    if (!entry.placeholder.empty())
      line.append(" ").append(entry.placeholder);
    // At least two blanks part name and help, so the count cannot wrap below zero. With column 24,
    // a 20-character line gets 4 blanks; one of 31 characters gets 2, and its help starts at 33.
    line.append(std::max(column, line.size() + 2) - line.size(), ' ');
    text += line;
    for (char c : entry.help) {
      text += c;
      if (c == '\n')
        text.append(column, ' ');
    }
    text += '\n';
  }
  return text;
}

// UsageError derives from std::exception, so its handler has to come first; otherwise a bad
// command line would end with kExitFailure.
int Run(const Tool& tool, const std::function<int()>& body) {
  try {
    return body();
  } catch (const UsageError& e) {
    std::cerr << tool.name << ": " << e.what() << "\nTry '" << tool.name << " --help'.\n";
    return kExitUsage;
  } catch (const std::exception& e) {
    if (tool.beforeFailure)
      tool.beforeFailure();
    std::cerr << tool.name << ": " << e.what() << "\n";
    return kExitFailure;
  }
}

} // namespace tooloptions
