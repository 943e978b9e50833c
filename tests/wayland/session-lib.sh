# The shell functions that with-gnome.sh and with-kde.sh share; sourced by both. The script sets
# `harness` (its name, the start of all it says) and `compositor` (the PIDNAME of the process
# whose child Xwayland is) before sourcing; inside the session also `base`, `pids`, `logs`, `out`
# and the `started` list that its own start() fills.

# A bounded wait: WHAT is said when it gives up.
#   await SECONDS WHAT PIDNAME COMMAND...   (PIDNAME: the process whose death ends the wait early)
await() {
    local limit=$1 what=$2 name=$3
    shift 3
    local deadline=$((SECONDS + limit))
    while :; do
        "$@" >/dev/null 2>&1 && return 0
        if [ -n "$name" ] && ! alive "$(cat "$pids/$name.pid" 2>/dev/null)"; then
            fail "$name ended while waiting for $what" "$name"
        fi
        [ "$SECONDS" -ge "$deadline" ] && fail "no $what within $limit s" "$name"
        sleep 0.05
    done
}

# What is said to the command's stderr (fd 3 inside the session, where the shell's own stderr
# goes to a log: bash reports every background job that dies of a signal, and GNOME's portal
# backend does at teardown).
say() { echo "$harness: $*" >&"${out:-2}"; }

fail() {
    say "$1"
    if [ -n "${2:-}" ] && [ -s "$logs/$2.log" ]; then
        say "the end of $2's log:"
        tail -n 20 "$logs/$2.log" | sed 's/^/    /' >&"${out:-2}"
    fi
    exit 1
}

