#!/bin/sh
# Stands in for an installation script of the appliance in tests (Debian has
# none); each script of this folder is a link to it under the script's name.
# It appends "<name> <args>" to $QVR_STANDIN_DIR/calls and exits with the
# number in $QVR_STANDIN_DIR/rc.<script>, 0 without that file. A copy under
# $QVR_APPLIANCE_ROOT (e.g. <root>/etc/init.d/firewall) is named by its path
# below that root.
root=${QVR_APPLIANCE_ROOT:-}
case "$0" in
    "$root"/*) [ -n "$root" ] && name=${0#"$root"} || name=$(basename "$0") ;;
    *) name=$(basename "$0") ;;
esac
dir=${QVR_STANDIN_DIR:-}
[ -n "$dir" ] || exit 0
echo "$name${*:+ $*}" >> "$dir/calls"
rc=0
[ -f "$dir/rc.$(basename "$0")" ] && rc=$(cat "$dir/rc.$(basename "$0")")
exit "$rc"
