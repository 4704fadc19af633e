#include "base/error.h"

#include <cstring>

#include <fmt/format.h>

namespace base {

Error Error::api(ApiError payload) {
  Error e(Kind::api, fmt::format("velkran: {} {}: {}", payload.Status, payload.Code, payload.Message));
  e.api_ = std::move(payload);
  return e;
}

Error Error::sys(std::string message, std::error_code ec) {
  Kind k = Kind::io;
  if (ec == std::errc::no_such_file_or_directory) k = Kind::not_found;
  else if (ec == std::errc::file_exists) k = Kind::exists;
  Error e(k, std::move(message));
  e.ec_ = ec;
  return e;
}

Error Error::errnoError(std::string_view op, std::string_view path, int err) {
  std::error_code ec(err, std::generic_category());
  return sys(fmt::format("{} {}: {}", op, path, std::strerror(err)), ec);
}

Error Error::wrap(std::string_view prefix) const {
  Error e(Kind::plain, fmt::format("{}: {}", prefix, message_));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::withText(std::string text) const {
  Error e(Kind::plain, std::move(text));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

bool is(const Error& err, Kind kind) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->kind() == kind) return true;
    if (kind == Kind::not_found && e->code() == std::errc::no_such_file_or_directory) return true;
  }
  return false;
}

const ApiError* asApi(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (auto* p = e->apiPayload()) return p;
  return nullptr;
}

std::error_code sysCode(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->code()) return e->code();
  return {};
}

}  // namespace base
