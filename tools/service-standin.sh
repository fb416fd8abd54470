#!/bin/sh
# Runs a program as packaging/hip.service has systemd run it, for tests that
# have no init system: whenever the program ends on its own, it is started
# again after <delay> seconds (Restart=always, RestartSec); SIGTERM to this
# script is a stop: the program gets SIGTERM, is not started again, and the
# script ends with its exit status.
#
#   service-standin.sh <delay> <program> [arguments...]
delay=$1
shift
stopping=
child=
trap 'stopping=1; [ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM INT
while :; do
    "$@" &
    child=$!
    # A stop that came before the child's pid was known.
    [ -n "$stopping" ] && kill -TERM "$child" 2>/dev/null
    # A trapped signal ends the wait early; wait again until the child is gone.
    while :; do
        wait "$child"
        status=$?
        kill -0 "$child" 2>/dev/null || break
    done
    child=
    [ -n "$stopping" ] && exit "$status"
    echo "service-standin: $1 ended with status $status, starting it again in $delay s" >&2
    sleep "$delay" &
    wait $!
    [ -n "$stopping" ] && exit "$status"
done
