// SPDX-License-Identifier: MIT
//
// Static probes for tracing a driver and its clients without changing
// them: a request's arrival and its reply on the server, an exchange's
// start and end on the client.  With <sys/sdt.h> (Debian's
// systemtap-sdt-dev) each probe is one no-op instruction and a note in the
// library that tracers (bpftrace, perf, SystemTap) find by name under the
// provider "qxtvointrfc"; without it they compile to nothing.  docs/TRACING.md
// has the commands that watch them.
#pragma once

#if defined(QX_HAVE_SDT)
#include <sys/sdt.h>
#define QX_PROBE4(name, a, b, c, d) DTRACE_PROBE4(qxtvointrfc, name, a, b, c, d)
#define QX_PROBE5(name, a, b, c, d, e) DTRACE_PROBE5(qxtvointrfc, name, a, b, c, d, e)
#else
#define QX_PROBE4(name, a, b, c, d) ((void)0)
#define QX_PROBE5(name, a, b, c, d, e) ((void)0)
#endif
