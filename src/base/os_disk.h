// Room on the disk, as the running system reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// The nearest path at or above dir (cleaned by the system's rules) that exists;
// "." for a relative name without folders.
std::string nearestExisting(std::string_view dir);

// Bytes available to this user on the volume of the nearest existing folder at or
// above dir (disk quotas honoured where the system has them); 0 when that cannot
// be found out.
uint64_t freeBytes(std::string_view dir);

// Whether the error is the system's "disk quota exceeded".
bool isQuotaExceeded(const std::error_code& ec);

}  // namespace base
