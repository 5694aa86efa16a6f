#!/usr/bin/env bash
# Many stacks over several machines with GNU parallel, on this one machine: an sshd per loopback
# address (127.0.0.2, 127.0.0.3, ...) stands for each further machine, each with its own working
# folder, and one more for a file server. All of it is started here and torn down at the end; no
# other address is used.
#
# Three ways, each on the same set of stacks (folders of frames made by the project's generator):
#   one machine     parallel -j1 on this machine alone
#   shared folder   parallel --sshlogin: each machine stacks in the one folder, which it sees
#                   through an sshfs mount of its own from the file server, as machines sharing a
#                   folder over the network do (a lock taken through one mount is not seen
#                   through another)
#   copied          parallel --sshlogin --transferfile/--return/--cleanup: each series copied to
#                   the machine's working folder, the result copied back, the copy removed
# For each: the time, whether every result is a TIFF of the right size, and what is left behind
# (scratch folders or partial results anywhere, copies on a machine, stray tools).
#
# Usage: bench/many_machines.sh [--machines N] [--stacks N] [--frames N] [--size WxH] [--rounds N]
#        (defaults 2 machines, 6 stacks of 5 frames of 1200x675, 2 rounds; needs root for sshd)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi
machines=2 stacks=6 frames=5 size=1200x675 rounds=2
while (($# > 0)); do
    case $1 in
        --machines) machines=$2; shift 2 ;;
        --stacks) stacks=$2; shift 2 ;;
        --frames) frames=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 1 ;;
    esac
done
stacker=$PWD/build/release/focus_stacker
[[ -x $stacker ]] || { echo "build the release preset first" >&2; exit 1; }
for program in parallel rsync ssh /usr/sbin/sshd ssh-keygen sshfs fusermount identify; do
    command -v "$program" >/dev/null || { echo "needs $program" >&2; exit 1; }
done

work=$PWD/build/bench/many_machines
rm -rf "$work" && mkdir -p "$work"
sshd_pids=()
mounts=()
tear_down() {
    for mount in "${mounts[@]}"; do
        fusermount -u "$mount" 2>/dev/null || true
    done
    for pid in "${sshd_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap tear_down EXIT

# The machines: 127.0.0.2 ... each run every command (the jobs, and rsync's copies) in a working
# folder of its own; the last address is the file server, which serves the stacks over sftp.
mkdir -p /run/sshd "$work/keys"
ssh-keygen -q -t ed25519 -N '' -f "$work/keys/host" >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$work/keys/client" >/dev/null
cp "$work/keys/client.pub" "$work/keys/authorized_keys"
ssh_config=$work/ssh_config
: >"$ssh_config"
server=$((machines + 2))
logins=()
for ((m = 2; m <= server; m++)); do
    home=$work/machine_$m
    mkdir -p "$home"
    {
        echo "ListenAddress 127.0.0.$m:2222"
        echo "HostKey $work/keys/host"
        echo "AuthorizedKeysFile $work/keys/authorized_keys"
        echo "PermitRootLogin prohibit-password"
        echo "PasswordAuthentication no"
        echo "StrictModes no"
        echo "PidFile $work/sshd_$m.pid"
        if ((m == server)); then
            echo "Subsystem sftp internal-sftp"
        else
            echo "ForceCommand cd $home && exec /bin/bash -c \"\$SSH_ORIGINAL_COMMAND\""
            logins+=("1/machine_$m")
        fi
    } >"$work/sshd_$m.conf"
    /usr/sbin/sshd -D -f "$work/sshd_$m.conf" -E "$work/sshd_$m.log" &
    sshd_pids+=($!)
    {
        echo "Host machine_$m"
        echo "    HostName 127.0.0.$m"
        echo "    Port 2222"
        echo "    User $(id -un)"
        echo "    IdentityFile $work/keys/client"
        echo "    StrictHostKeyChecking no"
        echo "    UserKnownHostsFile /dev/null"
        echo "    LogLevel ERROR"
        echo "    BatchMode yes"
    } >>"$ssh_config"
done
ssh_command="ssh -F $ssh_config"
for ((m = 2; m <= server; m++)); do
    for _ in $(seq 50); do
        $ssh_command "machine_$m" true 2>/dev/null && break
        sleep 0.1
    done
done
sshlogins=$(IFS=,; echo "${logins[*]}")

echo "making $stacks stacks of $frames frames of $size ..."
examples/make_focus_series.sh --frames "$frames" --size "$size" "$work/series" >/dev/null
make_stacks() {
    rm -rf "$work/stacks" && mkdir -p "$work/stacks"
    for ((s = 1; s <= stacks; s++)); do
        mkdir -p "$work/stacks/stack_$s"
        cp "$work"/series/frame_*.tif "$work/stacks/stack_$s/"
    done
}
stack_names() { (cd "$work/stacks" && echo stack_*); }

seconds_since() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }

