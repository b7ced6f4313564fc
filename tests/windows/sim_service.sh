#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts and stops a krt-sim in the background for the Windows tests under wine, which cannot
# start a Linux program themselves. The test fixtures of CTest call it.
#
#   sim_service.sh start STATE_DIR KRT_SIM [ARG]...   start KRT_SIM (an absolute path) with
#                                                      ARGs in STATE_DIR; returns once it
#                                                      serves every --link and --control path
#   sim_service.sh stop STATE_DIR                      stop the krt-sim started in STATE_DIR
#
# STATE_DIR keeps the process id and the program's output. Every wait is bounded.
set -eu

command=$1
state=$2
shift 2
pidfile=$state/pid

# True while process $1 runs the simulator. A process that has ended but is not yet reaped
# (it is no child of ours) has an empty command line.
alive() {
    cmdline=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
    case $cmdline in *krt-sim*) return 0 ;; *) return 1 ;; esac
}

# True when the process recorded in the pid file is alive and is the simulator we started.
running() {
    [ -f "$pidfile" ] || return 1
    pid=$(cat "$pidfile")
    [ -n "$pid" ] && alive "$pid"
}

stop() {
    if running; then
        pid=$(cat "$pidfile")
        kill -TERM "$pid" 2>/dev/null || true
        i=0
        while alive "$pid" && [ $i -lt 50 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        if alive "$pid"; then
            echo "sim_service: krt-sim $pid did not stop, killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$pidfile"
}

case $command in
    start)
        mkdir -p "$state"
        stop  # one left behind by an interrupted run
        program=$1
        links=""
        previous=""
        for arg in "$@"; do
            case $previous in
                --link | --control)
                    mkdir -p "$(dirname "$arg")"
                    links="$links $arg"
                    ;;
            esac
            previous=$arg
        done
        # Away from the caller's output, so that CTest does not wait for it to end, and in
        # STATE_DIR, where it keeps the files it is asked to.
        (cd "$state" && exec "$@" </dev/null >out.log 2>&1) &
        echo $! >"$pidfile"
        i=0
        while :; do
            # krt-sim prints its slave path once it serves.
            ready=1
            [ -s "$state/out.log" ] || ready=0
            for link in $links; do
                [ -L "$link" ] || ready=0
            done
            [ $ready -eq 1 ] && break
            if ! running || [ $i -ge 100 ]; then
                echo "sim_service: $program did not come up:" >&2
                cat "$state/out.log" >&2
                stop
                exit 1
            fi
            sleep 0.1
            i=$((i + 1))
        done
        echo "krt-sim $(cat "$pidfile") serving: $(head -n 1 "$state/out.log")"
        ;;
    stop)
        stop
        ;;
    *)
        echo "usage: sim_service.sh start|stop STATE_DIR [KRT_SIM ARG...]" >&2
        exit 2
        ;;
esac
