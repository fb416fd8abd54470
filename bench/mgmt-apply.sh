#!/bin/bash
# The management apply benchmark: the management server stand-in pushes a
# configuration of 1,000 peers (each with a certificate of its own) to one
# daemon. Prints the time from new_session to the cache complete and to the
# plug-in's applied full configuration, the number of get requests, the
# daemon's RSS and the size of m2_cache.
#
#   bench/mgmt-apply.sh [BUILD_DIR]        default BUILD_DIR: build
#   MGMT_APPLY_PEERS=200 bench/mgmt-apply.sh
#   MGMT_APPLY_LOG=/tmp/hip.log bench/mgmt-apply.sh   also keeps the daemon's log
#
# The peers' CA, keys and certificates are made once and kept under
# BUILD_DIR/bench-cache/mgmt-apply (RSA 2048, which the engine takes as host
# identities); delete that folder to make new ones.
set -euo pipefail
cd "$(dirname "$0")/.."

peers=${MGMT_APPLY_PEERS:-1000}

if [ "${1:-}" != "--inside" ]; then
    build=$(realpath "${1:-build}")
    certs=$build/bench-cache/mgmt-apply
    mkdir -p "$certs"
    if [ ! -f "$certs/ca.pem" ]; then
        openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/ca.key" -subj "/CN=Bench Peer CA" -days 3650 \
            -out "$certs/ca.pem" 2>/dev/null
    fi
    # Each missing peer certificate, several at a time.
    make_peer() {
        local dir=$1 i=$2
        openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/peer-$i.key" -subj "/CN=BHI@32473#bench$i" \
            -out "$dir/peer-$i.csr" 2>/dev/null
        openssl x509 -req -in "$dir/peer-$i.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial "$((1000 + i))" \
            -days 3650 -sha256 -out "$dir/peer-$i.pem.part" 2>/dev/null
        mv "$dir/peer-$i.pem.part" "$dir/peer-$i.pem"
        rm -f "$dir/peer-$i.csr"
    }
    export -f make_peer
    # shellcheck disable=SC2016 # the inner shell expands $0 and $1
    for ((i = 1; i <= peers; i++)); do
        [ -f "$certs/peer-$i.pem" ] || echo "$i"
    done | xargs -r -P "$(nproc)" -I{} bash -c 'make_peer "$0" "$1"' "$certs" {}
    [ -d "$build" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$build" hip mgmt-apply >/dev/null
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    exec "${sudo_cmd[@]}" env MGMT_APPLY_PEERS="$peers" MGMT_APPLY_LOG="${MGMT_APPLY_LOG:-}" scripts/sandbox-run "$(pwd)/bench/mgmt-apply.sh" --inside "$build"
fi

build=$2
export QVR_BUILD_DIR=$build
export PATH=$PATH:/usr/sbin:/sbin
log=()
[ -z "${MGMT_APPLY_LOG:-}" ] || log=(--log "$MGMT_APPLY_LOG")
exec "$build/tests/integration/mgmt-apply" --certs "$build/bench-cache/mgmt-apply" --peers "$peers" "${log[@]}"
