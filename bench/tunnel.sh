#!/bin/bash
# The tunnel benchmark: two hip daemons in the test sandbox (the overlay demo
# with --hold), and in one run iperf3 TCP throughput with 1 and 4 flows over
# the overlay beside the same over the bare veth pair, the ping round trip
# both ways, and the daemons' CPU seconds per GB carried. Prints one table.
#
#   bench/tunnel.sh [BUILD_DIR]            default BUILD_DIR: build
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/overlay-bench.sh
if [ "${1:-}" != "--inside" ]; then
    run_in_sandbox bench/tunnel.sh "$(realpath "${1:-build}")" hip overlay-demo
fi

build=$2
seconds=${TUNNEL_SECONDS:-10}
export QVR_BUILD_DIR=$build

coproc DEMO { "$build/tests/integration/overlay-demo" --hold 2>&1; }
demo_pid=$DEMO_PID
exec 3>&"${DEMO[1]}"
ready=""
while IFS= read -r line <&"${DEMO[0]}"; do
    case $line in
        ready*) ready=$line; break ;;
    esac
done
if [ -z "$ready" ]; then
    echo "tunnel.sh: the overlay demo did not come up" >&2
    exit 1
fi
read -r _ ns_a ns_b _lsi_a lsi_b pid_a pid_b _addr_a addr_b unconfigured <<<"$ready"

server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    # Closing the demo's input (both copies) makes it stop the daemons and
    # remove the namespaces.
    exec 3>&-
    [ -n "${DEMO[1]:-}" ] && eval "exec ${DEMO[1]}>&-"
    wait "$demo_pid" 2>/dev/null || true
}
trap cleanup EXIT

ip netns exec "$ns_b" iperf3 -s >/dev/null 2>&1 &
server_pid=$!
sleep 0.5

tck=$(getconf CLK_TCK)
# utime + stime of both daemons, in clock ticks.
cpu_ticks() {
    local total=0 pid fields
    for pid in "$pid_a" "$pid_b"; do
        read -ra fields < <(sed 's/^.*) //' "/proc/$pid/stat")
        total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
}

client_ns=$ns_a

# Warm the overlay up: the first packets wait for the base exchange.
ip netns exec "$ns_a" ping -q -c 3 -i 0.5 -w 20 "$lsi_b" >/dev/null 2>&1 || true

declare -A result
overlay_bytes=0
overlay_ticks=0
for flows in 1 4; do
    read -r result[bare$flows] _ < <(throughput "$addr_b" "$flows")
    before=$(cpu_ticks)
    read -r result[overlay$flows] bytes < <(throughput "$lsi_b" "$flows")
    overlay_ticks=$((overlay_ticks + $(cpu_ticks) - before))
    overlay_bytes=$((overlay_bytes + bytes))
done
rtt_bare=$(round_trip "$addr_b")
rtt_overlay=$(round_trip "$lsi_b")

cpu_per_gb=n/a
if [ "$overlay_bytes" -gt 0 ]; then
    cpu_per_gb=$(awk -v t="$overlay_ticks" -v hz="$tck" -v b="$overlay_bytes" 'BEGIN { printf "%.2f", (t / hz) / (b / 1e9) }')
fi

echo
[ -n "${unconfigured:-}" ] && echo "note: the daemons could not be configured in this build; overlay rows are n/a"
printf '%-34s %14s %14s %10s\n' "measure ($seconds s runs)" "overlay" "bare veth" "overlay/bare"
printf '%-34s %14s %14s %10s\n' "TCP throughput, 1 flow (Mbit/s)" "${result[overlay1]}" "${result[bare1]}" "$(ratio "${result[overlay1]}" "${result[bare1]}")"
printf '%-34s %14s %14s %10s\n' "TCP throughput, 4 flows (Mbit/s)" "${result[overlay4]}" "${result[bare4]}" "$(ratio "${result[overlay4]}" "${result[bare4]}")"
printf '%-34s %14s %14s %10s\n' "ping round trip, average (ms)" "$rtt_overlay" "$rtt_bare" ""
printf '%-34s %14s %14s %10s\n' "daemon CPU seconds per GB carried" "$cpu_per_gb" "-" ""
