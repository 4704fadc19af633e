// Bytes as lower-case hexadecimal text, as digests are written in release files.
#pragma once

#include <cstddef>
#include <string>

namespace base {

std::string hexLower(const unsigned char* p, size_t n);

}  // namespace base
