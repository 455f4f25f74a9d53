#!/bin/sh
# Runs a command with a reader's buses: call it under dbus-run-session (a
# private session bus). The AT-SPI bus launcher starts here and is stopped
# by its id when the command ends, whatever the command's result.
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
"$@"
rc=$?
kill "$launcher" 2>/dev/null
wait "$launcher" 2>/dev/null
exit $rc
