#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# check.sh LIBRARY BUILT: the library carries the four static probes, each
# under the provider qxtvointrfc with the number of arguments it documents.
set -uo pipefail
library=$1 built=$2
if [ "$built" != ON ]; then
    echo "skipped: built without <sys/sdt.h> (install systemtap-sdt-dev; the next configure builds them)"
    exit 77
fi
command -v readelf >/dev/null || { echo "skipped: no readelf (binutils)"; exit 77; }
notes="$(readelf -n "$library")" || { echo "FAIL: readelf -n $library"; exit 1; }
failures=0
# name and argument count
for probe in request:5 reply:4 exchange_start:4 exchange_end:4; do
    name=${probe%%:*} want=${probe##*:}
    # readelf prints "Provider: P", "Name: N", ..., "Arguments: A1 A2 ...".
    args="$(awk -v n="$name" '/Provider:/ { p = $2 } /Name:/ { name = $2 }
        /Arguments:/ { if (p == "qxtvointrfc" && name == n) { sub(/.*Arguments: */, ""); print; exit } }' <<<"$notes")"
    if [ -z "$args" ]; then
        echo "FAIL: no probe qxtvointrfc:$name in $library"
        failures=$((failures + 1))
        continue
    fi
    count=$(wc -w <<<"$args")
    if [ "$count" -eq "$want" ]; then
        echo "ok: qxtvointrfc:$name ($args)"
    else
        echo "FAIL: qxtvointrfc:$name has $count arguments, not $want ($args)"
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ] || exit 1
echo "ok: all four probes are in $library"
