// Command-line options of the tools: "--name value" pairs and plain arguments,
// with a German sentence for every mistake.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tools {

struct OptionSpec {
  std::string Name;        // "--key"
  bool TakesValue = true;  // false for switches such as "--help"
  bool Repeatable = false;
};

struct Parsed {
  std::map<std::string, std::vector<std::string>> Values;  // option name to its values ("" for switches)
  std::vector<std::string> Plain;                          // the arguments that are no options, in order

  bool has(const std::string& name) const { return Values.contains(name); }
  // The value of an option given once; none when absent.
  std::optional<std::string> one(const std::string& name) const;
  const std::vector<std::string>& all(const std::string& name) const;
};

// Parses the arguments against the specs. "--name=value" and "--name value" are
// both accepted; "--" ends the options. An unknown option, a missing value, an
// empty value or a non-repeatable option given twice is an error.
[[nodiscard]] base::Result<Parsed> parseOptions(const std::vector<std::string>& args,
                                                const std::vector<OptionSpec>& specs);

// A whole decimal number in [min, max]; otherwise an error naming the option.
[[nodiscard]] base::Result<long long> parseNumber(const std::string& option, const std::string& text, long long min,
                                                  long long max);

}  // namespace tools
