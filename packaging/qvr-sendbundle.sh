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
LC_ALL=C
export LC_ALL

# At most this many bytes of log go into a bundle (200 MiB): the live log and
# then its backups, newest first, as long as they fit; what does not fit is
# named in left-out.txt inside the bundle. At the default log limits (files of
# 50 MB, 30 backups, 1.5 GB in all) that is the live log and the three newest
# backups: an archive of tens of MB, where all of them made 375 MB, more than
# a RAM-backed temporary folder holds beside everything else and more than a
# slow uplink sends in good time.
max_log_bytes=209715200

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

# A regular file that is no symbolic link (one could point anywhere).
plain_file() {
    [ -f "$1" ] && [ ! -L "$1" ]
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
# A bundle of our own that could not be completed is not left half written;
# a file the caller handed over is the caller's.
cleanup() {
    status=$?
    rm -rf "$stage"
    if [ "$status" -ne 0 ] && [ "$announce" = true ]; then
        rm -f "$out"
    fi
}
trap cleanup EXIT
# Ended early (the daemon's deadline, its stop, a Ctrl-C): exit through the
# trap above, so that the copies go too.
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# Only the small files and the live log are copied: the backups are large
# and are read where they are.
staged=""
for name in hipvars.txt hip.conf nodrik.conf mapconfig.static map.state sadb.state peers; do
    if plain_file "$dir/$name"; then
        cp "$dir/$name" "$stage/"
        staged="$staged $name"
    fi
done
ip addr > "$stage/ip-addr.txt" 2>&1 || true
ip route > "$stage/ip-route.txt" 2>&1 || true
ip link > "$stage/ip-link.txt" 2>&1 || true
uname -a > "$stage/uname.txt" 2>&1 || true
staged="$staged ip-addr.txt ip-route.txt ip-link.txt uname.txt"

left_out() {
    printf '%s\n' "$1" >> "$stage/left-out.txt"
}

# The live log, copied: it is written, and rotated away, while the bundle is
# made. One that has outgrown the limit (rotation off) is cut to its end.
budget=$max_log_bytes
if plain_file "$dir/hip.log"; then
    size=$(stat -c %s -- "$dir/hip.log" 2>/dev/null || echo 0)
    copied=true
    if [ "$size" -gt "$budget" ]; then
        tail -c "$budget" -- "$dir/hip.log" > "$stage/hip.log" || copied=false
    else
        cp -- "$dir/hip.log" "$stage/hip.log" || copied=false
    fi
    if [ "$copied" = true ]; then
        [ "$size" -le "$budget" ] ||
            left_out "hip.log: all but its last $budget of $size bytes (log limit of the bundle: $max_log_bytes bytes)"
        budget=$((budget - $(stat -c %s -- "$stage/hip.log")))
        staged="$staged hip.log"
    else
        # Rotated away at that moment, or no room: the rest is still worth sending.
        rm -f "$stage/hip.log"
        left_out "hip.log: could not be copied"
    fi
fi

# The backups its rotation leaves beside it (hip_old_<time>.log, and hip.log.*
# of other rotations), newest first, for as long as they fit the limit.
# Their names hold no white space: the daemon's have none, others are left out.
listing=$(cd "$dir" 2>/dev/null && ls -1t -- hip_old_*.log hip.log.* 2>/dev/null) || true
backups=""
full=false
set -f
for log in $listing; do
    case "$log" in
        *[!A-Za-z0-9._-]*) continue ;;
    esac
    plain_file "$dir/$log" || continue
    # Gone since the listing: a rotation removed it.
    size=$(stat -c %s -- "$dir/$log" 2>/dev/null) || continue
    if [ "$full" = false ] && [ "$size" -le "$budget" ]; then
        backups="$backups $log"
        budget=$((budget - size))
    else
        full=true
        left_out "$log: $size bytes, older than what fitted the bundle's log limit of $max_log_bytes bytes"
    fi
done
if [ -f "$stage/left-out.txt" ]; then
    staged="$staged left-out.txt"
fi

# A backup that rotation removes while tar runs is skipped, and one that
# changes is taken as it was read (tar's status 1): neither fails the bundle.
# The names are ours (no leading "-", no white space, no pattern, globbing
# off): the word splitting below is meant.
# shellcheck disable=SC2086
set -- -C "$stage" $staged
if [ -n "$backups" ]; then
    # shellcheck disable=SC2086
    set -- "$@" -C "$dir" $backups
fi
set +f
status=0
tar -czf "$out" --ignore-failed-read --warning=no-failed-read --warning=no-file-changed \
    --warning=no-file-removed --warning=no-file-shrank "$@" || status=$?
if [ "$status" -gt 1 ]; then
    exit "$status"
fi
chmod 0600 "$out"
if [ "$announce" = true ]; then
    printf 'support bundle: %s\n' "$out"
fi
