#!/usr/bin/env bash
# Many stacks over several machines with GNU parallel, on this one machine, running the command
# lines of docs/many-stacks.md as they are printed there: an sshd per loopback address stands for
# each machine they name (lab-pc-1, lab-pc-2), each with its own working folder and its own mount
# namespace, and one more for a file server. The addresses (127.x.y.2 to .4) and the port are
# picked at run time among those nothing listens on, and a server answers only with the host key
# made here (a server of someone else's is refused). All of it is started here and ended at the
# end by the PIDs it started; no other address is used, and only this run's own folders are
# searched for leftovers. The set-up is the documented one: an ssh config naming the machines
# (given to GNU parallel as PARALLEL_SSH, so that the user's own ~/.ssh/config is not touched),
# and the stacker on the PATH of every machine's logins.
#
# Three ways, each on the same stacks (folders shoot_1/ ... of frames made by the project's
# generator), each run where the results of the way before are still present:
#   one machine     the documented one-machine command, in the folder that holds the stacks
#   shared folder   the documented shared-folder command, its /shared/ taken as this benchmark's
#                   shared folder, which each machine (and this one, for ":") sees through an sshfs
#                   mount of its own from the file server, at the same path (a lock taken through
#                   one mount is not seen through another); with one more stack whose frame is no
#                   image, whose tagged ERROR line must come on a line of its own, and which the
#                   documented --resume-failed command, run as printed once the frames are right,
#                   must stack alone
#   copied          the documented copying command, in the folder that holds the stacks
# For each: the time, whether every result is a TIFF of the right size written by that way, and
# what is left behind (scratch folders or partial results anywhere, copies on a machine, stray
# tools).
#
# Usage: bench/many_machines.sh [--stacks N] [--frames N] [--size WxH] [--rounds N]
#        (defaults 6 stacks of 5 frames of 1200x675, 2 rounds; needs root for sshd and mounts)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi
stacks=6 frames=5 size=1200x675 rounds=2
while (($# > 0)); do
    case $1 in
        --stacks) stacks=$2; shift 2 ;;
        --frames) frames=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 1 ;;
    esac
done
stacker=$PWD/build/release/focus_stacker
[[ -x $stacker ]] || { echo "build the release preset first" >&2; exit 1; }
for program in parallel rsync ssh /usr/sbin/sshd ssh-keygen sshfs fusermount identify unshare; do
    command -v "$program" >/dev/null || { echo "needs $program" >&2; exit 1; }
done

source bench/documented_recipe.sh
one_machine_command=$(documented_recipe "one machine")
shared_folder_command=$(documented_recipe "shared folder")
resume_command=$(documented_recipe "shared folder, failed again")
copied_command=$(documented_recipe "copied")
for command in "$one_machine_command" "$shared_folder_command" "$resume_command" \
    "$copied_command"; do
    [[ -n $command ]] || { echo "a recipe is missing from docs/many-stacks.md" >&2; exit 1; }
done

work=$PWD/build/bench/many_machines
shared=$work/shared
mounts=()
pids=()
tear_down() {
    for mount in "${mounts[@]}"; do
        fusermount -u "$mount" 2>/dev/null || true
    done
    # The servers and the sshfs processes this run started, each by its PID (those of the
    # machines' own mounts wrote theirs to a file).
    for pid_file in "$work"/sshfs_*.pid; do
        [[ -s $pid_file ]] && pids+=("$(cat "$pid_file")")
    done
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap tear_down EXIT
trap 'exit 143' TERM INT
fusermount -u "$shared" 2>/dev/null || true
rm -rf "$work" && mkdir -p "$work/tmp"
# Scratch folders of stacks that use the temporary folder land in this run's own.
export TMPDIR=$work/tmp

# The stacker on PATH, as the package puts it there.
mkdir -p "$work/bin"
ln -s "$stacker" "$work/bin/focus_stacker"
export PATH=$work/bin:$PATH

mkdir -p /run/sshd "$work/keys" "$work/stacks" "$shared"
ssh-keygen -q -t ed25519 -N '' -f "$work/keys/host" >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$work/keys/client" >/dev/null
cp "$work/keys/client.pub" "$work/keys/authorized_keys"
# Three loopback addresses and a port that nothing listens on now.
listening=$(ss -Hltn | awk '{ print $4 }')
while :; do
    network=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1))
    port=$((RANDOM % 30000 + 20000))
    grep -qE "^($network\.[0-9]+|0\.0\.0\.0|\*|\[::\]):$port\$|^$network\." <<<"$listening" ||
        break
