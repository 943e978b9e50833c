#!/usr/bin/env bash
# Runs one command inside a private headless KDE Plasma session (KWin 5.27), started here and
# stopped when the command ends: a session bus of its own (dbus-run-session), pipewire,
# wireplumber, kwin_wayland on a virtual back end with Xwayland, the permission store,
# xdg-desktop-portal-kde and xdg-desktop-portal. Every process is started here, recorded by its
# PID and stopped by that PID; the bus activates nothing by itself (its only service folder is
# an empty one of this run), so what is not started here is not on the bus at all.
#
# /usr/bin/kwin_wayland carries a file capability (cap_sys_resource) that some sandboxes refuse
# to exec; a plain copy of the binary, made here for the run, has none and runs all the same.
# KWin offers its fake input (org_kde_kwin_fake_input) to any client, as the tests need, only
# with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1. Under the virtual back end KWin never sends a frame
# with pixels to a screen cast (its outputs never report damage to it): the session serves the
# portal, the permission, the streams' description and the pointer, not pixels.
#
# The command gets a fresh HOME, a private XDG_RUNTIME_DIR (mode 700), DISPLAY for Xwayland
# (which KWin starts without -auth: no XAUTHORITY), WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP=KDE,
# XDG_SESSION_TYPE=wayland, and VIZZOLEN_KDE_PIDS: a folder with NAME.pid for each process
# started here (dbus-daemon pipewire wireplumber kwin xwayland permission-store portal-kde
# portal). The exit status is the command's; the session's own failures to come up give 1 and
# say what was waited for.
#
#   KDE_OUTPUT        each virtual output's size in device pixels, WxH (default 1280x800)
#   KDE_SCALE=2       the outputs at scale 2 (X11 programs then count logical pixels)
#   KDE_OUTPUTS=2     two outputs, side by side
#   KDE_KEEP_LOGS=DIR the logs of every process, copied to DIR at the end
set -u

harness=with-kde
compositor=kwin
. "$(dirname "${BASH_SOURCE[0]}")/session-lib.sh"

# Debian keeps these under the machine's multiarch folder.
kde_portal=$(ls /usr/lib/*/libexec/xdg-desktop-portal-kde 2>/dev/null | head -n1)
kde_portal=${kde_portal:-/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde}
qt5_wayland=$(ls /usr/lib/*/qt5/plugins/platforms/libqwayland-generic.so 2>/dev/null | head -n1)
qt5_wayland=${qt5_wayland:-/usr/lib/x86_64-linux-gnu/qt5/plugins/platforms/libqwayland-generic.so}

