# shellcheck shell=bash
# Sourced by the image's check and bench/container: the options this machine's podman needs before
# any container starts, found by starting the image with a bad argument until it gets as far as
# the server's own message (status 1). Each one works around a refusal of the machine, not of the
# image, and changes nothing that is checked.
# podmanoptions IMAGE: sets opts (the options) and workarounds (each one, with the refusal it
# answers); returns 1, with podman's last message in podmanerror, when podman cannot run it.
podmanoptions() {
    local image=$1 status
    opts=() workarounds=() podmanerror=""
    for _ in 1 2 3; do
        status=0
        podmanerror=$(podman run --rm "${opts[@]}" "$image" 0 2>&1 >/dev/null) || status=$?
        [ "$status" -ne 1 ] || return 0
        if [[ "${podmanerror,,}" == *rlimit* ]] && [[ " ${opts[*]} " != *" --ulimit "* ]]; then
            # podman raises the open files and processes limits, which needs CAP_SYS_RESOURCE.
            opts+=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024)
            workarounds+=("explicit --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 (podman's raised defaults refused: $(head -1 <<<"$podmanerror"))")
        elif [[ "$podmanerror" == *cgroup* ]] && [[ " ${opts[*]} " != *" --runtime "* ]] && command -v runc >/dev/null; then
            opts+=(--runtime runc)
            workarounds+=("--runtime runc (the default runtime refused: $(head -1 <<<"$podmanerror"))")
        else
            return 1
        fi
    done
    return 1
}
