#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Puts the preload shim's figures (the output of bench/preload.sh) into
docs/BENCHMARKS.md, between its preload markers.

    preload_report.py PRELOAD_OUTPUT BENCHMARKS_MD
"""
import re
import sys

BEGIN, END = "<!-- preload:begin -->", "<!-- preload:end -->"


def parse(out_path):
    """The sections of bench/preload.sh's output: a title (the CPUs), how
    the figures were taken and, per line, the figures by name."""
    sections, current = [], None
    with open(out_path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("## "):
                current = {"title": line[3:], "rows": {}, "how": ""}
                sections.append(current)
            elif line.startswith("# ") and current is not None:
                current["how"] = line[2:]
            elif current is not None and line:
                words = line.split()
                current["rows"][words[0]] = dict(zip(words[1::2], words[2::2]))
    return sections


def main(out_path, doc_path):
    sections = parse(out_path)
    if not sections:
        sys.exit("preload_report.py: no figures in " + out_path)
    lines = [BEGIN, "",
             "| CPUs | 64 B `_IOWR`: `qxIoctlRequest` | through the shim | ratio | unrouted `ioctl` | "
             "unrouted `open`+`close` | failed `open` | failed `close` |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for s in sections:
        r = s["rows"]
        rt = r.get("ioctl_64B_IOWR", {})
        extra = lambda k: ("+%s ns" % r[k]["extra"]) if k in r else "-"
        lines.append("| %s | %s ns | %s ns | %s × | %s | %s | %s | %s |" % (
            s["title"], rt.get("qxIoctlRequest", "-"), rt.get("shim", "-"), rt.get("ratio", "-"),
            extra("ioctl_unrouted"), extra("open_close_unrouted"), extra("open_enotdir"), extra("close_ebadf")))
    lines += ["", "(%s; the unrouted columns are what the shim adds to the C library's call.)" % sections[0]["how"],
              "", END]
    with open(doc_path) as f:
        doc = f.read()
    block = "\n".join(lines)
    if BEGIN in doc:
        doc = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: block, doc, flags=re.S)
    else:
        doc = doc.rstrip("\n") + "\n\n## The preload shim\n\nWhat an unmodified program pays for going through " \
              "`libqxtvointrfc64-preload.so` (`bench/preload.sh`):\n\n" + block + "\n"
    with open(doc_path, "w") as f:
        f.write(doc)


if __name__ == "__main__":
    main(*sys.argv[1:3])
