#include "base/json_record.h"

#include <optional>

#include <fmt/format.h>

#include "base/timefmt.h"

namespace base {
namespace jsonrec {

std::string utcText(const UtcTime& t) { return rfc3339UTCNano(t.t); }

UtcTime parseUtcText(const std::string& s) {
  auto r = parseRFC3339(s);
  if (!r) throw DecodeError("json: cannot parse time " + s);
  return UtcTime{*r};
}

void typeError(const std::string& where, const char* want, const Json& got) {
  throw DecodeError(std::string("json: cannot decode ") + got.type_name() + " into " + want +
                    (where.empty() ? std::string() : " at " + where));
}

}  // namespace jsonrec

namespace {

// The deepest nesting of arrays and objects that parseJson accepts. Copying,
// comparing and writing a value recurse once per level, so a document nested tens
// of thousands deep (a few hundred KiB of brackets, well within the size limits of
// a game's file, a service answer or a message from a second start) would run the
// stack out. Checked here, before anything is built, so that every reader is covered.
constexpr int kMaxJsonDepth = 256;

// Where the text first opens more than kMaxJsonDepth arrays and objects, if it
// does. Brackets inside strings do not count. For any text, the count up to the
// place where the parser would stop is exact, so nothing the parser builds is
// deeper than what this lets through.
std::optional<size_t> tooDeepAt(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) depth--;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  if (auto at = tooDeepAt(text))
    return fail(fmt::format("json: zu tief verschachtelt (mehr als {} Ebenen, bei Byte {})", kMaxJsonDepth, *at + 1));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

std::string dumpIndented(const Json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string dumpCompact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace base
