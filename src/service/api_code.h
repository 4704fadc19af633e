// The codes of the service's error answers that the program acts on. A service
// error carries its code as the service wrote it; decisions are made on ApiCode.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace service {

enum class ApiCode {
  other,                  // any code the program does not act on, and errors that are not the service's
  unreachable,            // the service was not reached or gave no usable answer
  unauthorized,           // the request's session is not (or no longer) valid
  account_banned,         // the account is locked
  authorization_pending,  // the sign-in waits for the player
  slow_down,              // the sign-in is asked too often
  rate_limited,           // the service asks to come back later
  expired_token,          // the sign-in code has expired
  access_denied,          // the player refused the sign-in
  bad_signature,          // a download does not match its release
  not_newer,              // the offered release is not newer than the installed one
};

// The word the service uses for the code; "" for other.
std::string_view toWire(ApiCode code);
// The code a word names; other for every word the program does not act on.
ApiCode apiCodeOf(std::string_view word);
// The code of a service error; other for every other error.
ApiCode codeOf(const base::Error& err);

// A service error with the given answer status, code and message.
base::Error apiError(int status, ApiCode code, std::string message);

}  // namespace service
