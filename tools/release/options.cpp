#include "options.h"

#include <charconv>

#include "base/text.h"

namespace tools {

std::optional<std::string> Parsed::one(const std::string& name) const {
  auto it = Values.find(name);
  if (it == Values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

const std::vector<std::string>& Parsed::all(const std::string& name) const {
  static const std::vector<std::string> none;
  auto it = Values.find(name);
  return it == Values.end() ? none : it->second;
}

base::Result<Parsed> parseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs) {
  Parsed out;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      out.Plain.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& s : specs)
      if (s.Name == name) spec = &s;
    if (!spec) return base::fail("unbekannte Option " + base::quote(name));
    if (spec->TakesValue) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) return base::fail(name + " braucht einen Wert");
        value = args[++i];
      }
      if (value.empty()) return base::fail(name + " braucht einen Wert");
    } else if (inlineValue) {
      return base::fail(name + " nimmt keinen Wert");
    }
    auto& values = out.Values[name];
    if (!values.empty() && !spec->Repeatable) return base::fail(name + " ist doppelt angegeben");
    values.push_back(value);
  }
  return out;
}

base::Result<long long> parseNumber(const std::string& option, const std::string& text, long long min,
                                    long long max) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    return base::fail(option + " muss eine ganze Zahl von " + std::to_string(min) + " bis " + std::to_string(max) +
                      " sein, nicht " + base::quote(text));
  return v;
}

}  // namespace tools
