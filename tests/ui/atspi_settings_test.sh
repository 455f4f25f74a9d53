#!/bin/sh
# The settings dialog (kilnar-settings) read by a real AT-SPI reader. Run
# under dbus-run-session, with_atspi.sh and xvfb-run (tests/CMakeLists.txt):
# the dialog is started here and stopped by its id, whatever the result.
settings=$1
here=$(dirname "$0")
game=$(mktemp -d)
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$game/config" "$settings" -C "$game" &
app=$!
/usr/bin/python3 "$here/atspi_tree.py" kilnar-settings \
  "dialog:Thaldris: настройки" "check box:Полноэкранный режим:" "slider:Громкость музыки:" \
  "slider:Громкость звуков:" "label:Качество графики:" "push button:Сохранить" "push button:Отмена"
rc=$?
kill "$app" 2>/dev/null
wait "$app" 2>/dev/null
rm -rf "$game"
exit $rc
