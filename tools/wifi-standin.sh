#!/bin/sh
# Stands in for /usr/bin/wifi.sh in tests (Debian has none): appends its
# arguments, one a line, to $QVR_STANDIN_LOG; what it read on standard input
# to $QVR_STANDIN_LOG.stdin; its own command line and environment, as /proc
# shows them to other processes, to $QVR_STANDIN_LOG.proc; then exits with
# $QVR_STANDIN_EXIT (default 0).
for arg in "$@"; do
    printf '%s\n' "$arg" >> "$QVR_STANDIN_LOG"
done
IFS= read -r key
printf '%s\n' "$key" >> "$QVR_STANDIN_LOG.stdin"
tr '\0' '\n' < /proc/$$/cmdline >> "$QVR_STANDIN_LOG.proc"
tr '\0' '\n' < /proc/$$/environ >> "$QVR_STANDIN_LOG.proc"
exit "${QVR_STANDIN_EXIT:-0}"
