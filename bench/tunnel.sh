#!/bin/bash
# The tunnel benchmark, side by side in one run and one set of namespaces:
# two namespaces joined by a bridge (the overlay demo with --hold) carry
# iperf3 TCP traffic with 1 and 4 flows and a ping, over
#   - the bare underlay (the veths and the bridge),
#   - this overlay with the default layout (one io_worker),
#   - this overlay with 4 io_workers (a "dataplane.conf" in each profile),
#   - wireguard-go (userspace WireGuard, Debian's package),
#   - OpenVPN over UDP with a TAP device and AES-128-GCM (Debian's package),
# and the CPU seconds that each tunnel's processes spent per GB carried.
# Prints one table with the ratios and the figures the acceptance asks for.
#
#   bench/tunnel.sh [BUILD_DIR]            default BUILD_DIR: build
#   TUNNEL_SECONDS=10 TUNNEL_SKIP="wg ovpn" bench/tunnel.sh
#   TUNNEL_PERF=1 bench/tunnel.sh    also profiles both daemons (perf, cpu-clock)
#                          during the 1-flow overlay run and prints the top symbols
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/overlay-bench.sh

if [ "${1:-}" != "--inside" ]; then
    build=$(realpath "${1:-build}")
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    # Only the benchmark needs these, and a skipped tunnel not its programs.
    skip=" ${TUNNEL_SKIP:-} "
    wanted=(iperf3:iperf3 jq:jq)
    [[ $skip == *" wg "* ]] || wanted+=(wireguard-go:wireguard-go wg:wireguard-tools)
    [[ $skip == *" ovpn "* ]] || wanted+=(openvpn:openvpn)
    missing=()
    for pair in "${wanted[@]}"; do
        command -v "${pair%%:*}" >/dev/null || [ -x "/usr/sbin/${pair%%:*}" ] || missing+=("${pair#*:}")
    done
    [ -z "${TUNNEL_PERF:-}" ] || command -v perf >/dev/null || missing+=(linux-perf)
    if [ "${#missing[@]}" -gt 0 ]; then
        "${sudo_cmd[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
    [ -d "$build" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$build" hip overlay-demo >/dev/null
    exec "${sudo_cmd[@]}" scripts/sandbox-run "$(pwd)/bench/tunnel.sh" --inside "$build"
fi

build=$2
seconds=${TUNNEL_SECONDS:-10}
skip=" ${TUNNEL_SKIP:-} "
export QVR_BUILD_DIR=$build
export PATH=$PATH:/usr/sbin:/sbin
work=$(mktemp -d /dev/shm/tunnel-bench.XXXXXX)

coproc DEMO { "$build/tests/integration/overlay-demo" --hold 2>&1; }
demo_pid=$DEMO_PID
exec 3>&"${DEMO[1]}"
exec 4<&"${DEMO[0]}"

# Reads the demo's output up to its next "ready" line and takes the names from it.
wait_ready() {
    local line ready=""
    while IFS= read -r line <&4; do
        case $line in
            ready*) ready=$line; break ;;
        esac
    done
    if [ -z "$ready" ]; then
        echo "tunnel.sh: the overlay demo did not come up" >&2
        exit 1
    fi
    read -r _ ns_a ns_b _lsi_a lsi_b pid_a pid_b addr_a addr_b unconfigured <<<"$ready"
    client_ns=$ns_a # where throughput and round_trip run
}

