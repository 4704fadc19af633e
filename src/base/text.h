// Small text helpers: quoting, byte counts for people, UTF-8 aware cutting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The text in double quotes with escapes: \" \\ \a \b \f \n \r \t \v, other control
// characters and invalid UTF-8 bytes as \xNN, non-printable code points as \uNNNN
// or \UNNNNNNNN; printable UTF-8 stays as it is.
std::string quote(std::string_view s);

// "1,5 GB", "12 MB", "512 KB".
std::string humanBytes(int64_t n);

// The longest prefix of at most maxBytes bytes that does not end inside a UTF-8
// character.
std::string_view cutUTF8(std::string_view s, size_t maxBytes);
// The first n code points (invalid bytes count as one each).
std::string_view firstRunes(std::string_view s, size_t n);

// True when every byte is an ASCII letter, a digit, "-" or "_": text that may
// stand in a URL or a file name as it is.
bool urlSafe(std::string_view s);

// White space removed at both ends (ASCII white space and U+0085, U+00A0).
std::string_view trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);

// Decodes one UTF-8 character at s[i]; returns its code point and sets len, or
// returns -1 with len 1 for an invalid byte.
int32_t decodeRune(std::string_view s, size_t i, size_t& len);

}  // namespace base
