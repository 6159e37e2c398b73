# shellcheck shell=bash
# The shell checks' shared library, sourced by each check that needs a part of it.

# Where a container and everything it starts are tracked: a cgroup of the given name below the
# caller's own, in each hierarchy that tracks processes (on a hybrid host the named systemd one
# and the unified one; on a unified host the one). Booted containers in cgroups of their own never
# share a unit's cgroup with another check's container, nor count its processes.
cgroupdirs() { # name
    local hierarchy path
    while IFS=: read -r _ hierarchy path; do
        path=${path%/}
        case "$hierarchy" in
            name=systemd) echo "/sys/fs/cgroup/systemd$path/$1" ;;
            "")
                if [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
                    echo "/sys/fs/cgroup/unified$path/$1"
                elif [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
                    echo "/sys/fs/cgroup$path/$1"
                fi
                ;;
        esac
    done </proc/self/cgroup
}
# Moves the shell that calls it (a subshell, which then execs the container) into the cgroup of
# that name.
cgroupenter() { # name
    local dir
    for dir in $(cgroupdirs "$1"); do
        mkdir -p "$dir"
        echo "$BASHPID" >"$dir/cgroup.procs"
    done
}
# Removes the cgroup of that name, once what ran in it has ended; whatever is left in it (a
# container killed before it could power off) is killed first: all of it was started in it.
dropcgroup() { # name
    local dir
    for dir in $(cgroupdirs "$1"); do
        [ -d "$dir" ] || continue
        for _ in $(seq 50); do
            find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
            [ -d "$dir" ] || break
            [ ! -e "$dir/cgroup.kill" ] || echo 1 >"$dir/cgroup.kill" 2>/dev/null || true
            sleep 0.1
        done
    done
}
