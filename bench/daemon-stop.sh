#!/bin/bash
# How long the hip daemon takes to leave after SIGTERM: one daemon at a time in
# the test sandbox, started, given a moment to settle, sent SIGTERM, and timed
# until its process is gone. Prints each run and the median.
#
#   bench/daemon-stop.sh [BUILD_DIR] [RUNS]      defaults: build, 5
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
    build=$(realpath "${1:-build}")
    runs=${2:-5}
    [ -d "$build" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$build" hip >/dev/null
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    exec "${sudo_cmd[@]}" scripts/sandbox-run "$(pwd)/bench/daemon-stop.sh" --inside "$build" "$runs"
fi

build=$2
runs=$3
profile=/etc/qvr/profiles/bench
mkdir -p "$profile/ca-certs"
printf 'log_level=INFO\nlog_dest=hip.log\n' >"$profile/nodrik.conf"
printf 'hip_sa_transforms=3\nesp_sa_transforms=3\n' >"$profile/hip.conf"
echo bench >/etc/qvr/profiles/.current
# A device identity as enrolment leaves it: a CA, the device key protected by
# its device id, and the certificate naming that id.
work=$(mktemp -d)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj /CN=bench-ca -days 2 \
    -out "$work/ca.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-128-cbc -pass pass:4711 \
    -out "$profile/device.key" 2>/dev/null
openssl req -new -key "$profile/device.key" -passin pass:4711 -subj "/CN=BHI@32473#4711" -out "$work/device.csr"
openssl x509 -req -in "$work/device.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -out "$profile/device.pem" 2>/dev/null
echo 4711 >"$profile/device_id"
cp "$work/ca.pem" "$profile/ca-certs/"
openssl rehash "$profile/ca-certs"
rm -rf "$work"

times=()
for run in $(seq "$runs"); do
    rm -f "$profile/hipvars.txt" "$profile/hip.log"
    "$build/src/daemon/hip" >/dev/null 2>&1 &
    daemon=$!
    for _ in $(seq 100); do
        grep -q '^hipd_state=running' "$profile/hipvars.txt" 2>/dev/null && break
        sleep 0.1
    done
    if ! grep -q '^hipd_state=running' "$profile/hipvars.txt" 2>/dev/null; then
        echo "daemon-stop.sh: the daemon did not come up" >&2
        kill -KILL "$daemon" 2>/dev/null
        exit 1
    fi
    sleep 1
    start=$(date +%s%N)
    kill -TERM "$daemon"
    status=0
    wait "$daemon" || status=$?
    end=$(date +%s%N)
    ms=$(((end - start) / 1000000))
    times+=("$ms")
    echo "run $run: exit status $status after $ms ms"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "SIGTERM to process exit, median of $runs runs: $median ms"
