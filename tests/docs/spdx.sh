#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# spdx.sh SOURCE_DIR - the licence is where it belongs: LICENSE holds the MIT
# text, and every source file (C, C++, CMake, shell, Python, linker script)
# names it in an SPDX line within its first three lines.  Build trees and
# fuzzing corpora are left out.
set -euo pipefail
src="${1:?usage: spdx.sh SOURCE_DIR}"
failures=0
if head -n1 "$src/LICENSE" 2>/dev/null | grep -qx 'MIT License' &&
    grep -q 'Permission is hereby granted, free of charge' "$src/LICENSE"; then
    echo "ok: LICENSE holds the MIT licence"
else
    echo "FAIL: LICENSE is missing or is not the MIT licence"
    failures=$((failures + 1))
fi
checked=0
while IFS= read -r -d '' f; do
    checked=$((checked + 1))
    if ! head -n3 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "FAIL: ${f#"$src"/} has no SPDX-License-Identifier: MIT line"
        failures=$((failures + 1))
    fi
done < <(find "$src" \( -name 'build*' -o -name .git -o -name corpus -o -name .cache \) -prune -o \
    -type f \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cmake' -o -name '*.in' \
    -o -name CMakeLists.txt -o -name '*.sh' -o -name '*.py' -o -name '*.map' -o -path "$src/.ci/*" \) \
    -print0)
echo "$checked source files looked at"
[ $failures -eq 0 ] || { echo "$failures file(s) failed"; exit 1; }