helpers=()
cleanup() {
    local pid
    for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
    # Closing the demo's input (every copy) makes it stop the daemons and
    # remove the namespaces.
    exec 3>&-
    [ -n "${DEMO[1]:-}" ] && eval "exec ${DEMO[1]}>&-"
    wait "$demo_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

wait_ready

ip netns exec "$ns_b" iperf3 -s >/dev/null 2>&1 &
helpers+=($!)

tck=$(getconf CLK_TCK)
# utime + stime of the given processes, in clock ticks.
cpu_ticks() {
    local total=0 pid fields
    for pid in "$@"; do
        [ -r "/proc/$pid/stat" ] || continue
        read -ra fields < <(sed 's/^.*) //' "/proc/$pid/stat")
        total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
}

# Until a ping to the address gets an answer (at most 30 s): the first packets
# of a tunnel wait for its handshake.
warm_up() {
    local i
    for ((i = 0; i < 30; i++)); do
        ip netns exec "$ns_a" ping -q -c 1 -W 1 "$1" >/dev/null 2>&1 && return 0
    done
    return 1
}

declare -A tput ping cpu
# measure NAME TARGET PID...: 1 and 4 flows, ping, CPU seconds per GB of the processes.
measure() {
    local name=$1 target=$2 flows bytes total_bytes=0 before ticks=0 rate
    shift 2
    if ! warm_up "$target"; then
        echo "tunnel.sh: $name does not answer a ping; its row is n/a" >&2
        tput[$name,1]=n/a tput[$name,4]=n/a ping[$name]=n/a cpu[$name]=n/a
        return
    fi
    for flows in 1 4; do
        before=$(cpu_ticks "$@")
        local recorder=""
        if [ -n "${TUNNEL_PERF:-}" ] && [ "$name" = overlay ] && [ "$flows" = 1 ]; then
            perf record -q -e cpu-clock -o "$work/overlay.perf" -p "$(IFS=,; echo "$*")" -- sleep "$seconds" \
                >/dev/null 2>&1 &
            recorder=$!
        fi
        read -r rate bytes < <(throughput "$target" "$flows")
        [ -n "$recorder" ] && wait "$recorder"
        tput[$name,$flows]=$rate
        ticks=$((ticks + $(cpu_ticks "$@") - before))
        total_bytes=$((total_bytes + bytes))
    done
    ping[$name]=$(round_trip "$target")
    cpu[$name]=-
    if [ "$#" -gt 0 ] && [ "$total_bytes" -gt 0 ]; then
        cpu[$name]=$(awk -v t="$ticks" -v hz="$tck" -v b="$total_bytes" 'BEGIN { printf "%.2f", (t / hz) / (b / 1e9) }')
    fi
}

# wireguard-go in both namespaces, 10.88.0.1 and .2 over the veth.
start_wireguard() {
    local side ns key peer_key addr_self addr_peer tun pid
    for side in a b; do
        (umask 077 && wg genkey >"$work/wg-$side.key")
        wg pubkey <"$work/wg-$side.key" >"$work/wg-$side.pub"
    done
    for side in a b; do
        if [ $side = a ]; then
            ns=$ns_a peer_key=$work/wg-b.pub addr_self=10.88.0.1 addr_peer=$addr_b
        else
            ns=$ns_b peer_key=$work/wg-a.pub addr_self=10.88.0.2 addr_peer=$addr_a
        fi
        key=$work/wg-$side.key
        tun=wgb$side$$
        tun=${tun:0:15}
        ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 \
            wireguard-go "$tun" >"$work/wg-$side.log" 2>&1 &
        pid=$!
        helpers+=("$pid")
        wg_pids+=("$pid")
        for _ in $(seq 50); do [ -S "/run/wireguard/$tun.sock" ] && break; sleep 0.1; done
        ip netns exec "$ns" wg set "$tun" private-key "$key" listen-port 51820 \
            peer "$(cat "$peer_key")" endpoint "$addr_peer:51820" allowed-ips 10.88.0.0/24
        ip -n "$ns" addr add "$addr_self/24" dev "$tun"
        ip -n "$ns" link set "$tun" mtu 1420 up
    done
}

# OpenVPN point to point over UDP with TAP devices and AES-128-GCM, 10.89.0.1
# and .2; a throw-away CA signs both ends.
start_openvpn() {
    local side ns addr_self addr_peer role pid
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
        -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
    for side in a b; do
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=bench-$side" \
            -keyout "$work/ovpn-$side.key" -out "$work/ovpn-$side.csr" 2>/dev/null
        openssl x509 -req -in "$work/ovpn-$side.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
            -days 2 -out "$work/ovpn-$side.pem" 2>/dev/null
    done
    for side in a b; do
        if [ $side = a ]; then
            ns=$ns_a addr_self=$addr_a addr_peer=$addr_b role=--tls-client ifaddr=10.89.0.1
        else
            ns=$ns_b addr_self=$addr_b addr_peer=$addr_a role=--tls-server ifaddr=10.89.0.2
        fi
        ip netns exec "$ns" openvpn --dev "ovb$side$$" --dev-type tap --proto udp --local "$addr_self" --lport 1194 \
            --remote "$addr_peer" --rport 1194 "$role" --dh none --ca "$work/ca.pem" --cert "$work/ovpn-$side.pem" \
            --key "$work/ovpn-$side.key" --data-ciphers AES-128-GCM --cipher AES-128-GCM \
            --ifconfig "$ifaddr" 255.255.255.0 --verb 1 --log "$work/ovpn-$side.log" &
        pid=$!
        helpers+=("$pid")
        ovpn_pids+=("$pid")
    done
    for _ in $(seq 100); do
        grep -q "Initialization Sequence Completed" "$work/ovpn-a.log" 2>/dev/null &&
            grep -q "Initialization Sequence Completed" "$work/ovpn-b.log" 2>/dev/null && return 0
        sleep 0.2
    done
    echo "tunnel.sh: OpenVPN did not come up (see its log below)" >&2
    tail -5 "$work/ovpn-a.log" "$work/ovpn-b.log" >&2 || true
}

names=(bare overlay overlay4 wg ovpn)
declare -A label=([bare]="bare veth" [overlay]="overlay, default layout" [overlay4]="overlay, 4 io_workers"
    [wg]="wireguard-go" [ovpn]="OpenVPN TAP AES-128-GCM")
for name in "${names[@]}"; do tput[$name,1]=n/a tput[$name,4]=n/a ping[$name]=n/a cpu[$name]=n/a; done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
measure bare "$addr_b"
measure overlay "$lsi_b" "$pid_a" "$pid_b"
wg_pids=()
if [[ $skip != *" wg "* ]]; then
    start_wireguard
    measure wg 10.88.0.2 "${wg_pids[@]}"
fi
ovpn_pids=()
if [[ $skip != *" ovpn "* ]]; then
    start_openvpn
    measure ovpn 10.89.0.2 "${ovpn_pids[@]}"
fi
echo "io_workers 4" >&3
wait_ready
measure overlay4 "$lsi_b" "$pid_a" "$pid_b"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# a / b with two decimals and an "x", or n/a.
factor() {
    [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ && $2 -gt 0 ]] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }' || echo "n/a"
}
# Microseconds that round trip a adds over b (both in ms).
added_us() {
    [[ $1 =~ ^[0-9.]+$ && $2 =~ ^[0-9.]+$ ]] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.0f", (a - b) * 1000 }' || echo "n/a"
}

