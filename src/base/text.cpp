#include "base/text.h"

#include <fmt/format.h>

namespace base {

int32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  int n;
  int32_t cp, min;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
  else return -1;
  if (i + n > s.size()) return -1;
  for (int k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = n;
  return cp;
}

namespace {

// A rough printability test: control characters, surrogates, private use and
// the Unicode format and separator controls are not printable.
bool printable(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x200B && cp <= 0x200F) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB))
    return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t cp = decodeRune(s, i, len);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02x}", cp);
          else if (cp < 0x10000) out += fmt::format("\\u{:04x}", cp);
          else out += fmt::format("\\U{:08x}", cp);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string humanBytes(int64_t n) {
  constexpr int64_t GB = 1073741824, MB = 1048576;
  if (n >= GB) {
    // One decimal place, rounded, with a decimal comma. Whole gigabytes and the
    // rest apart, so that nothing overflows even for INT64_MAX.
    int64_t tenths = n / GB * 10 + (n % GB * 10 + GB / 2) / GB;
    return fmt::format("{},{} GB", tenths / 10, tenths % 10);
  }
  if (n < MB) return fmt::format("{} KB", n / 1024);
  return fmt::format("{} MB", n / MB);
}

std::string_view cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    decodeRune(s, i, len);
    if (i + len > maxBytes) break;
    i += len;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); k++) {
    size_t len;
    decodeRune(s, i, len);
    i += len;
  }
  return s.substr(0, i);
}

bool urlSafe(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string_view trimSpace(std::string_view s) {
  auto isSpaceAt = [&](size_t i, size_t& len) {
    unsigned char c = s[i];
    len = 1;
    if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
    if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
      len = 2;
      return true;
    }
    return false;
  };
  size_t len;
  while (!s.empty() && isSpaceAt(0, len)) s.remove_prefix(len);
  while (!s.empty()) {
    if (isSpaceAt(s.size() - 1, len)) s.remove_suffix(1);
    else if (s.size() >= 2 && isSpaceAt(s.size() - 2, len) && len == 2) s.remove_suffix(2);
    else break;
  }
  return s;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace base
