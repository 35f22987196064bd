// Command lines for programs that split them by the usual Windows rules (those of
// CommandLineToArgvW and of the C runtime's start-up code).
#pragma once

#include <string>
#include <string_view>

namespace kolva {

// Appends `argument` between double quotes, so that such a program reads it back unchanged: a
// double quote inside gets a backslash, and every run of backslashes that stands before a double
// quote (the closing one included) is doubled. Whether an argument needs the quotes at all is the
// caller's rule.
void append_quoted_argument(std::string& line, std::string_view argument);
void append_quoted_argument(std::wstring& line, std::wstring_view argument);

}  // namespace kolva
