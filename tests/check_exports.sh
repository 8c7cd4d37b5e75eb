#!/usr/bin/env bash
# Checks that the plug-in exports the host's module entry points and nothing else.
set -euo pipefail
library="$1"
expected="obs_module_description
obs_module_free_locale
obs_module_get_string
obs_module_load
obs_module_set_locale
obs_module_set_pointer
obs_module_unload
obs_module_ver"
# Defined dynamic symbols without version suffixes, less the linker's own section markers.
actual="$(nm -D --defined-only "$library" | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}' | sed 's/@.*//' | grep -v -x -e __bss_start -e _edata -e _end | sort -u)"
if [[ "$actual" != "$expected" ]]; then
  echo "exported symbols differ from the module entry points:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "1 passed, 0 failed"
