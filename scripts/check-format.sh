#!/usr/bin/env bash
# Fails when a C++ file of ours differs from what clang-format makes of it, or when a source of
# src/ includes by a relative path out of its folder.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c')
[ ${#files[@]} -eq 0 ] && exit 0
clang-format --dry-run --Werror "${files[@]}"

# The build lets each folder of src/ include only its own folder and those below it, through the
# include folders of its library; a relative include that climbs out of its folder would go
# around that.
if climbing=$(git grep -n -E '#include[[:space:]]*"\.\./' -- 'src/'); then
  echo "an include in src/ leaves its folder by a relative path:" >&2
  echo "$climbing" >&2
  exit 1
fi
