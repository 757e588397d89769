#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The Python blocks of docs/PYTHON.md, as a reader copies them, against a
# staged install of this build (blocks.sh): each parses; as root the driver
# block makes its node and serves, and every other block runs against it as
# nobody and must exit 0 (python_blocks).  The node paths move into a folder
# of the run's own.
#
#   python.sh --build-dir=DIR [--source-dir=DIR] [--config=CFG] [--link-flags=..]
#
# Exit 0: all passed; 77: skipped (python3 is missing); else failed.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/blocks.sh"
DOC="$source_dir/docs/PYTHON.md"
command -v python3 >/dev/null || skip "python3 is not installed"
blocks_stage
if really_root && command -v setpriv >/dev/null && command -v mkfifo >/dev/null; then
    blocks_node_dir
    python_blocks 1
else
    echo "note: not root: the blocks are parsed, not run (the driver makes a device node)"
    python_blocks 0
fi
finish
