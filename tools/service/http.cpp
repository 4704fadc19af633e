#include "http.h"

#include <chrono>

#include "base/text.h"

namespace stand_in {

using Json = base::Json;

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(base::dumpCompact(body), "application/json; charset=utf-8");
}

void error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  reply(res, status, Json{{"error", code}, {"message", message}});
}

std::optional<Json> bodyObject(const httplib::Request& req, httplib::Response& res) {
  auto j = base::parseJson(req.body);
  bool ok = j && j->is_object();
  if (ok)
    for (const auto& [k, v] : j->items()) ok = ok && v.is_string();
  if (!ok) {
    error(res, 400, "bad_request", "Die Anfrage ist kein JSON-Objekt mit Texten.");
    return std::nullopt;
  }
  return *j;
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? std::string() : it->get<std::string>();
}

std::string bearer(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && base::toLowerASCII(h.substr(0, 7)) == "bearer ") return std::string(base::trimSpace(h.substr(7)));
  return {};
}

std::string platformOf(const httplib::Request& req) {
  std::string p = req.get_param_value("platform");
  return p.empty() ? "windows" : p;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace stand_in
