#!/bin/sh
# Stands in for the appliance's syslog-ng_cfg.sh in tests (Debian has none).
#   syslog-ng_cfg.sh <server> <port> <tls|udp> <source>
# Writes the remote destination of the system logger to
# $QVR_APPLIANCE_ROOT/etc/syslog-ng/conf.d/remote.conf: with an empty server,
# a comment line only. Each argument is also appended, one a line, to
# $QVR_STANDIN_DIR/syslog_args when that folder is set.
root=${QVR_APPLIANCE_ROOT:-}
if [ "$#" -ne 4 ]; then
    echo "usage: syslog-ng_cfg.sh <server> <port> <tls|udp> <source>" >&2
    exit 2
fi
if [ -n "${QVR_STANDIN_DIR:-}" ]; then
    for arg in "$@"; do
        printf '%s\n' "$arg" >> "$QVR_STANDIN_DIR/syslog_args"
    done
fi
dir=$root/etc/syslog-ng/conf.d
mkdir -p "$dir"
if [ -z "$1" ]; then
    echo "# remote logging off" > "$dir/remote.conf"
    exit 0
fi
port=""
[ -n "$2" ] && port=" port($2)"
localip=""
[ -n "$4" ] && localip=" localip(\"$4\")"
printf 'destination d_remote { network("%s"%s transport("%s")%s); };\n' "$1" "$port" "$3" "$localip" > "$dir/remote.conf"
