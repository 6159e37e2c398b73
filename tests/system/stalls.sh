# shellcheck shell=bash disable=SC2154 # leader, scratch: the check's
# Sourced by tests/system/check: how steadily the server answers under a flood, as the longest
# time it wrote no log line (every answer follows its line's write, so a write that does not
# progress is a time with no answer). Sampled from the host every 50 ms through the server's
# /proc/PID/io, the server found by its pid namespace: a figure the check prints, not a verdict,
# as it depends on the machine's load.

# The server's host pid: the process whose pid in the container's namespace is the unit's MainPID.
serverhostpid() {
    local main ns p
    main=$(inside systemctl show -p MainPID --value morvalen.service)
    ns=$(readlink "/proc/$leader/ns/pid")
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] || continue
        [ "$(awk '/^NSpid:/ { print $NF }' "$p/status" 2>/dev/null)" = "$main" ] || continue
        echo "${p#/proc/}"
        return 0
    done
    return 1
}

# Starts sampling the server's bytes written; sets sampler, the sampling process.
startstalls() {
    local pid
    pid=$(serverhostpid) || fail "no server process found for the stall figures"
    while [ -r "/proc/$pid/io" ]; do
        echo "$(date +%s.%N) $(awk '/^wchar:/ { print $2 }' "/proc/$pid/io")"
        sleep 0.05
    done >"$scratch/progress" 2>/dev/null &
    sampler=$!
}

# Ends the sampling; sets stalls to the longest time without a log line and the whole seconds
# without one. (In the check's own shell, not a command substitution: only the shell that started
# the sampler may stop it.)
stopstalls() {
    stopchild "$sampler"
    # shellcheck disable=SC2034 # the check's, which prints it
    stalls=$(awk 'NR == 1 { last = $1; bytes = $2; seen[int($1)] = 1; moved[int($1)] = 1; next }
        { t = $1; seen[int(t)] = 1
          if ($2 != bytes) { if (t - last > longest) longest = t - last; last = t; bytes = $2; moved[int(t)] = 1 } }
        END { if (t - last > longest) longest = t - last
              for (s in seen) { n++; if (!(s in moved)) idle++ }
              printf "longest %.2f s without a log line; %d of %d seconds without any\n", longest, idle, n }' \
        "$scratch/progress")
}
