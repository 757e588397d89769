#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# netns.sh COMMAND [ARG...]
#     Runs COMMAND in a network namespace of its own, so that the abstract
#     socket names it binds (which are per network namespace) meet no other
#     process on the machine: two runs of the suite at once, or two tests
#     that pick the same free id, cannot disturb each other.
# netns.sh --describe
#     Prints how commands would be run, and exits 0.
#
# As root: unshare -n.  As another user: a user namespace that maps the
# user to itself (unshare -cn), so that the command keeps its own uid and a
# test that needs root still skips; where unshare lacks -c, unshare -rn
# (tests then see uid 0 without root's powers, which the support library
# tells apart).  When none of these is allowed (no unshare, or user
# namespaces switched off), the command runs in the machine's namespace,
# after a line on standard error that says why it is not isolated.
set -u

ways=()
if [ "$(id -u)" -eq 0 ]; then ways+=("-n"); fi
ways+=("-cn" "-rn")

reason="unshare is not installed (util-linux)"
chosen=""
if command -v unshare >/dev/null 2>&1; then
    for way in "${ways[@]}"; do
        if err=$(unshare "$way" true 2>&1); then
            chosen=$way
            break
        fi
        reason="unshare $way: ${err:-failed}"
    done
fi

if [ "${1:-}" = "--describe" ]; then
    if [ -n "$chosen" ]; then
        echo "each test runs in a private network namespace (unshare $chosen)"
    else
        echo "tests are NOT isolated: they share the machine's abstract socket names ($reason)"
    fi
    exit 0
fi
[ $# -gt 0 ] || { echo "usage: netns.sh COMMAND [ARG...] | --describe" >&2; exit 2; }

if [ -n "$chosen" ]; then
    exec unshare "$chosen" -- "$@"
fi
echo "netns.sh: not isolated, running in the machine's network namespace: $reason" >&2
exec "$@"
