#!/bin/sh
# Writes a system report, plain text in sections, to PATH.
#
#   qvr-sendreport.sh PATH
set -eu
umask 077
# Run as root by the daemon and by peeradm: the system's programs, whatever
# search path the caller had (or none).
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
if [ $# -lt 1 ]; then
    echo "usage: qvr-sendreport.sh PATH" >&2
    exit 2
fi
out=$1
dir=${QVR_STATE_DIR:-}
if [ -z "$dir" ]; then
    name=$(tail -n 1 /etc/qvr/profiles/.current 2>/dev/null || true)
    case "$name" in
        "" | . | .. | */*) name=default ;;
    esac
    dir=/etc/qvr/profiles/$name
fi

section() {
    printf '== %s ==\n' "$1"
    shift
    "$@" 2>&1 || true
    printf '\n'
}

{
    section uname uname -a
    section uptime uptime
    section "ip addr" ip addr
    section "ip route" ip route
    section hipvars cat "$dir/hipvars.txt"
    section df df -h
} > "$out"
