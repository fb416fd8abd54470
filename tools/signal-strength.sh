#!/bin/sh
# Stands in for the cellular modem's /usr/bin/signal-strength.sh in tests:
# prints {"cell_sig":"<value>"} with the value from $QVR_STANDIN_DIR/cell_sig,
# and exits 1 without that file. Its arguments are appended, one a line, to
# $QVR_STANDIN_DIR/args.
dir=${QVR_STANDIN_DIR:-/nonexistent}
for arg in "$@"; do
    printf '%s\n' "$arg" >> "$dir/args" 2>/dev/null
done
[ -f "$dir/cell_sig" ] || exit 1
printf '{"cell_sig":"%s"}\n' "$(cat "$dir/cell_sig")"
