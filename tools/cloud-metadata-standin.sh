#!/bin/sh
# Stands in for /etc/init.d/rc.cloud-metadata in tests: appends its arguments,
# one a line, to $QVR_STANDIN_LOG and exits with $QVR_STANDIN_EXIT (default 0).
for arg in "$@"; do
    printf '%s\n' "$arg" >> "$QVR_STANDIN_LOG"
done
exit "${QVR_STANDIN_EXIT:-0}"
