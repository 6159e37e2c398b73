# shellcheck shell=bash disable=SC2154 # scratch, leader, replies, lost and the like: the check's
# Steps of tests/system/check (sourced by it, with its helpers) on what becomes of the request log
# when its reader fails: the namespace's journald stopped, killed or restarted under load, its
# sockets stopped and started, its configuration emptied, the log file's fatal messages, and the
# namespace's journal on remove and purge beside the host's own.

journald() { inside systemctl show -p "$1" --value systemd-journald@morvalen.service; }
# A line of the running server taken by a journald of the namespace other than the one given,
# since that one started.
resumed() { # old-journald-pid
    local pid since
    pid=$(journald MainPID)
    [ "$pid" != 0 ] && [ "$pid" != "$1" ] || return 1
    since=$(date -d "$(journald ExecMainStartTimestamp)" +%s) || return 1
    inside journalctl --namespace=morvalen -t Morvalen "_SYSTEMD_INVOCATION_ID=$(invocation)" --since="@$since" \
        -q -o cat -n 1 | grep -qE "$(requestline)"
}
# A run's line numbers, as journalnumbers gives them, but what journalctl could read of files that a
# journald stopped or killed left as they were (it reads on, and ends with "Failed to get data").
readable() { journalnumbers "$1" || true; }
# As settled, on what journalctl could read: sets count once it held still for a second.
settledreadable() { # invocation
    count=-1
    local previous
    for _ in $(seq 120); do
        previous=$count
        count=$(readable "$1" | wc -l)
        [ "$count" = "$previous" ] && break
        sleep 1
    done
}

# The numbers of a run's lines that journald took from a time on.
takensince() { # invocation epoch
    inside journalctl --namespace=morvalen -t Morvalen "_SYSTEMD_INVOCATION_ID=$1" --since="@$2" -o cat |
        sed -nE "s/$(requestline '([0-9]+)')/\\1/p" || true
}
# The numbers on standard input run on by one each from the one after the number given.
runson() { awk -v last="$1" '$1 != last + 1 { bad = 1; exit } { last = $1 } END { exit bad }'; }

# The namespace's journald stopped, killed or restarted while the server answers 4 clients with 64
# requests in flight each for 25 s: the lines resume within seconds, under a journald of the namespace
# that systemd started again, and every reply from then on has its line.
journalfault() { # stop | kill | restart
    local how=$1 oldpid loadpid inv restarts t took last from previous lostnote
    checkstep "the namespace's journald: $how under load"
    waitfor 10 "port 37 not bound before the fault" serving
    inv=$(invocation)
    restarts=$(property NRestarts)
    inside loadgen 37 4 64 25 >"$scratch/load" 2>&1 &
    loadpid=$!
    waitfor 10 "no line under load before the fault" sh -c "[ -n \"\$(nsenter -t $leader -a journalctl --namespace=morvalen -t Morvalen _SYSTEMD_INVOCATION_ID=$inv -q -o cat -n 1)\" ]"
    oldpid=$(journald MainPID)
    [ "$oldpid" != 0 ] || fail "no journald in the namespace under load"
    t=$(now)
    case "$how" in
        # (systemctl warns that the sockets can start it again, as they should)
        stop) inside systemctl stop systemd-journald@morvalen.service 2>/dev/null ;;
        kill) inside kill -9 "$oldpid" ;;
        restart) inside systemctl restart systemd-journald@morvalen.service ;;
    esac
    # Most often within 15 s, but over 30 s once on a machine loaded with three other CI runs: the
    # bound is far beyond both. The units' state is the one at the deadline.
    local deadline=$(($(date +%s) + 120))
    until resumed "$oldpid" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$deadline" ] ||
            fail "no line of the server's taken by a new journald of the namespace within 120 s of the $how: $(inside systemctl status --no-pager -n 5 morvalen.service systemd-journald@morvalen.service 2>&1)"
        sleep 0.1
    done
    took=$(since "$t")
    wait "$loadpid" || fail "loadgen: $(cat "$scratch/load")"
    [ "$(inside systemctl is-active systemd-journald@morvalen.service)" = active ] || fail "the namespace's journald is $(inside systemctl is-active systemd-journald@morvalen.service) after the $how"
    # The lines the fault cost a server that went on: the gaps among the numbers journald took
    # from the fault on.
    lostnote=""
    if [ "$(invocation)" = "$inv" ]; then
        lostnote=", $(takensince "$inv" "$t" | awk 'NR == 1 { first = $1 } { n++; last = $1 } END { print last - first + 1 - n }') of its lines lost at the $how"
    fi
    # Every reply from then on has its line, numbered on from the last before it without a gap
    # (read by the time journald took them: at the bound it deletes the oldest, the run's first).
    waitfor 10 "port 37 not bound after the $how" serving
    inv=$(invocation)
    settledreadable "$inv"
    last=$(readable "$inv" | tail -1)
    from=$(now)
    burst
    for _ in $(seq 240); do
        count=$(takensince "$inv" "$from" | wc -l)
        [ "$count" -lt "$replies" ] || break
        sleep 0.5
    done
    previous=-1
    for _ in $(seq 60); do
        [ "$count" = "$previous" ] && break
        previous=$count
        sleep 1
        count=$(takensince "$inv" "$from" | wc -l)
    done
    [ "$count" -ge "$replies" ] && [ "$count" -le $((replies + lost)) ] ||
        fail "after the $how: $count lines for $replies replies and $lost lost"
    takensince "$inv" "$from" | runson "$last" || fail "after the $how, the lines do not run on from $last without a gap"
    echo "journald $how under load: lines resumed $took s after it, under journald pid $(journald MainPID) (was $oldpid); server restarts: $(($(property NRestarts) - restarts))$lostnote; then $replies replies in at most 3 s, $count lines numbered on from $last without a gap"
}

