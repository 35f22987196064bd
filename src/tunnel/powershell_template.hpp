// The tunnel's PowerShell scripts are fixed templates whose only placeholders are {0} to {9};
// every other brace in them belongs to PowerShell and is written as it is.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kolva {

// The template with each {N} replaced by the N-th value, in one pass, so that a substituted text
// is never read as a template. A placeholder without a value stays as it is.
std::string fill_powershell_template(std::string_view script_template,
                                     std::initializer_list<std::string_view> values);

}  // namespace kolva
