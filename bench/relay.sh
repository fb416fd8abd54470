#!/bin/bash
# The relay benchmark: in one run, iperf3 TCP throughput A -> B with 1 and 4
# flows and the ping round trip through a relay (the relay demo: A - R - B,
# R forwarding ESP by SPI) beside the same over a direct tunnel between two
# daemons (the overlay demo), and the relay daemon's CPU seconds per GB it
# passed on. Prints one table, with the machine's load before and after.
#
#   bench/relay.sh [BUILD_DIR]             default BUILD_DIR: build
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/overlay-bench.sh
if [ "${1:-}" != "--inside" ]; then
    run_in_sandbox bench/relay.sh "$(realpath "${1:-build}")" hip overlay-demo relay-demo
fi

build=$2
seconds=${RELAY_SECONDS:-10}
export QVR_BUILD_DIR=$build
work=$(mktemp -d)
load_before=$(uptime)

# Starts a demo with --hold, its output in a file; sets ready to the demo's
# "ready" line. Its input is a loop that ends, closing the demo's input and
# so stopping it, once the demo's hold file is gone. (A pipe held open by
# this shell would be inherited by every later demo and never close.)
demo_pids=()
start_demo() {
    local name=$1
    shift
    touch "$work/$name.hold"
    "$@" --hold < <(while [ -e "$work/$name.hold" ]; do sleep 0.2; done) >"$work/$name.out" 2>&1 &
    demo_pids+=($!)
    for _ in $(seq 600); do
        if ready=$(grep '^ready ' "$work/$name.out"); then
            return 0
        fi
        kill -0 "${demo_pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    echo "relay.sh: the $name demo did not come up:" >&2
    cat "$work/$name.out" >&2
    return 1
}

server_pids=()
cleanup() {
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -f "$work"/*.hold
    for pid in "${demo_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

start_demo direct "$build/tests/integration/overlay-demo"
read -r _ d_ns_a d_ns_b _ d_lsi_b _ <<<"$ready"
start_demo relayed "$build/tests/integration/relay-demo"
read -r _ r_ns_a _ r_ns_b r_lsi_b _ r_pid_r _ <<<"$ready"

for ns in "$d_ns_b" "$r_ns_b"; do
    ip netns exec "$ns" iperf3 -s >/dev/null 2>&1 &
    server_pids+=($!)
done
sleep 0.5

tck=$(getconf CLK_TCK)
# utime + stime of the relay daemon, in clock ticks.
relay_ticks() {
    local fields
    read -ra fields < <(sed 's/^.*) //' "/proc/$r_pid_r/stat")
    echo $((fields[11] + fields[12]))
}

# The direct tunnel's base exchange runs on its first packets.
ip netns exec "$d_ns_a" ping -q -c 3 -i 0.5 -w 20 "$d_lsi_b" >/dev/null 2>&1 || true

# Each measurement runs from the A of its setup.
direct() { client_ns=$d_ns_a "$@"; }
relayed() { client_ns=$r_ns_a "$@"; }

declare -A result
relay_bytes=0
relay_cpu=0
for flows in 1 4; do
    read -r result[direct$flows] _ < <(direct throughput "$d_lsi_b" "$flows")
    before=$(relay_ticks)
    read -r result[relayed$flows] bytes < <(relayed throughput "$r_lsi_b" "$flows")
    relay_cpu=$((relay_cpu + $(relay_ticks) - before))
    relay_bytes=$((relay_bytes + bytes))
done
rtt_direct=$(direct round_trip "$d_lsi_b")
rtt_relayed=$(relayed round_trip "$r_lsi_b")

cpu_per_gb=n/a
if [ "$relay_bytes" -gt 0 ]; then
    cpu_per_gb=$(awk -v t="$relay_cpu" -v hz="$tck" -v b="$relay_bytes" 'BEGIN { printf "%.2f", (t / hz) / (b / 1e9) }')
fi

echo
echo "load before: $load_before"
echo "load after:  $(uptime)"
printf '%-34s %14s %14s %10s\n' "measure ($seconds s runs)" "relayed" "direct" "rel/direct"
printf '%-34s %14s %14s %10s\n' "TCP throughput, 1 flow (Mbit/s)" "${result[relayed1]}" "${result[direct1]}" "$(ratio "${result[relayed1]}" "${result[direct1]}")"
printf '%-34s %14s %14s %10s\n' "TCP throughput, 4 flows (Mbit/s)" "${result[relayed4]}" "${result[direct4]}" "$(ratio "${result[relayed4]}" "${result[direct4]}")"
printf '%-34s %14s %14s %10s\n' "ping round trip, average (ms)" "$rtt_relayed" "$rtt_direct" ""
printf '%-34s %14s %14s %10s\n' "relay CPU seconds per GB passed" "$cpu_per_gb" "-" ""
