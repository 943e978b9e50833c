#!/usr/bin/env bash
# Runs one command inside a private headless GNOME, started here and stopped when the command
# ends: a session bus of its own (dbus-run-session), pipewire, wireplumber, mutter as a headless
# Wayland compositor with one virtual monitor and Xwayland, the permission store,
# xdg-desktop-portal-gnome and xdg-desktop-portal. Every process is started here, recorded by
# its PID and stopped by that PID; the bus activates nothing by itself (its only service folder
# is an empty one of this run), so what is not started here is not on the bus at all.
#
# The command gets a fresh HOME (nothing in it: the session's own settings and state are kept
# apart), a private XDG_RUNTIME_DIR (mode 700),
# DISPLAY and XAUTHORITY for Xwayland, WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP=GNOME,
# XDG_SESSION_TYPE=wayland, and VIZZOLEN_GNOME_PIDS: a folder with NAME.pid for each process
# started here (dbus-daemon pipewire wireplumber mutter xwayland permission-store portal-gnome
# portal), so that a test can stop one of them while its program runs. The exit status is the
# command's; the session's own failures to come up give 1 and say what was waited for.
#
#   GNOME_MONITOR            the virtual monitor, WxH or WxH@R (default 1280x800)
#   GNOME_SCALE=2            that monitor at scale 2 (mutter's scale-monitor-framebuffer, set
#                            through a GSettings keyfile, then applied over DisplayConfig); mutter
#                            takes it on monitors of 1536000 pixels or more, e.g. 2560x1600
#   GNOME_NO_PORTAL_BACKEND=1  no xdg-desktop-portal-gnome (and nothing can activate it)
#   GNOME_NO_PORTAL=1        no xdg-desktop-portal either: org.freedesktop.portal.Desktop is
#                            not on the bus and cannot be activated
#   GNOME_KEEP_LOGS=DIR      the logs of every process, copied to DIR at the end
set -u

harness=with-gnome
compositor=mutter
. "$(dirname "${BASH_SOURCE[0]}")/session-lib.sh"

