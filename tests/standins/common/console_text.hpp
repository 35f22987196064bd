// Command-line helpers of the stand-in programs: letter case and the arguments as call records
// keep them.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "standin_dir.hpp"

namespace kolva::standin {

inline std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return s;
}

// The arguments as a JSON array of UTF-8 texts.
inline nlohmann::json utf8_arguments(const std::vector<std::wstring>& args) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& a : args)
    array.push_back(wide_to_utf8(a));
  return array;
}

}  // namespace kolva::standin
