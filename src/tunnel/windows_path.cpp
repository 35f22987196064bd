/*
 * Reads Windows path text and finds its root prefix and its components without asking the file
 * system. prefix_length recognises the drive, share, verbatim and device forms. root_length adds
 * the one separator that may follow the prefix. parent trims back from the end of the text but
 * never cuts into that root. The public functions run these templates on narrow or UTF-16 text,
 * and is_full_windows_path checks that the prefix has a root.
 */
#include "tunnel/windows_path.hpp"

namespace kolva {
namespace {

template <typename Char>
bool is_separator(Char c) {
  return is_windows_path_separator(static_cast<char32_t>(c));
}

template <typename Char>
bool is_ascii_letter(Char c) {
  // Compares code units only, so a non-ASCII drive letter gives no drive prefix.
  return (c >= Char('A') && c <= Char('Z')) || (c >= Char('a') && c <= Char('z'));
}

// The end of the path component that starts at `from`.
template <typename Char>
std::size_t component_end(std::basic_string_view<Char> path, std::size_t from) {
  while (from < path.size() && !is_separator(path[from]))
    ++from;
  return from;
}

// The end of "server\share" when the server's name starts at `from`.
template <typename Char>
std::size_t share_end(std::basic_string_view<Char> path, std::size_t from) {
  const std::size_t server = component_end(path, from);
  // When the server name runs to the end, as in "\\srv", the end is the server's own end. In
  // "\\srv\sh\x" the server ends at 5 and the share ends at 8.
  return server < path.size() ? component_end(path, server + 1) : server;
}

template <typename Char>
bool is_unc_marker(std::basic_string_view<Char> text) {
  // The caller passes exactly three characters, which the size check before it guarantees; mixed
  // case such as "Unc" is not a marker.
  return (text[0] == Char('U') && text[1] == Char('N') && text[2] == Char('C')) ||
         (text[0] == Char('u') && text[1] == Char('n') && text[2] == Char('c'));
}

template <typename Char>
std::size_t prefix_length(std::basic_string_view<Char> path) {
  // A drive comes first, so "C:" alone is a whole prefix of 2.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == Char(':')) return 2;
  if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return 0;
  if (path.size() >= 4 && (path[2] == Char('?') || path[2] == Char('.')) && is_separator(path[3])) {
    const bool verbatim = path[2] == Char('?');
    // "\\?\C:\x" gives 6, the same drive prefix behind the verbatim marker.
    if (verbatim && path.size() >= 6 && is_ascii_letter(path[4]) && path[5] == Char(':')) return 6;
    if (verbatim && path.size() >= 8 && is_unc_marker(path.substr(4, 3)) && is_separator(path[7]))
      return share_end(path, 8);
    // A device or other verbatim form ends with its first component: "\\.\pipe\x" gives 8.
    return component_end(path, 4);
  }
  return share_end(path, 2);
}

// The prefix and the separator after it, when there is one.
template <typename Char>
std::size_t root_length(std::basic_string_view<Char> path) {
  const std::size_t prefix = prefix_length(path);
  // "C:\dir" gives 3 and "C:dir" gives 2.
  return prefix < path.size() && is_separator(path[prefix]) ? prefix + 1 : prefix;
}

template <typename Char>
std::optional<std::basic_string<Char>> parent(std::basic_string_view<Char> path) {
  const std::size_t root = root_length(path);
  std::size_t end = path.size();
  // Trailing separators are dropped first, so "C:\dir\" has "dir" as its last component.
  while (end > root && is_separator(path[end - 1]))
    --end;
  // An empty path or a bare root has no parent; "file" does get one, the empty text.
  if (end == root) return std::nullopt;
  std::size_t parent_end = end;
  // "C:\dir\file" has root 3 and end 11. This loop stops at 7, and the next one stops at 6, which
  // gives "C:\dir".
  while (parent_end > root && !is_separator(path[parent_end - 1]))
    --parent_end;
  while (parent_end > root && is_separator(path[parent_end - 1]))
    --parent_end;
  return std::basic_string<Char>(path.substr(0, parent_end));
}

}  // namespace

std::optional<std::string> windows_path_parent(std::string_view path) {
  return parent(path);
}

std::optional<std::u16string> windows_path_parent(std::u16string_view path) {
  return parent(path);
}

bool is_full_windows_path(std::u16string_view path) {
  const std::size_t prefix = prefix_length(path);
  // With no prefix at all, as in "\file" or "file", the path depends on the current drive.
  if (prefix == 0) return false;
  // A drive without its root leans on that drive's current folder.
  return is_separator(path[0]) || (prefix < path.size() && is_separator(path[prefix]));
}

}  // namespace kolva
