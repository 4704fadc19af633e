#include "service/http.h"

#include <algorithm>

#include "base/text.h"

namespace service {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::toLowerASCII(a) == base::toLowerASCII(b);
}

}  // namespace

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (sameName(k, name)) return v;
  return std::nullopt;
}

base::Result<HttpResponse> fetch(HttpClient& http, const HttpRequest& req, size_t maxBody) {
  HttpResponse out;
  bool gotHead = false;
  auto onHead = [&](const ResponseHead& head) {
    static_cast<ResponseHead&>(out) = head;
    gotHead = true;
    return true;
  };
  // Stopping at the bound ends the transfer: the rest of an oversized body is
  // never read, so a misbehaving server cannot keep the client busy with it.
  auto onBody = [&](std::string_view piece) {
    size_t room = maxBody - out.Body.size();
    out.Body.append(piece.substr(0, std::min(room, piece.size())));
    return out.Body.size() < maxBody;
  };
  auto r = http.Send(req, onHead, onBody);
  if (!r) {
    if (!gotHead) return base::fail(r.error());
    out.ReadError = r.error();
  }
  return out;
}

}  // namespace service