if [ -z "${VIZZOLEN_KDE_INNER:-}" ]; then
    # ---- Outside the session bus: the private folders, the bus, and what is left at the end.
    for tool in dbus-run-session:dbus-bin dbus-update-activation-environment:dbus-bin gdbus:libglib2.0-bin \
            pipewire:pipewire wireplumber:wireplumber pw-dump:pipewire-bin kwin_wayland:kwin-wayland \
            Xwayland:xwayland xdpyinfo:x11-utils /usr/libexec/xdg-permission-store:xdg-desktop-portal \
            /usr/libexec/xdg-desktop-portal:xdg-desktop-portal "$kde_portal":xdg-desktop-portal-kde \
            "$qt5_wayland":qtwayland5; do
        command -v "${tool%%:*}" >/dev/null || [ -e "${tool%%:*}" ] || {
            echo "with-kde: ${tool%%:*} is not installed (Debian package ${tool#*:}; see TEST_PACKAGES in scripts/packages.sh)" >&2
            exit 1
        }
    done
    output=${KDE_OUTPUT:-1280x800}
    [[ "$output" =~ ^[0-9]+x[0-9]+$ ]] || { echo "with-kde: KDE_OUTPUT=$output is not WxH" >&2; exit 1; }
    case "${KDE_SCALE:-1}" in 1|2) ;; *) echo "with-kde: KDE_SCALE=${KDE_SCALE} (only 1 and 2)" >&2; exit 1 ;; esac
    case "${KDE_OUTPUTS:-1}" in 1|2) ;; *) echo "with-kde: KDE_OUTPUTS=${KDE_OUTPUTS} (only 1 and 2)" >&2; exit 1 ;; esac
    [ $# -gt 0 ] || { echo "usage: with-kde.sh COMMAND [ARG...]" >&2; exit 2; }

    # Unix socket paths are short (108 bytes): the folder stays in /tmp.
    base=$(mktemp -d /tmp/with-kde.XXXXXX) || exit 1
    chmod 700 "$base"
    mkdir -m 700 "$base/run" "$base/home" "$base/services" "$base/pids" "$base/logs" "$base/bin"
    write_bus_config
    # The copy drops the file capability.
    cp "$(command -v kwin_wayland)" "$base/bin/kwin_wayland" || { rm -rf "$base"; exit 1; }
    # Every process of this run carries the mark, the bus daemon and whatever the command
    # starts too: what still carries it after the end was left behind.
    export VIZZOLEN_KDE_SESSION=$base
    run_session VIZZOLEN_KDE_INNER "$@"

    finish_outside "${KDE_KEEP_LOGS:-}" "VIZZOLEN_KDE_SESSION=$base" "$rc"
fi

# ---- Inside dbus-run-session.
enter_session VIZZOLEN_KDE_INNER

export HOME=$base/home XDG_RUNTIME_DIR=$base/run
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME XDG_CACHE_HOME DISPLAY XAUTHORITY WAYLAND_SOCKET \
    DBUS_SYSTEM_BUS_ADDRESS QT_QPA_PLATFORM
export WAYLAND_DISPLAY=wayland-vz XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland KDE_SESSION_VERSION=5
export NO_AT_BRIDGE=1
export VIZZOLEN_KDE_PIDS=$pids
output=${KDE_OUTPUT:-1280x800}

# The session's processes keep their settings and state in folders of their own, so that HOME
# is the command's alone.
daemon_env=(XDG_CONFIG_HOME="$base/daemon-config" XDG_STATE_HOME="$base/daemon-state"
            XDG_DATA_HOME="$base/daemon-data" XDG_CACHE_HOME="$base/daemon-cache")

record_bus_pid
dbus-update-activation-environment HOME XDG_RUNTIME_DIR WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    KDE_SESSION_VERSION NO_AT_BRIDGE || fail "dbus-update-activation-environment failed"

mkdir -m 700 "$base/daemon-state" "$base/daemon-config" "$base/daemon-data" "$base/daemon-cache"
# KWin's settings: no window decorations (without Plasma its only one is a QML theme that fails
# to load, slowly, for every new window: seconds under load) and no animations.
printf '[org.kde.kdecoration2]\nNoPlugin=true\n' >"$base/daemon-config/kwinrc"
printf '[KDE]\nAnimationDurationFactor=0\n' >"$base/daemon-config/kdeglobals"
start_pipewire

kwin_args=(--virtual --xwayland --socket "$WAYLAND_DISPLAY" --width "${output%x*}" --height "${output#*x}"
           --no-lockscreen --no-global-shortcuts --no-kactivities)
[ "${KDE_SCALE:-1}" = 2 ] && kwin_args+=(--scale 2)
[ "${KDE_OUTPUTS:-1}" = 2 ] && kwin_args+=(--output-count 2)
start kwin env KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 "$base/bin/kwin_wayland" "${kwin_args[@]}"
await 20 "KWin's socket $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" kwin test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
await 20 "org.kde.KWin on the bus" kwin gdbus wait --session --timeout 1 org.kde.KWin
# Xwayland's display is the second argument of KWin's Xwayland child.
xwayland_child() {
    local child
    for child in $(cat "/proc/$(cat "$pids/kwin.pid")/task/"*/children 2>/dev/null); do
        if grep -q Xwayland "/proc/$child/cmdline" 2>/dev/null; then
            echo "$child" >"$pids/xwayland.pid"
            return 0
        fi
    done
    return 1
}
await 20 "an Xwayland child of KWin" kwin xwayland_child
display=$(tr '\0' '\n' <"/proc/$(cat "$pids/xwayland.pid")/cmdline" | sed -n 2p)
[[ "$display" =~ ^:[0-9]+$ ]] || fail "Xwayland's second argument is \"$display\", not a display" kwin
export DISPLAY=$display
await 20 "Xwayland answering on $DISPLAY" kwin xdpyinfo
dbus-update-activation-environment DISPLAY || fail "dbus-update-activation-environment failed"

start permission-store /usr/libexec/xdg-permission-store --replace
await 10 "org.freedesktop.impl.portal.PermissionStore on the bus" permission-store \
    gdbus wait --session --timeout 1 org.freedesktop.impl.portal.PermissionStore
# Qt 5's Wayland plug-in (qtwayland5): without it the KDE portal aborts.
start portal-kde env QT_QPA_PLATFORM=wayland "$kde_portal"
await 20 "org.freedesktop.impl.portal.desktop.kde on the bus" portal-kde \
    gdbus wait --session --timeout 1 org.freedesktop.impl.portal.desktop.kde
start portal /usr/libexec/xdg-desktop-portal
await 20 "org.freedesktop.portal.Desktop on the bus" portal \
    gdbus wait --session --timeout 1 org.freedesktop.portal.Desktop

run_command "$@"
