#include "base/json_record.h"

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

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

std::string dumpIndented(const Json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string dumpCompact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace base
