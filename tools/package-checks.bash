# What tools/check-package and tools/check-armhf both check of a Debian
# package of Tervane. Sourced by them; the caller defines fail.

# The paths a package holds, one a line, each from /.
package_paths() { # DEB
  dpkg-deb --contents "$1" | awk '{print substr($6, 2)}'
}

# Fails unless the paths hold the terminal with its desktop entry and icon,
# the headers, and the library of VERSION with its CMake and pkg-config files
# in /usr/lib/MULTIARCH.
require_package_files() { # PATHS VERSION MULTIARCH
  local wanted
  for wanted in /usr/bin/tervane-terminal /usr/share/applications/tervane-terminal.desktop \
    /usr/share/icons/hicolor/48x48/apps/tervane-terminal.xpm /usr/include/tervane/BlockSerial.h \
    "/usr/lib/$3/libtervane.so.$2" "/usr/lib/$3/cmake/Tervane/TervaneConfig.cmake" "/usr/lib/$3/pkgconfig/tervane.pc"; do
    grep -qx "$wanted" <<<"$1" || fail "the package lacks $wanted"
  done
}

# Starts the terminal PROGRAM on a display of its own (its libraries from
# LIBRARIES when given), waits up to SECONDS for its window, and ends it with
# SIGTERM: fails unless the window showed and the program was still running
# then, not ended by a fault.
require_terminal_window() { # PROGRAM SECONDS [LIBRARIES]
  # shellcheck disable=SC2016 # the script expands its own arguments
  xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24" bash -euo pipefail -c '
    if [ -n "$3" ]; then LD_LIBRARY_PATH=$3 "$1" & else "$1" & fi
    pid=$!
    window=$(timeout "$2" xdotool search --sync --onlyvisible --pid "$pid" --name "^Form1$" | head -n 1) || true
    if [ -z "$window" ]; then
      kill -KILL "$pid" 2>/dev/null || true
      echo "$4: the terminal showed no window" >&2
      exit 1
    fi
    echo "window $window of process $pid is shown"
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 143 ] || { echo "$4: the terminal ended with $status" >&2; exit 1; }
  ' terminal-window "$1" "$2" "${3:-}" "tools/$(basename "$0")"
}
