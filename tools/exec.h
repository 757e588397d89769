// SPDX-License-Identifier: MIT
// qxhealthctl exec: runs a program with the preload shim, so that its open,
// ioctl and close of "zelhealth" nodes reach their drivers.
#pragma once

// argv[0] is the command word ("exec"); then an optional "--", the program
// and its arguments ("--help" or "-h" alone prints the usage).  Replaces the
// process with the program when it can be started; otherwise returns the
// exit status: 0 after the usage, 2 usage error, 1 no shim found, 126 the
// program cannot be run, 127 it was not found.
int QxhealthctlExec(int argc, char **argv);

// The shim that exec preloads: beside this build's tools (the build tree),
// or where it is installed beside the library; "" when there is none.
// `self` is the running program's path (/proc/self/exe when null).
const char *QxhealthctlPreloadShim(const char *self = nullptr);
