// printf-style formatting with the conventions of the engine's log formats
// (the Windows ones, which glibc does not follow):
//   in a UTF-16 format  %s, %ls, %ws take a UTF-16 string (const char16_t*),
//                       %S, %hs take an 8-bit (UTF-8) string (const char*);
//   in an 8-bit format  %s, %hs take an 8-bit string,
//                       %S, %ls, %ws take a UTF-16 string.
// Integer lengths follow this platform's C ABI (l is 64-bit); I64 and I32 are
// understood too. %n is refused. A format error makes the call fail.
//
// Allocates: not for audio threads.
#pragma once

#include <cstdarg>
#include <string>

bool FormatWideV(std::u16string& out, const char16_t* format, va_list args);
bool FormatNarrowV(std::string& out, const char* format, va_list args);
bool FormatWide(std::u16string& out, const char16_t* format, ...);
bool FormatNarrow(std::string& out, const char* format, ...);
