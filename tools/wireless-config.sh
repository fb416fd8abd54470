#!/bin/sh
# Stands in for the appliance's wireless-config.sh in tests (Debian has none).
#   wireless-config.sh <ssid> <encryption> [<key>]   writes the wireless settings
#   wireless-config.sh clear                         removes them
# The settings go to $QVR_APPLIANCE_ROOT/etc/config/wireless in uci syntax.
# With the file $QVR_STANDIN_DIR/wifi_fail present it writes its error text to
# $QVR_APPLIANCE_ROOT/tmp/wireless-config.sh and exits 1. Each argument is also
# appended, one a line, to $QVR_STANDIN_DIR/wifi_args when that folder is set.
root=${QVR_APPLIANCE_ROOT:-}
config=$root/etc/config/wireless
if [ -n "${QVR_STANDIN_DIR:-}" ]; then
    for arg in "$@"; do
        printf '%s\n' "$arg" >> "$QVR_STANDIN_DIR/wifi_args"
    done
    if [ -e "$QVR_STANDIN_DIR/wifi_fail" ]; then
        mkdir -p "$root/tmp"
        printf 'wireless-config.sh: could not apply %s\n' "$1" > "$root/tmp/wireless-config.sh"
        exit 1
    fi
fi
if [ "$#" -eq 1 ] && [ "$1" = clear ]; then
    rm -f "$config"
    exit 0
fi
if [ "$#" -lt 2 ] || [ "$#" -gt 3 ]; then
    echo "usage: wireless-config.sh <ssid> <encryption> [<key>] | clear" >&2
    exit 2
fi
# uci quoting: a value in single quotes, each ' written as '\''.
quote() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}
mkdir -p "$root/etc/config"
{
    echo "config wifi-iface 'wan'"
    echo "	option ssid $(quote "$1")"
    echo "	option encryption $(quote "$2")"
    [ "$#" -eq 3 ] && echo "	option key $(quote "$3")"
} > "$config"
