#!/bin/bash
# The soak run: two daemons (the overlay demo with --hold) with short SA
# lifetimes, so they rekey every 20 s, carry iperf3 traffic both ways and a
# ping every 0.2 s for N minutes. Prints one table: the longest gap between
# ping replies, the rekeys each side completed, decryption errors,
# unacknowledged UPDATEs and warnings, and each daemon's RSS, open fds and
# threads at the start and at the end.
#
#   bench/soak.sh [BUILD_DIR]             default BUILD_DIR: build
#   SOAK_MINUTES=10 SOAK_RATE=200M SOAK_LIFETIME=20 bench/soak.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/overlay-bench.sh

if [ "${1:-}" != "--inside" ]; then
    run_in_sandbox bench/soak.sh "$(realpath "${1:-build}")" hip overlay-demo
fi

build=$2
minutes=${SOAK_MINUTES:-10}
rate=${SOAK_RATE:-200M}
lifetime=${SOAK_LIFETIME:-20}
seconds=$((minutes * 60))
export QVR_BUILD_DIR=$build
export PATH=$PATH:/usr/sbin:/sbin
work=$(mktemp -d /dev/shm/soak.XXXXXX)

coproc DEMO { "$build/tests/integration/overlay-demo" --hold --hip-conf "sa_lifetime=$lifetime" \
    --hip-conf "keep_alive_interval=1" 2>&1; }
demo_pid=$DEMO_PID
exec 3>&"${DEMO[1]}"
exec 4<&"${DEMO[0]}"

ready=""
while IFS= read -r line <&4; do
    case $line in
        ready*) ready=$line; break ;;
    esac
done
if [ -z "$ready" ]; then
    echo "soak.sh: the overlay demo did not come up" >&2
    exit 1
fi
read -r _ ns_a ns_b lsi_a lsi_b pid_a pid_b _ <<<"$ready"

helpers=()
cleanup() {
    local pid
    for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
    exec 3>&-
    [ -n "${DEMO[1]:-}" ] && eval "exec ${DEMO[1]}>&-"
    wait "$demo_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# "<RSS kB> <fds> <threads>" of a process.
usage() {
    local rss threads fds
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$1/status")
    fds=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l)
    echo "$rss $fds $threads"
}

# The daemon's log, in the profile folder its administrator made (any name).
log_of() { cat "/proc/$1/root"/etc/qvr/profiles/*/hip.log 2>/dev/null || true; }
count() { log_of "$1" | grep -c -- "$2" || true; }

read -r rss_a0 fds_a0 thr_a0 < <(usage "$pid_a")
read -r rss_b0 fds_b0 thr_b0 < <(usage "$pid_b")
rekeys_a0=$(count "$pid_a" "Update completed (rekey)")
rekeys_b0=$(count "$pid_b" "Update completed (rekey)")

ip netns exec "$ns_b" iperf3 -s -p 5201 >/dev/null 2>&1 &
helpers+=($!)
ip netns exec "$ns_a" iperf3 -s -p 5202 >/dev/null 2>&1 &
helpers+=($!)
sleep 1
ip netns exec "$ns_a" iperf3 -c "$lsi_b" -p 5201 -b "$rate" -t "$seconds" --connect-timeout 3000 >"$work/ab" 2>&1 &
helpers+=($!)
ip netns exec "$ns_b" iperf3 -c "$lsi_a" -p 5202 -b "$rate" -t "$seconds" --connect-timeout 3000 >"$work/ba" 2>&1 &
helpers+=($!)
ip netns exec "$ns_a" ping -D -i 0.2 -w "$seconds" "$lsi_b" >"$work/ping" 2>&1 || true

read -r rss_a1 fds_a1 thr_a1 < <(usage "$pid_a")
read -r rss_b1 fds_b1 thr_b1 < <(usage "$pid_b")
rekeys_a=$(($(count "$pid_a" "Update completed (rekey)") - rekeys_a0))
rekeys_b=$(($(count "$pid_b" "Update completed (rekey)") - rekeys_b0))

# The longest time between two replies (the first request counts as one).
gap=$(awk -F'[][]' '/icmp_seq=/ { t = $2 + 0; if (last != "" && t - last > gap) gap = t - last; last = t }
                    END { printf "%.2f", gap }' "$work/ping")
sent=$(sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$work/ping")
received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$work/ping")
mbit() { sed -n 's/.* \([0-9.]* [MG]bits\/sec\) .*receiver$/\1/p' "$1" | tail -1; }

printf '\nsoak: %d min, sa_lifetime=%s, keep_alive_interval=1, iperf3 %s each way\n\n' "$minutes" "$lifetime" "$rate"
printf '%-34s %14s %14s\n' "" "a" "b"
printf '%-34s %14s %14s\n' "rekeys completed" "$rekeys_a" "$rekeys_b"
printf '%-34s %14s %14s\n' "EVP_DecryptFinal_ex() errors" "$(count "$pid_a" "EVP_DecryptFinal_ex() error")" \
    "$(count "$pid_b" "EVP_DecryptFinal_ex() error")"
printf '%-34s %14s %14s\n' "WARNING lines" "$(count "$pid_a" "^\[WARNING")" "$(count "$pid_b" "^\[WARNING")"
printf '%-34s %14s %14s\n' "UPDATE not acknowledged" "$(count "$pid_a" "UPDATE not acknowledged")" \
    "$(count "$pid_b" "UPDATE not acknowledged")"
printf '%-34s %14s %14s\n' "base exchanges" "$(count "$pid_a" "Base exchange completed")" \
    "$(count "$pid_b" "Base exchange completed")"
printf '%-34s %14s %14s\n' "RSS kB start / end" "$rss_a0 / $rss_a1" "$rss_b0 / $rss_b1"
printf '%-34s %14s %14s\n' "open fds start / end" "$fds_a0 / $fds_a1" "$fds_b0 / $fds_b1"
printf '%-34s %14s %14s\n' "threads start / end" "$thr_a0 / $thr_a1" "$thr_b0 / $thr_b1"
printf '%-34s %14s %14s\n' "iperf3 received (a->b, b->a)" "$(mbit "$work/ab")" "$(mbit "$work/ba")"
printf '%-34s %29s\n' "ping a->b every 0.2 s: replies" "${received:-0} of ${sent:-0}"
printf '%-34s %29s\n' "longest gap between replies (s)" "$gap"
for side in a b; do
    pid_var=pid_$side
    log_of "${!pid_var}" | sed -n 's/^\[WARNING [^]]*\] *//p' | sort | uniq -c | sort -rn |
        sed "s/^/warnings of $side: /" | head -10
done
