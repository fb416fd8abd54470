#!/bin/bash
# The capture engine under a UDP flood: a veth pair into a namespace of its
# own, 64-byte datagrams sent into it in sendmmsg batches for SECONDS (at
# RATE datagrams a second, or as fast as one thread can) while one capture
# runs on the near end. Prints the flood's rate, the packets
# recorded per second, libpcap's drop counters and the capture thread's CPU
# seconds.
#
#   bench/capture.sh [BUILD_DIR] [SECONDS] [RATE]      defaults: build, 10, no limit
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
    build=$(realpath "${1:-build}")
    seconds=${2:-10}
    rate=${3:-}
    [ -d "$build" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$build" capture-run udp-flood >/dev/null
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    exec "${sudo_cmd[@]}" scripts/sandbox-run "$(pwd)/bench/capture.sh" --inside "$build" "$seconds" $rate
fi

build=$2
seconds=$3
rate=${4:-}
work=$(mktemp -d)
trap 'ip link del qvrcap0 2>/dev/null || true; ip netns del qvrcapns 2>/dev/null || true; rm -rf "$work"' EXIT
ip netns add qvrcapns
ip link add qvrcap0 type veth peer name eth0 netns qvrcapns
ip addr add 10.91.0.1/24 dev qvrcap0
ip link set qvrcap0 up
ip -n qvrcapns addr add 10.91.0.2/24 dev eth0
ip -n qvrcapns link set eth0 up
ip -n qvrcapns link set lo up

# The datagrams go from the namespace to the near end, where the capture runs;
# no one listens on the port, and the ICMP answers are rate-limited.
"$build/bench/capture-run" qvrcap0 "$((seconds + 2))" "$work" >"$work/capture.txt" &
capture=$!
sleep 1
ip netns exec qvrcapns "$build/bench/udp-flood" 10.91.0.1 9 "$seconds" $rate >"$work/flood.txt"
wait "$capture"

value() { sed -n "s/^$1=//p" "$2"; }
file=$(value file "$work/capture.txt")
packets=$(capinfos -c -M "$file" | sed -n 's/^Number of packets: *//p')
sent=$(value sent "$work/flood.txt")
echo "flood:              $(value sent_per_second "$work/flood.txt") datagrams/s ($sent in ${seconds} s)"
echo "recorded:           $((packets / seconds)) packets/s ($packets)"
echo "libpcap received:   $(value received "$work/capture.txt")"
echo "libpcap dropped:    $(value dropped "$work/capture.txt") (interface: $(value interface_dropped "$work/capture.txt"))"
echo "capture thread CPU: $(value capture_cpu_seconds "$work/capture.txt") s"