echo
[ -n "${unconfigured:-}" ] && echo "note: the daemons could not be configured in this build; overlay rows are n/a"
echo "iperf3 TCP, $seconds s per run; load average before: $load_before, after: $load_after; $(nproc) CPUs"
fmt='%-26s %10s %8s %8s %10s %8s %8s %9s %8s %8s\n'
printf "$fmt" "" "1 flow" "/bare" "/wg-go" "4 flows" "/bare" "/wg-go" "ping" "+us" "CPU s"
printf "$fmt" "" "Mbit/s" "" "" "Mbit/s" "" "" "ms" "/veth" "per GB"
for name in "${names[@]}"; do
    printf "$fmt" "${label[$name]}" "${tput[$name,1]}" "$(factor "${tput[$name,1]}" "${tput[bare,1]}")" \
        "$(factor "${tput[$name,1]}" "${tput[wg,1]}")" "${tput[$name,4]}" "$(factor "${tput[$name,4]}" "${tput[bare,4]}")" \
        "$(factor "${tput[$name,4]}" "${tput[wg,4]}")" "${ping[$name]}" "$(added_us "${ping[$name]}" "${ping[bare]}")" \
        "${cpu[$name]}"
done
echo
echo "overlay default, 1 flow / wireguard-go:        $(factor "${tput[overlay,1]}" "${tput[wg,1]}")   (goal >= 3x)"
echo "overlay 4 io_workers / default, 4 flows:       $(factor "${tput[overlay4,4]}" "${tput[overlay,4]}")   (goal >= 2x)"
echo "overlay ping over bare veth (us):              $(added_us "${ping[overlay]}" "${ping[bare]}")   (goal <= +100)"
echo "overlay CPU seconds per GB (default layout):   ${cpu[overlay]}   (goal <= 5)"
if [ -n "${TUNNEL_PERF:-}" ] && [ -s "$work/overlay.perf" ]; then
    echo
    echo "perf profile of both daemons, overlay default layout, 1 flow (top symbols):"
    perf report -i "$work/overlay.perf" --no-children --sort dso,symbol --stdio 2>/dev/null | grep '%' | head -30
fi
