#!/bin/sh
# Records the call like recorder.sh, then does what the Wi-Fi stand-in of
# the folder above does.
here=$(dirname "$0")
[ -n "${QVR_STANDIN_DIR:-}" ] && echo "wireless-config.sh${*:+ $*}" >> "$QVR_STANDIN_DIR/calls"
exec "$here/../wireless-config.sh" "$@"
