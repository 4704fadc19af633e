// A stand-in for the firewall's tool, for the tests of the Windows system layer. It
// keeps the firewall's inbound rules as names, one a line, in the file named by
// VELKRAN_NETSH_RULES, and answers the three commands the checks use:
//   advfirewall firewall show rule name=<name>          0 when the rule exists, else 1
//   advfirewall firewall add rule name=<name> dir=in action=allow program=<path>
//                                  enable=yes profile=private   adds the rule, 0
//   advfirewall firewall delete rule name=<name>        removes it: 0, or 1 when missing
// Anything else ends with 2. Each start first appends one line to the file named by
// VELKRAN_NETSH_LOG: its arguments as it received them, each in [brackets], UTF-8.
// VELKRAN_NETSH_SLEEP_MS makes it wait first; VELKRAN_NETSH_EXIT, when set, is the
// exit code of every start (after the log line, with the rules left alone).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

std::vector<std::string> readLines(const std::wstring& file) {
  std::vector<std::string> out;
  std::FILE* f = ::_wfopen(file.c_str(), L"rb");
  if (!f) return out;
  std::string line;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) out.push_back(line);
  std::fclose(f);
  return out;
}

bool writeLines(const std::wstring& file, const std::vector<std::string>& lines) {
  std::FILE* f = ::_wfopen(file.c_str(), L"wb");
  if (!f) return false;
  for (const auto& l : lines) std::fprintf(f, "%s\n", l.c_str());
  return std::fclose(f) == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(narrow(argv[i]));
  if (std::wstring log = env(L"VELKRAN_NETSH_LOG"); !log.empty()) {
    std::FILE* f = ::_wfopen(log.c_str(), L"ab");
    if (!f) return 3;
    for (const auto& a : args) std::fprintf(f, "[%s]", a.c_str());
    std::fprintf(f, "\n");
    std::fclose(f);
  }
  if (std::wstring ms = env(L"VELKRAN_NETSH_SLEEP_MS"); !ms.empty()) ::Sleep(static_cast<DWORD>(std::wcstoul(ms.c_str(), nullptr, 10)));
  if (std::wstring code = env(L"VELKRAN_NETSH_EXIT"); !code.empty()) return static_cast<int>(std::wcstoul(code.c_str(), nullptr, 10));

  if (args.size() < 5 || args[0] != "advfirewall" || args[1] != "firewall" || args[3] != "rule" ||
      !args[4].starts_with("name="))
    return 2;
  const std::string name = args[4].substr(5);
  const std::wstring rulesFile = env(L"VELKRAN_NETSH_RULES");
  std::vector<std::string> rules = readLines(rulesFile);
  bool exists = std::find(rules.begin(), rules.end(), name) != rules.end();
  const std::string& cmd = args[2];
  if (cmd == "show" && args.size() == 5) return exists ? 0 : 1;
  if (cmd == "delete" && args.size() == 5) {
    if (!exists) return 1;
    rules.erase(std::remove(rules.begin(), rules.end(), name), rules.end());
    return writeLines(rulesFile, rules) ? 0 : 4;
  }
  if (cmd == "add" && args.size() == 10 && args[5] == "dir=in" && args[6] == "action=allow" &&
      args[7].starts_with("program=") && args[8] == "enable=yes" && args[9] == "profile=private") {
    if (!exists) rules.push_back(name);
    return writeLines(rulesFile, rules) ? 0 : 4;
  }
  return 2;
}
