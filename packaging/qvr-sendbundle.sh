#!/bin/sh
# Collects a support bundle: the active profile's logs and state, and the
# host's addresses, routes and links, as a gzip-compressed tar archive that
# only root can read. Keys, the device id, the server identity and the
# certificate request are never part of it.
#
#   qvr-sendbundle.sh [PATH]
#
# With PATH the archive is written there (the daemon hands over a file it
# made). Without, a new file with an unguessable name is made in /var/tmp and
# its path printed.
set -eu
umask 077
# Run as root by the daemon and by peeradm: the system's programs, whatever
# search path the caller had (or none).
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

profile_dir() {
    if [ -n "${QVR_STATE_DIR:-}" ]; then
        printf '%s\n' "$QVR_STATE_DIR"
        return
    fi
    root=/etc/qvr/profiles
    name=$(tail -n 1 "$root/.current" 2>/dev/null || true)
    case "$name" in
        "" | . | .. | */*) name=default ;;
    esac
    [ -f "$root/$name/hip.conf" ] || name=default
    printf '%s\n' "$root/$name"
}

if [ $# -ge 1 ]; then
    out=$1
    announce=false
else
    stamp=$(date -u +%Y%m%dT%H%M%SZ)
    out=$(mktemp --suffix=.tar.gz "/var/tmp/qvr-support-$stamp-XXXXXX")
    announce=true
fi

dir=$(profile_dir)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# Ended early (the daemon's deadline, its stop, a Ctrl-C): exit through the
# trap above, so that the copies of the logs go too.
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

for name in hipvars.txt hip.conf nodrik.conf mapconfig.static map.state sadb.state peers; do
    if [ -f "$dir/$name" ] && [ ! -L "$dir/$name" ]; then
        cp "$dir/$name" "$stage/"
    fi
done
# The log and the backups its rotation leaves beside it (hip_old_<time>.log).
for log in "$dir"/hip.log* "$dir"/hip_old_*.log; do
    if [ -f "$log" ] && [ ! -L "$log" ]; then
        cp "$log" "$stage/"
    fi
done
ip addr > "$stage/ip-addr.txt" 2>&1 || true
ip route > "$stage/ip-route.txt" 2>&1 || true
ip link > "$stage/ip-link.txt" 2>&1 || true
uname -a > "$stage/uname.txt" 2>&1 || true

(cd "$stage" && tar -czf - -- *) > "$out"
chmod 0600 "$out"
if [ "$announce" = true ]; then
    printf 'support bundle: %s\n' "$out"
fi
