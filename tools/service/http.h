// The plumbing every answer of the stand-in service shares: JSON answers and
// error bodies, the request's JSON body, its bearer token and its platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>

#include "base/json_record.h"

namespace stand_in {

// The body as compact JSON with the given status.
void reply(httplib::Response& res, int status, const base::Json& body);
// The API's error body: {"error": code, "message": message}.
void error(httplib::Response& res, int status, const std::string& code, const std::string& message);

// The request body as a JSON object whose values are all texts; none (and a 400
// written) otherwise.
std::optional<base::Json> bodyObject(const httplib::Request& req, httplib::Response& res);
// The text under key, "" when there is none.
std::string text(const base::Json& j, const char* key);
// The token of an "Authorization: Bearer …" header, "" without one.
std::string bearer(const httplib::Request& req);
// The platform a request asks for; "windows" when it names none.
std::string platformOf(const httplib::Request& req);
// Seconds since 1970.
int64_t unixNow();

}  // namespace stand_in
