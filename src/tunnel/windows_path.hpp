// Windows paths taken apart as their text reads, without asking the file system (which may not
// hold them, or may be another machine's). The xray asset folder and the folder of the service's
// own executable are both found this way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kolva {

inline bool is_windows_path_separator(char32_t c) {
  return c == U'\\' || c == U'/';
}

// The folder that holds the path's last component: the path without that component and the
// separators before it, but never shorter than its prefix and root, which stay whole. The prefix
// is a drive ("C:"), a share ("\\server\share"), or a verbatim or device form ("\\?\C:",
// "\\?\UNC\server\share", "\\.\name"). Nothing when no component follows the prefix and root.
// "C:\dir\file" gives "C:\dir", "C:\file" gives "C:\", "C:file" gives "C:" and "file" gives "".
std::optional<std::string> windows_path_parent(std::string_view path);
std::optional<std::u16string> windows_path_parent(std::u16string_view path);

// Whether the path reads the same whatever the current drive and folder are: a drive with its
// root ("C:\") or any form that starts with two separators. "C:file", "\file" and "file" do not.
bool is_full_windows_path(std::u16string_view path);

}  // namespace kolva
