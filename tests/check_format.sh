#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format, with the pinned clang-format that set-up
# installs (scripts/fetch-clang-format.sh), so that the check is the same on every Debian release.
set -euo pipefail
cd "$1"
if ! formatter="$(scripts/fetch-clang-format.sh --installed)"; then
  echo "0 passed, 1 failed"
  exit 1
fi
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' \
  'bench/*.cpp' 'bench/*.h' 2>/dev/null || find src tests tools bench -name '*.cpp' -o -name '*.h')
unformatted=()
for file in "${files[@]}"; do
  if ! "$formatter" --dry-run -Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done
if ((${#unformatted[@]})); then
  printf 'not formatted: %s\n' "${unformatted[@]}"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
