#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format.
set -euo pipefail
cd "$1"
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' \
  'bench/*.cpp' 'bench/*.h' 2>/dev/null || find src tests tools bench -name '*.cpp' -o -name '*.h')
unformatted=()
for file in "${files[@]}"; do
  if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done
if ((${#unformatted[@]})); then
  printf 'not formatted: %s\n' "${unformatted[@]}"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