done
ssh_config=$work/ssh_config
: >"$ssh_config" && : >"$work/known_hosts"
machine_names=(lab-pc-1 lab-pc-2 file-server)
for ((m = 0; m < ${#machine_names[@]}; m++)); do
    cat >>"$ssh_config" <<END
Host ${machine_names[m]}
    HostName $network.$((m + 2))
    Port $port
    User $(id -un)
    IdentityFile $work/keys/client
    StrictHostKeyChecking yes
    UserKnownHostsFile $work/known_hosts
    LogLevel ERROR
    BatchMode yes
END
    echo "[$network.$((m + 2))]:$port $(cut -d' ' -f1,2 "$work/keys/host.pub")" >>"$work/known_hosts"
done
export PARALLEL_SSH="ssh -F $ssh_config"

# Starts the sshd of machine m; a machine's sshd runs in a mount namespace of its own, where the
# shared folder is its own sshfs mount from the file server, and runs every command in its own
# working folder with the stacker on PATH.
start_machine() {
    local m=$1 name=${machine_names[$1]} home=$work/${machine_names[$1]}
    mkdir -p "$home"
    {
        echo "ListenAddress $network.$((m + 2)):$port"
        echo "HostKey $work/keys/host"
        echo "AuthorizedKeysFile $work/keys/authorized_keys"
        echo "PermitRootLogin prohibit-password"
        echo "PasswordAuthentication no"
        echo "StrictModes no"
        echo "PidFile $work/sshd_$name.pid"
        if [[ $name == file-server ]]; then
            echo "Subsystem sftp internal-sftp"
        else
            echo "ForceCommand cd $home && PATH=$work/bin:\$PATH TMPDIR=$work/tmp exec /bin/bash -c \"\$SSH_ORIGINAL_COMMAND\""
        fi
    } >"$work/sshd_$name.conf"
    local start="exec /usr/sbin/sshd -D -f $work/sshd_$name.conf -E $work/sshd_$name.log"
    if [[ $name == file-server ]]; then
        bash -c "$start" &
    else
        # Its sshfs in the foreground of its own, its PID noted; the server once it is mounted.
        unshare --mount --propagation private bash -c \
            "sshfs -f -F $ssh_config file-server:$work/stacks $shared & echo \$! >$work/sshfs_$name.pid
             until mountpoint -q $shared; do sleep 0.1; done; $start" &
    fi
    pids+=($!)
    for _ in $(seq 100); do
        $PARALLEL_SSH "$name" true 2>/dev/null && return
        sleep 0.1
    done
    echo "$name did not start" >&2
    exit 1
}
start_machine 2
start_machine 0
start_machine 1
# This machine (":") sees the shared folder through a mount of its own too.
sshfs -f -F "$ssh_config" "file-server:$work/stacks" "$shared" &
pids+=($!)
mounts+=("$shared")
until mountpoint -q "$shared"; do sleep 0.1; done

echo "making $stacks stacks of $frames frames of $size ..."
examples/make_focus_series.sh --frames "$frames" --size "$size" "$work/series" >/dev/null
for ((s = 1; s <= stacks; s++)); do
    mkdir -p "$work/stacks/shoot_$s"
    cp "$work"/series/frame_*.tif "$work/stacks/shoot_$s/"
done

seconds_since() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }

# Every result a TIFF of the size a plain run makes, written by this way; nothing of ours left
# anywhere; the frames' folders hold only the frames.
expected_size=
check() {
    local since=$1 good=0 left copies stray extra
    for ((s = 1; s <= stacks; s++)); do
        local result=$work/stacks/shoot_$s.tif
        if [[ $result -nt $since &&
              $(identify -format '%wx%h' "$result" 2>/dev/null) == "$expected_size" ]]; then
            good=$((good + 1))
        fi
    done
    left=$(find "$work/stacks" "$work"/lab-pc-* "$work/tmp" -maxdepth 3 \
               \( -name 'fst-*' -o -name '*-partial*' \) 2>/dev/null | wc -l)
    copies=$(find "$work"/lab-pc-* -mindepth 1 -not -name '.parallel' -not -path '*/.parallel/*' \
                 2>/dev/null | wc -l)
    extra=$(find "$work"/stacks/shoot_* -mindepth 1 -not -name 'frame_*.tif' | wc -l)
    stray=$(pgrep -c -f "$work/.*(frame_|fst-)" || true)
    echo "$good of $stacks results right; left behind: $left scratch folders or partial results," \
         "$copies copies on the machines, $extra files among the frames, $stray tools running"
}

declare -A times
run_way() {
    local name=$1 command=$2 folder=$3 start seconds
    touch "$work/started"
    start=$(date +%s.%N)
    (cd "$folder" && eval "$command") >"$work/way.log" 2>&1 || { echo "$name failed:"; cat "$work/way.log"; }
    seconds=$(seconds_since "$start")
    times[$name]+="$seconds "
    printf '%-14s %6s s   ' "$name" "$seconds"
    check "$work/started"
}
# The shared-folder way, with one more stack that fails (its frame is no image): its tagged ERROR
# line must come on standard output, a line of its own; then, its frames made right, the documented
# --resume-failed command as printed must stack it alone.
shared_way() {
    local shared_command=${shared_folder_command//\/shared\//$shared/} before
    mkdir -p "$work/stacks/shoot_0"
    echo "not an image" >"$work/stacks/shoot_0/frame_00.tif"
    touch "$work/started"
    local start seconds
    start=$(date +%s.%N)
    (cd "$work" && eval "$shared_command") >"$work/way.out" 2>"$work/way.err" || true
    seconds=$(seconds_since "$start")
    times["shared folder"]+="$seconds "
    printf '%-14s %6s s   ' "shared folder" "$seconds"
    check "$work/started"
    if grep -qP "^\Q$shared/shoot_0/\E\tERROR: ERR_" "$work/way.out" &&
        ! grep -q 'ERROR' "$work/way.err"; then
        echo "    the failed stack's tagged ERROR line: a line of its own on standard output"
    else
        echo "    the failed stack's ERROR line is not a line of its own on standard output:"
        cat "$work/way.out" "$work/way.err"
    fi
    rm "$work/stacks/shoot_0/frame_00.tif"
    cp "$work"/series/frame_*.tif "$work/stacks/shoot_0/"
    before=$(wc -l <"$work/stacks.log")
    (cd "$work" && eval "${resume_command//\/shared\//$shared/}") >"$work/way.out" 2>&1 ||
        { echo "    the --resume-failed command failed:"; cat "$work/way.out"; }
    if (($(wc -l <"$work/stacks.log") == before + 1)) && [[ -s $work/stacks/shoot_0.tif ]]; then
        echo "    --resume-failed, as printed: the failed stack alone, stacked"
    else
        echo "    --resume-failed, as printed, did not stack the failed stack alone:"
        cat "$work/stacks.log"
    fi
    rm -rf "$work/stacks/shoot_0" "$work/stacks/shoot_0.tif"
}
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

"$stacker" "$work"/stacks/shoot_1/frame_*.tif "$work/series/reference.tif" 0 >/dev/null
expected_size=$(identify -format '%wx%h' "$work/series/reference.tif")
echo "$(nproc) hardware threads; 2 machines and a file server on loopback; each result $expected_size"
# The ways alternate, round after round, so that a drift in the machine's load favours none.
for ((round = 1; round <= rounds; round++)); do
    run_way "one machine" "$one_machine_command" "$work/stacks"
    shared_way
    run_way "copied" "$copied_command" "$work/stacks"
done
one=$(median <<<"${times[one machine]}")
for name in "shared folder" "copied"; do
    way=$(median <<<"${times[$name]}")
    awk -v n="$name" -v w="$way" -v o="$one" -v r="$rounds" \
        'BEGIN { printf "%s: median of %d runs %.1f s, against one machine %.1f s: ratio %.2f\n", n, r, w, o, w / o }'
done
