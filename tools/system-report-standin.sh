#!/bin/sh
# Stands in for /usr/bin/system_report.sh in tests (Debian has none): appends
# its arguments, one a line, to $QVR_STANDIN_LOG, writes the report file it
# was given (when it can) and exits with $QVR_STANDIN_EXIT (default 0).
for arg in "$@"; do
    printf '%s\n' "$arg" >> "$QVR_STANDIN_LOG"
done
{ printf 'report\n' > "$1"; } 2>/dev/null
exit "${QVR_STANDIN_EXIT:-0}"