# Whether the container's systemd has no job queued.
nojobs() { [ -z "$(inside systemctl list-jobs --no-legend)" ]; }
# Stops the units given until none is active. A stop that systemd does not carry out whole (a job
# of it canceled by another that a unit of the namespace queued meanwhile, on a loaded machine) is
# said, with what systemctl said, and tried again once systemd has no job left, up to 3 times.
stopunits() { # unit...
    local try
    for try in 1 2 3; do
        inside systemctl stop "$@" >"$scratch/stop" 2>&1 && ! inside systemctl is-active -q "$@" && return 0
        echo "stop, try $try of 3: systemctl stop $* left $(inside systemctl is-active "$@" | paste -sd' '): $(grep -v "triggering units are still active\|^morvalen\.socket$" "$scratch/stop" | paste -sd' ')"
        waitfor 30 "systemd still has jobs" nojobs
    done
    fail "systemctl stop $* did not hold in 3 tries"
}

# Stopping the namespace's sockets stops the service (its lines would have nowhere to go); starting
# them again starts it. A stop of the service itself is not undone by anything the namespace does.
socketsfollow() {
    local pid
    checkstep "the namespace's sockets stopped and started"
    pid=$(mainpid)
    stopunits systemd-journald@morvalen.socket systemd-journald-varlink@morvalen.socket
    [ "$(inside systemctl is-active morvalen.service)" = inactive ] ||
        fail "with its journal's sockets stopped the service is $(inside systemctl is-active morvalen.service)"
    inside systemctl start systemd-journald@morvalen.socket systemd-journald-varlink@morvalen.socket
    waitfor 10 "not serving once the sockets were started again" replaced "$pid"
    waitfor 10 "port 37 not bound once the sockets were started again" serving
    asktime >/dev/null || fail "rdate got no time once the sockets were started again"
    waitfor 10 "no line once the sockets were started again" sh -c "[ \"\$(nsenter -t $leader -a journalctl --namespace=morvalen -t Morvalen _SYSTEMD_INVOCATION_ID=$(invocation) -q -o cat | sed -nE 's/$(requestline '([0-9]+)')/\\1/p')\" = 0 ]"
    inside systemctl stop morvalen.service
    inside systemctl restart systemd-journald@morvalen.service
    waitfor 10 "systemd still has jobs" nojobs
    [ "$(inside systemctl is-active morvalen.service)" = inactive ] ||
        fail "stopped, then the namespace's journald restarted: the service is $(inside systemctl is-active morvalen.service)"
    inside systemctl start morvalen.service
    waitfor 10 "port 37 not bound after the start" serving
    echo "journal's sockets: stopping them stopped the service (inactive), starting them again started it (pid $pid replaced by $(mainpid), its first line numbered 0); systemctl stop morvalen held through a restart of the namespace's journald"
}

# An emptied /etc/systemd/journald@morvalen.conf (an operator's slip, or the file an older package
# left) takes nothing from the package's bound, a drop-in of journald's: the long flood that
# follows checks the namespace against it.
emptiedconf() {
    checkstep "an emptied journald@morvalen.conf"
    inside truncate -s 0 /etc/systemd/journald@morvalen.conf
    inside systemctl restart systemd-journald@morvalen.service
    waitfor 10 "port 37 not bound after the namespace's journald restarted" serving
    asktime >/dev/null || fail "rdate got no time after the namespace's journald restarted"
    echo "emptied bound: /etc/systemd/journald@morvalen.conf emptied and the namespace's journald restarted (the long flood checks its bound)"
}