if [ -z "${VIZZOLEN_GNOME_INNER:-}" ]; then
    # ---- Outside the session bus: the private folders, the bus, and what is left at the end.
    for tool in dbus-run-session dbus-update-activation-environment gdbus pipewire wireplumber pw-dump \
            mutter Xwayland xdpyinfo /usr/libexec/xdg-permission-store /usr/libexec/xdg-desktop-portal \
            /usr/libexec/xdg-desktop-portal-gnome; do
        command -v "$tool" >/dev/null || {
            echo "with-gnome: $tool is not installed (see TEST_PACKAGES in scripts/packages.sh)" >&2
            exit 1
        }
    done
    monitor=${GNOME_MONITOR:-1280x800}
    [[ "$monitor" =~ ^[0-9]+x[0-9]+(@[0-9]+)?$ ]] || { echo "with-gnome: GNOME_MONITOR=$monitor is not WxH or WxH@R" >&2; exit 1; }
    case "${GNOME_SCALE:-1}" in 1|2) ;; *) echo "with-gnome: GNOME_SCALE=${GNOME_SCALE} (only 1 and 2)" >&2; exit 1 ;; esac
    # mutter takes a scale only where the monitor keeps 800 x 480 logical pixels' worth of area.
    size=${monitor%@*}
    if [ "${GNOME_SCALE:-1}" = 2 ] && [ $((${size%x*} * ${size#*x})) -lt $((4 * 800 * 480)) ]; then
        echo "with-gnome: mutter offers scale 2 only on a monitor of at least 1536000 pixels (GNOME_MONITOR=$monitor; e.g. 2560x1600)" >&2
        exit 1
    fi
    [ $# -gt 0 ] || { echo "usage: with-gnome.sh COMMAND [ARG...]" >&2; exit 2; }

    # Unix socket paths are short (108 bytes): the folder stays in /tmp.
    base=$(mktemp -d /tmp/with-gnome.XXXXXX) || exit 1
    chmod 700 "$base"
    mkdir -m 700 "$base/run" "$base/home" "$base/services" "$base/pids" "$base/logs"
    write_bus_config
    # Every process of this run carries the mark, the bus daemon and whatever the command
    # starts too: what still carries it after the end was left behind.
    export VIZZOLEN_GNOME_SESSION=$base
    run_session VIZZOLEN_GNOME_INNER "$@"

    finish_outside "${GNOME_KEEP_LOGS:-}" "VIZZOLEN_GNOME_SESSION=$base" "$rc"
fi

# ---- Inside dbus-run-session.
enter_session VIZZOLEN_GNOME_INNER

export HOME=$base/home XDG_RUNTIME_DIR=$base/run
unset XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME XDG_CACHE_HOME DISPLAY XAUTHORITY WAYLAND_SOCKET \
    DBUS_SYSTEM_BUS_ADDRESS
export WAYLAND_DISPLAY=wayland-vz XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland
# No accessibility bus (nothing would start one).
export NO_AT_BRIDGE=1 GTK_A11Y=none
export VIZZOLEN_GNOME_PIDS=$pids
monitor=${GNOME_MONITOR:-1280x800}

# The session's processes keep their settings and state in folders of their own, so that HOME
# is the command's alone; GSettings is a file there (the keyfile backend) rather than dconf,
# which only D-Bus activation would start.
daemon_env=(XDG_CONFIG_HOME="$base/daemon-config" XDG_STATE_HOME="$base/daemon-state" GSETTINGS_BACKEND=keyfile)

record_bus_pid
dbus-update-activation-environment HOME XDG_RUNTIME_DIR WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    NO_AT_BRIDGE GTK_A11Y || fail "dbus-update-activation-environment failed"

# Settings: no animations in GTK's widgets (the dialog's buttons show their state at once), new
# windows that ask for no place (the portal's dialog) in the middle of the monitor
# wherever other windows stand, and for scale 2 the feature that lets a monitor take it
# (mutter offers only scale 1 without it).
mkdir -p "$base/daemon-config/glib-2.0/settings"
{
    echo '[org/gnome/desktop/interface]'
    echo 'enable-animations=false'
    echo '[org/gnome/mutter]'
    echo 'center-new-windows=true'
    [ "${GNOME_SCALE:-1}" = 2 ] && echo "experimental-features=['scale-monitor-framebuffer']"
} >"$base/daemon-config/glib-2.0/settings/keyfile"

mkdir -m 700 "$base/daemon-state"
start_pipewire

# Its default plug-in animates every window that comes or goes unless told not to.
start mutter env MUTTER_DEBUG_DISABLE_ANIMATIONS=1 mutter --headless --wayland --wayland-display "$WAYLAND_DISPLAY" --virtual-monitor "$monitor"
await 20 "org.gnome.Mutter.ScreenCast on the bus" mutter gdbus wait --session --timeout 1 org.gnome.Mutter.ScreenCast
await 20 "\"Using public X11 display\" in mutter's log" mutter grep -q 'Using public X11 display :[0-9]' "$logs/mutter.log"
display=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$logs/mutter.log" | head -n1)
auth=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1)
[ -n "$auth" ] || fail "no $XDG_RUNTIME_DIR/.mutter-Xwaylandauth.* for Xwayland" mutter
export DISPLAY=$display XAUTHORITY=$auth
await 20 "Xwayland answering on $DISPLAY" mutter xdpyinfo
for child in $(cat "/proc/$(cat "$pids/mutter.pid")/task/"*/children 2>/dev/null); do
    grep -q Xwayland "/proc/$child/cmdline" 2>/dev/null && echo "$child" >"$pids/xwayland.pid"
done
[ -s "$pids/xwayland.pid" ] || fail "no Xwayland process under mutter" mutter
dbus-update-activation-environment DISPLAY XAUTHORITY || fail "dbus-update-activation-environment failed"

if [ "${GNOME_SCALE:-1}" = 2 ]; then
    scale_monitor() {
        # The current state names the monitor, its mode and the serial the new layout refers to.
        local state serial connector mode
        state=$(gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig \
            -m org.gnome.Mutter.DisplayConfig.GetCurrentState) || return 1
        serial=$(sed -n 's/^(uint32 \([0-9]*\),.*/\1/p' <<<"$state")
        connector=$(grep -o "\[((['\"][^'\"]*['\"]" <<<"$state" | head -n1 | sed "s/^\[((['\"]//; s/['\"]$//")
        mode=$(grep -o "\[(['\"][^'\"]*['\"], [0-9]*, [0-9]*, [0-9.]*, [0-9.]*, \[[^]]*\], {[^}]*'is-current'" <<<"$state" |
            head -n1 | sed "s/^\[(['\"]//; s/['\"],.*//")
        [ -n "$serial" ] && [ -n "$connector" ] && [ -n "$mode" ] || return 1
        gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig \
            -m org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig "$serial" 1 \
            "[(0, 0, 2.0, uint32 0, true, [('$connector', '$mode', @a{sv} {})])]" "@a{sv} {}" >/dev/null
    }
    scale_monitor >>"$logs/displayconfig.log" 2>&1 || fail "mutter did not take scale 2 (DisplayConfig)" displayconfig
fi

start permission-store /usr/libexec/xdg-permission-store --replace
await 10 "org.freedesktop.impl.portal.PermissionStore on the bus" permission-store \
    gdbus wait --session --timeout 1 org.freedesktop.impl.portal.PermissionStore
if [ "${GNOME_NO_PORTAL_BACKEND:-}" != 1 ] && [ "${GNOME_NO_PORTAL:-}" != 1 ]; then
    start portal-gnome /usr/libexec/xdg-desktop-portal-gnome
    await 20 "org.freedesktop.impl.portal.desktop.gnome on the bus" portal-gnome \
        gdbus wait --session --timeout 1 org.freedesktop.impl.portal.desktop.gnome
fi
if [ "${GNOME_NO_PORTAL:-}" != 1 ]; then
    start portal /usr/libexec/xdg-desktop-portal
    await 20 "org.freedesktop.portal.Desktop on the bus" portal \
        gdbus wait --session --timeout 1 org.freedesktop.portal.Desktop
fi

run_command "$@"
