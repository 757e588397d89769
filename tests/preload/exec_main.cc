// SPDX-License-Identifier: MIT
// qxhealthctl's exec command on its own, for the tests: argv[0] stands for
// the command word, as qxhealthctl's dispatch hands it over.
#include "exec.h"

int main(int argc, char **argv) { return QxhealthctlExec(argc, argv); }
