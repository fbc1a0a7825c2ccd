// UTF-8 <-> UTF-16 for the Windows halves of the OS layer and the platform file pairs:
// every Win32 call is a wide one, and text inside the program stays UTF-8.
#pragma once
#include <string>
#include <string_view>

namespace mw {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's text for a Win32 error code: "[WinError n] text", no trailing line end.
std::string error_text(unsigned long code);

}  // namespace mw
