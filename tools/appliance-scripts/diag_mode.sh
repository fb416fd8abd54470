#!/bin/sh
# Stands in for the appliance's diag_mode.sh: records the call like
# recorder.sh, writes "<pid> <session id>" to $QVR_STANDIN_DIR/diag_mode.pid
# and keeps running until $QVR_STANDIN_DIR/diag_mode.release exists (a
# minute at most), so a test sees it outlive the process that started it.
dir=${QVR_STANDIN_DIR:-}
[ -n "$dir" ] || exit 0
exec </dev/null >/dev/null 2>&1
echo "diag_mode.sh${*:+ $*}" >> "$dir/calls"
echo "$$ $(cut -d' ' -f6 /proc/$$/stat)" > "$dir/diag_mode.pid.new"
mv "$dir/diag_mode.pid.new" "$dir/diag_mode.pid"
i=0
while [ ! -e "$dir/diag_mode.release" ] && [ "$i" -lt 600 ]; do
    sleep 0.1
    i=$((i + 1))
done