# Running and not a zombie.
alive() {
    [ -n "$1" ] || return 1
    local state
    state=$(sed -n 's/^[0-9]* (.*) \([A-Z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# ---- Outside the session bus.

# write_bus_config: the private session bus's configuration, $base/bus.conf: it listens in
# $base/run and activates only from the empty $base/services.
write_bus_config() {
    cat >"$base/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$base/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$base/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">20000</limit>
</busconfig>
BUS
}

# run_session INNER COMMAND...: this script again inside a private session bus (dbus-run-session
# with $base/bus.conf), INNER=$base in its environment, and waits for it; its status in `rc`.
run_session() {
    local inner=$1
    shift
    # The bus daemon's own complaints (it cannot raise its file limit here) go to its log.
    printf '#!/bin/sh\nexec dbus-daemon "$@" 2>>"%s"\n' "$base/logs/dbus-daemon.log" >"$base/dbus-daemon"
    chmod 700 "$base/dbus-daemon"
    env "$inner=$base" dbus-run-session --config-file="$base/bus.conf" --dbus-daemon="$base/dbus-daemon" \
        -- "$0" "$@" &
    session=$!
    # A signal to this script (ctest's time-out) ends the command and so the session, in order.
    stop_inner() { [ -s "$base/inner.pid" ] && kill -TERM "$(cat "$base/inner.pid")" 2>/dev/null; }
    trap 'stop_inner' TERM INT HUP
    while :; do
        wait "$session"
        rc=$?
        alive "$session" || break
    done
}

# finish_outside KEEP_LOGS_DIR MARK RC: the logs kept if asked, whatever still carries MARK
# (NAME=VALUE in its environment) stopped by its PID, the folder removed; exits with RC.
finish_outside() {
    local keep=$1 mark=$2 rc=$3 e p left=()
    if [ -n "$keep" ]; then
        mkdir -p "$keep" && cp -p "$base"/logs/*.log "$keep"/ 2>/dev/null
    fi
    for e in /proc/[0-9]*/environ; do
        p=${e#/proc/}
        p=${p%/environ}
        [ "$p" = $$ ] && continue
        tr '\0' '\n' 2>/dev/null <"$e" | grep -qxF "$mark" && alive "$p" && left+=("$p")
    done
    if [ ${#left[@]} -gt 0 ]; then
        for p in "${left[@]}"; do
            echo "$harness: left running after teardown: $p ($(cat "/proc/$p/comm" 2>/dev/null)), stopped now" >&2
            kill -TERM "$p" 2>/dev/null
        done
        sleep 1
        for p in "${left[@]}"; do alive "$p" && kill -KILL "$p" 2>/dev/null; done
    fi
    rm -rf "$base"
    exit "$rc"
}

# ---- Inside dbus-run-session.

# enter_session INNER: `base` from the variable INNER (then dropped), `pids` and `logs`; this
# shell's PID in $base/inner.pid; what is said goes to fd 3 (the caller's stderr), the shell's
# own stderr to logs/$harness.log; no core files (a portal may crash at teardown); the session
# torn down on exit and on TERM, INT and HUP.
enter_session() {
    base=${!1}
    unset "$1"
    pids=$base/pids
    logs=$base/logs
    echo $$ >"$base/inner.pid"
    exec 3>&2 2>>"$logs/$harness.log"
    out=3
    ulimit -c 0
    started=()
    trap teardown EXIT
    trap 'exit 143' TERM
    trap 'exit 130' INT
    trap 'exit 129' HUP
}

# start NAME COMMAND...: in the background, with the script's `daemon_env` (NAME=VALUE...) in its
# environment, its output in logs/NAME.log, its PID in pids/NAME.pid.
start() {
    local name=$1
    shift
    env "${daemon_env[@]}" "$@" >"$logs/$name.log" 2>&1 3>&- &
    echo $! >"$pids/$name.pid"
    started+=("$name")
}

# stop PID NAME: TERM, then KILL after 5 s; a child of ours is reaped.
stop() {
    local pid=$1 name=$2 i
    if ! alive "$pid"; then
        wait "$pid" 2>/dev/null
        echo "$name ($pid) had ended before teardown: status $?" >&2
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 1 100); do
        alive "$pid" || break
        sleep 0.05
    done
    if alive "$pid"; then
        say "$name ($pid) did not stop on TERM within 5 s; killed"
        kill -KILL "$pid" 2>/dev/null
        sleep 0.1
    fi
    wait "$pid" 2>/dev/null
    echo "$name ($pid) stopped: status $?" >&2
    return 0
}

# The command, then what was started, last first.
teardown() {
    trap - EXIT TERM INT HUP
    [ -n "${command_pid:-}" ] && stop "$command_pid" command
    local i name pid
    for ((i = ${#started[@]} - 1; i >= 0; i--)); do
        name=${started[i]}
        pid=$(cat "$pids/$name.pid")
        stop "$pid" "$name"
        if [ "$name" = "$compositor" ] && [ -s "$pids/xwayland.pid" ]; then
            # Xwayland is the compositor's child and goes with it; should the compositor have
            # died, it is stopped here, by the PID it had (no longer our child, so not reaped here).
            pid=$(cat "$pids/xwayland.pid")
            if alive "$pid" && grep -q Xwayland "/proc/$pid/cmdline" 2>/dev/null; then
                stop "$pid" xwayland
            fi
        fi
    done
}

# The bus daemon's PID into pids/dbus-daemon.pid (it was started by dbus-run-session, not here).
record_bus_pid() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.DBus 2>/dev/null |
        sed -n 's/^(uint32 \([0-9]*\),)$/\1/p' >"$pids/dbus-daemon.pid"
}

wireplumber_up() { pw-dump 2>/dev/null | grep -q '"application.name": "WirePlumber"'; }

# pipewire, then wireplumber, each once it is up.
start_pipewire() {
    start pipewire pipewire
    await 10 "pipewire socket $XDG_RUNTIME_DIR/pipewire-0" pipewire test -S "$XDG_RUNTIME_DIR/pipewire-0"
    start wireplumber wireplumber
    await 10 "WirePlumber client on pipewire" wireplumber wireplumber_up
}

# run_command COMMAND...: runs it (its stderr the caller's) and exits with its status; the EXIT
# trap then tears the session down.
run_command() {
    "$@" 2>&3 3>&- &
    command_pid=$!
    while :; do
        wait "$command_pid"
        rc=$?
        alive "$command_pid" || break
    done
    command_pid=
    exit "$rc"
}
