#!/usr/bin/env bash
# Fails when a C++ file of ours differs from what clang-format makes of it, or when a source of
# src/ includes by a path with ".." in it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c')
[ ${#files[@]} -eq 0 ] && exit 0
clang-format --dry-run --Werror "${files[@]}"

# The build lets each folder of src/ include only its own folder and those below it, through the
# include folders of its library. A ".." anywhere in a quoted include path goes around that, after
# a folder name too ("tunnel/../protocol/x.hpp" reaches protocol through tunnel's own include
# folder). Files not yet added to git are searched as well, as the format check takes them.
if climbing=$(git grep --untracked -n -E \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*[/\\])?\.\.([/\\][^"]*)?"' -- 'src/'); then
  echo "an include in src/ steps out of a folder by \"..\":" >&2
  echo "$climbing" >&2
  exit 1
fi