# Every result a TIFF of the size the one machine made; nothing of ours left anywhere.
expected_size=
check() {
    local good=0 left copies stray
    for ((s = 1; s <= stacks; s++)); do
        local result=$work/stacks/stack_$s/stacked.tif
        if [[ $(identify -format '%wx%h' "$result" 2>/dev/null) == "$expected_size" ]]; then
            good=$((good + 1))
        fi
    done
    left=$(find "$work/stacks" "$work"/machine_* "${TMPDIR:-/tmp}" -maxdepth 3 \
               \( -name 'fst-*' -o -name '*-partial*' \) 2>/dev/null | wc -l)
    copies=$(find "$work"/machine_* -mindepth 1 -not -name '.parallel' -not -path '*/.parallel/*' \
                 2>/dev/null | wc -l)
    stray=$(pgrep -c -f "$work/.*(frame_|fst-)" || true)
    echo "$good of $stacks results right; left behind: $left scratch folders or partial results," \
         "$copies copies on the machines, $stray tools running"
}

declare -A times
run_way() {
    local name=$1 start seconds
    shift
    make_stacks
    start=$(date +%s.%N)
    "$@"
    seconds=$(seconds_since "$start")
    times[$name]+="$seconds "
    printf '%-14s %6s s   ' "$name" "$seconds"
    check
}
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

export stacker
one_machine() {
    parallel -j1 '"$stacker" {}/frame_*.tif {}/stacked.tif 0 >/dev/null' ::: "$work"/stacks/stack_*
}

# Each machine sees the stacks through an sshfs mount of its own (views/machine_<n>); a job
# finds its machine's view from its working folder's name.
mount_views() {
    for ((m = 2; m < server; m++)); do
        mkdir -p "$work/views/machine_$m"
        sshfs -F "$ssh_config" "machine_$server:$work/stacks" "$work/views/machine_$m"
        mounts+=("$work/views/machine_$m")
    done
}
shared_folder() {
    parallel --ssh "$ssh_command" -S "$sshlogins" \
        "cd $work/views/\$(basename \$PWD)/{} && $stacker frame_*.tif stacked.tif 0 >/dev/null" \
        ::: $(stack_names)
}

# Run from the stacks' folder so that each series travels as stack_<n>/; the result comes back as
# stack_<n>.tif, and the series' copy is removed on the machine once it is stacked (--cleanup
# removes only the returned file: a transferred folder would stay).
copied() {
    (cd "$work/stacks" &&
     parallel --ssh "$ssh_command" -S "$sshlogins" \
         --transferfile {} --return {}.tif --cleanup \
         "$stacker {}/frame_*.tif {}.tif 0 >/dev/null; status=\$?; rm -rf {}; exit \$status" \
         ::: $(stack_names))
    for ((s = 1; s <= stacks; s++)); do
        mv "$work/stacks/stack_$s.tif" "$work/stacks/stack_$s/stacked.tif" 2>/dev/null || true
    done
}

make_stacks
"$stacker" "$work"/stacks/stack_1/frame_*.tif "$work/series/reference.tif" 0 >/dev/null
expected_size=$(identify -format '%wx%h' "$work/series/reference.tif")
echo "$(nproc) hardware threads; $machines machines and a file server on loopback;" \
     "each result $expected_size"
make_stacks
mount_views
# The three ways alternate, round after round, so that a drift in the machine's load favours none.
for ((round = 1; round <= rounds; round++)); do
    run_way "one machine" one_machine
    run_way "shared folder" shared_folder
    run_way "copied" copied
done
one=$(median <<<"${times[one machine]}")
for name in "shared folder" "copied"; do
    way=$(median <<<"${times[$name]}")
    awk -v n="$name" -v w="$way" -v o="$one" -v r="$rounds" \
        'BEGIN { printf "%s: median of %d runs %.1f s, against one machine %.1f s: ratio %.2f\n", n, r, w, o, w / o }'
done
