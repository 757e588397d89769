// SPDX-License-Identifier: MIT
// qxhealthctl record and replay: a program's device calls written to a
// file, and the file served back as a driver or asked of a live one; and
// monitor, the servers' traffic live.
#pragma once

// argv[0] is the command word.  Each returns the exit status, or (record,
// once the program starts) does not return.
//   record -o FILE [--] PROGRAM [ARGS...]
//   replay FILE --node PATH [--id N] [--mode OCTAL]
//   replay FILE --against PATH [--id N]
int QxhealthctlRecord(int argc, char **argv);
int QxhealthctlReplay(int argc, char **argv);
//   monitor [ID...] [--json]
int QxhealthctlMonitor(int argc, char **argv);
