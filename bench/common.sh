# shellcheck shell=bash disable=SC2154 # the sourcing script sets what the header names
# Sourced by the benchmark scripts, from the repository's top: free ports, the cores of the load
# generator, the rounds of load and the figures read from them. The script sets threads, window,
# seconds and rounds, scratch (where each run's output goes), loadgen, kinds (the servers' names)
# and port (each server's port, by name).

freeport() { python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 0)); print(s.getsockname()[1])'; }

# The cores the run may use: all of the machine's, or those it was given (taskset, a cpuset), so
# that a run kept off some cores stays off them. The servers share the first, and only one is
# loaded at a time; the load generator has the others, when there are others.
cores=()
for range in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr , ' '); do
    mapfile -t -O "${#cores[@]}" cores < <(seq "${range%-*}" "${range#*-}")
done
cpus=${#cores[@]}
# shellcheck disable=SC2034 # for the scripts that source this
servercore=${cores[0]}
loadcpu=()
[ "$cpus" -ge 2 ] && loadcpu=(taskset -c "$(IFS=,; echo "${cores[*]:1}")")

# Rounds alternate between the servers, so that a slower moment of the machine is shared.
load() { # what threads window seconds
    local k
    for _ in $(seq "$rounds"); do
        for k in "${kinds[@]}"; do
            "${loadcpu[@]}" "$loadgen" "${port[$k]}" "$2" "$3" "$4" >>"$scratch/$k-$1"
        done
    done
}

# A field of the load generator's lines for a server and a load: its mean, or its sum.
value() { sed -n "s/.*\b$2=\([0-9.]*\).*/\1/p" "$scratch/$1" | awk '{ s += $1; n++ } END { printf "%.1f", s / n }'; }
total() { sed -n "s/.*\b$2=\([0-9]*\).*/\1/p" "$scratch/$1" | awk '{ s += $1 } END { print s }'; }

# The run's first lines: the machine (and what follows it) and the loads.
header() { # extra
    echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $cpus cores, Linux $(uname -r)$1"
    echo "saturation: $threads client threads x $window in flight, $rounds x ${seconds} s each; one in flight: $rounds x $((seconds / 2)) s each"
}