# With the log file, the server's fatal messages go to the journal, not among the request lines:
# one made for real by a drop-in of the operator's that gives the server a port beside its socket.
logfilefatal() {
    local message="can't serve port 3737: standard input is a socket to serve" before
    checkstep "a log file: a fatal message"
    fatals() {
        inside journalctl --namespace=morvalen -u morvalen.service -t Morvalen -o cat | grep -cxF "$message" || true
    }
    before=$(fatals)
    printf '%s\n' '[Service]' 'ExecStart=' 'ExecStart=/usr/sbin/Morvalen 3737' |
        inside tee /etc/systemd/system/morvalen.service.d/argument.conf >/dev/null
    inside systemctl daemon-reload
    inside systemctl restart morvalen.service >/dev/null 2>&1 || true
    waitfor 20 "no '$message' in the journal with the log file: $(inside tail -n 3 /var/log/morvalen/current)" \
        sh -c "[ \"\$(nsenter -t $leader -a journalctl --namespace=morvalen -u morvalen.service -t Morvalen -o cat | grep -cxF \"$message\")\" -gt $before ]"
    ! inside grep -qvE "$(requestline "" 127.0.0.1)" /var/log/morvalen/current ||
        fail "other than request lines in the log file: $(inside grep -vE "$(requestline "" 127.0.0.1)" /var/log/morvalen/current | head -3)"
    inside rm /etc/systemd/system/morvalen.service.d/argument.conf
    inside systemctl daemon-reload
    inside systemctl reset-failed morvalen.service
    inside systemctl restart morvalen.service || fail "systemctl restart once the argument was gone"
    waitfor 30 "not serving 30 s after the argument was gone" serving
    echo "log file: with a port argument beside the socket, '$message' in journalctl --namespace=morvalen -u morvalen, none but request lines in /var/log/morvalen/current"
}

# The host's own journal, on disk, holds an entry written before the remove and the purge.
hostentry() { inside journalctl -D "/var/log/journal/$(inside cat /etc/machine-id)" -u morvalen-check-host.service -o cat | grep -qxF "$hostmarker"; }
namespacejournal() { inside sh -c 'ls -d /var/log/journal/*.morvalen' 2>/dev/null; }
beforeremove() {
    hostmarker="host $$ $(date +%s%N)"
    inside systemd-run --quiet --wait --unit=morvalen-check-host /bin/echo "$hostmarker" >/dev/null ||
        fail "systemd-run of the host's entry"
    inside journalctl --flush
    waitfor 10 "the entry is not in the host's journal in /var/log/journal" hostentry
    nsfolder=$(namespacejournal) || fail "no namespace journal in /var/log/journal before remove"
}
afterremove() {
    [ "$(namespacejournal)" = "$nsfolder" ] || fail "remove took the namespace's journal $nsfolder"
    inside journalctl -D "$nsfolder" -t Morvalen -q -o cat -n 1 | grep -qE "$(requestline)" ||
        fail "no request line left in $nsfolder after remove"
}
afterpurge() {
    ! namespacejournal >/dev/null || fail "the namespace's journal is left after purge: $(namespacejournal)"
    hostentry || fail "the host's journal lost the entry written before the purge: $(inside ls /var/log/journal 2>&1)"
}

# The namespace's journal on a file system far smaller than its bound (64 MiB, a tmpfs in the
# container's mounts), under 8 requests in flight for 30 s: the server goes on answering, rdate is
# answered after it, and the namespace's journald fills no journal with its failures.
smallfs() {
    local folder before seconds=30 busy=0 previous current load used storm
    checkstep "a small file system under the journal"
    folder=/var/log/journal/$(inside cat /etc/machine-id).morvalen
    stopunits morvalen.service systemd-journald@morvalen.service systemd-journald@morvalen.socket \
        systemd-journald-varlink@morvalen.socket
    inside mount -t tmpfs -o size=64M,mode=2755 morvalen-small "$folder"
    inside chgrp systemd-journal "$folder"
    inside systemctl start morvalen.service
    waitfor 10 "port 37 not bound on the small file system" serving
    before=$(inside journalctl -q -o cat | grep -c 'No space left' || true)
    inside loadgen 37 1 8 "$seconds" >"$scratch/load" 2>&1 &
    load=$!
    previous=$(udpsent)
    # The seconds with replies, once the file system is full (after the first 10 s).
    for s in $(seq "$seconds"); do
        sleep 1
        current=$(udpsent)
        [ "$s" -le 10 ] || [ $((current - previous)) -lt 2000 ] || busy=$((busy + 1))
        previous=$current
    done
    wait "$load" || fail "loadgen: $(cat "$scratch/load")"
    used=$(inside df -B1 --output=used "$folder" | tail -1)
    waitfor 10 "rdate got no time within 10 s of the load on the small file system" asktime
    storm=$(($(inside journalctl -q -o cat | grep -c 'No space left' || true) - before))
    stopunits morvalen.service systemd-journald@morvalen.service systemd-journald@morvalen.socket \
        systemd-journald-varlink@morvalen.socket
    inside umount "$folder"
    inside systemctl start morvalen.service
    waitfor 10 "port 37 not bound once the small file system was gone" serving
    [ "$busy" -ge 5 ] || fail "on the small file system the server answered in only $busy of the last $((seconds - 10)) s"
    [ "$storm" -le 10 ] || fail "on the small file system the system journal took $storm 'No space left' messages"
    echo "small file system: the namespace on 64 MiB ($((used >> 20)) MiB used at the end), $(sed -n 's/.*replies_per_s=\([0-9]*\).*/\1/p' "$scratch/load") replies/s over $seconds s, replies in $busy of the last $((seconds - 10)) s, rdate answered after; $storm 'No space left' messages in the system journal"
}
