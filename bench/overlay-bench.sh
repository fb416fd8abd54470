# Measurements shared by the overlay benchmarks (tunnel.sh, relay.sh), sourced
# inside the sandbox. throughput and round_trip run in the namespace
# $client_ns, which the caller sets.

# "<Mbit/s> <bytes received>" of one iperf3 run of $seconds to target with
# the given number of flows, or "n/a 0".
throughput() {
    local target=$1 flows=$2 json
    if json=$(ip netns exec "$client_ns" iperf3 -c "$target" -P "$flows" -t "$seconds" --connect-timeout 3000 -J 2>/dev/null); then
        jq -r '.end.sum_received // {} | if .bits_per_second then "\(.bits_per_second / 1e6 | floor) \(.bytes)" else "n/a 0" end' <<<"$json"
    else
        echo "n/a 0"
    fi
}

# Average round trip in ms, or "n/a".
round_trip() {
    local out
    if out=$(ip netns exec "$client_ns" ping -q -c 20 -i 0.2 -w 30 "$1" 2>/dev/null); then
        sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p' <<<"$out"
    else
        echo "n/a"
    fi
}

# a as a percentage of b, or "n/a".
ratio() {
    [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ && $2 -gt 0 ]] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f%%", 100 * a / b }' || echo "n/a"
}

# Outside the sandbox: installs iperf3 when missing, builds the given targets
# in build (configuring a Release tree when there is none), then runs the
# script again inside the sandbox with --inside and build.
run_in_sandbox() {
    local script=$1 build=$2
    shift 2
    local sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    # Only the benchmarks need iperf3.
    if ! command -v iperf3 >/dev/null; then
        "${sudo_cmd[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends iperf3 >/dev/null
    fi
    [ -d "$build" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$build" "$@" >/dev/null
    exec "${sudo_cmd[@]}" scripts/sandbox-run "$(pwd)/$script" --inside "$build"
}
