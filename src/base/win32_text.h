// UTF-8 to UTF-16 and back at the Win32 call, and Win32 errors as Errors. Only the
// Win32 implementations of the platform seam include this.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Win32 error code, without the full stop and line break
// at its end ("Windows-Fehler <code>" when the system has none).
std::string message(unsigned long code);

// The error of a failed Win32 call (GetLastError's code) as "op path: text",
// keeping the code.
Error error(std::string_view op, std::string_view path, unsigned long code);
// The same for the code of the calling thread's last failed call.
Error lastError(std::string_view op, std::string_view path);

}  // namespace base::win32
