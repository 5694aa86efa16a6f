#!/usr/bin/env bash
# Stacks on a Slurm cluster of one node, running the documented job-array recipe (the script and
# the command lines printed in docs/many-stacks.md under "On a cluster scheduler (Slurm)", taken
# from there as they stand): munge, slurmctld and slurmd are started here, in a network namespace
# of their own (only its loopback address is used), with their configuration, state and logs in a
# folder of their own under build/bench/ (nothing under /etc changes), jobs held by cgroup v1
# (task/cgroup, each job's memory and CPUs constrained), and stopped by their PIDs at the end.
#
# On generated series (folders shoot_01/ ... of frames made by the project's generator):
#   - the array under three --mem values (SBATCH_MEM_PER_NODE, which overrides the script's own,
#     as a lab would for a larger series; the last too small for a pair): every result a TIFF of
#     the right size, each task's state and exit code as Slurm gives them (sacct on the job
#     completion log), nothing left behind
#     (scratch folders, partial results, tools running);
#   - two tasks stopped mid-run, one with scancel (SIGTERM, as a time limit ends a task too; Slurm
#     takes scancel --signal=KILL for a cancel as well) and one whose processes are all killed
#     outright (SIGKILL, as a node's end or the kernel's out-of-memory killer would): what each
#     leaves, and that the documented re-run of the failed tasks sweeps it;
#   - the array's time against the documented `parallel -j2` on the same series, alternated.
#
# Usage: bench/slurm_array.sh [--stacks N] [--frames N] [--size WxH] [--rounds N]
#        (defaults 12 stacks of 6 frames of 1200x800, 2 rounds; needs root, cgroup v1)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi
stacks=12 frames=6 size=1200x800 rounds=2 inside=
while (($# > 0)); do
    case $1 in
        --stacks) stacks=$2; shift 2 ;;
        --frames) frames=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --inside-namespace) inside=1; shift ;;
        *) echo "unknown option $1" >&2; exit 1 ;;
    esac
done
arguments=(--stacks "$stacks" --frames "$frames" --size "$size" --rounds "$rounds")

if [[ -z $inside ]]; then
    missing=
    for program in slurmctld slurmd sbatch munged parallel identify unshare ip; do
        command -v "$program" >/dev/null || PATH=$PATH:/usr/sbin command -v "$program" >/dev/null ||
            missing=1
    done
    if [[ -n $missing ]]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq slurmctld slurmd slurm-client munge \
            parallel imagemagick util-linux iproute2 >/dev/null
    fi
    # The daemons and every job run in a network namespace of this script's own.
    exec unshare --net -- "$0" --inside-namespace "${arguments[@]}"
fi
export PATH=$PATH:/usr/sbin
ip link set lo up
# A second loopback address: without an address other than 127.0.0.1 the resolver finds no IPv4
# to listen on (AI_ADDRCONFIG), and slurmctld cannot open its port.
ip addr add 127.0.0.2/8 dev lo

stacker=$PWD/build/release/focus_stacker
[[ -x $stacker ]] || { echo "build the release preset first" >&2; exit 1; }
grep -q ' /sys/fs/cgroup/memory cgroup ' /proc/mounts ||
    { echo "needs cgroup v1's memory controller at /sys/fs/cgroup/memory" >&2; exit 1; }

source bench/documented_recipe.sh
array_script=$(documented_recipe "slurm array")
submit_command=$(documented_recipe "slurm submit")
resubmit_command=$(documented_recipe "slurm failed again")
parallel_command=$(documented_recipe "one machine")
for text in "$array_script" "$submit_command" "$resubmit_command" "$parallel_command"; do
    [[ -n $text ]] || { echo "a recipe is missing from docs/many-stacks.md" >&2; exit 1; }
done

work=$PWD/build/bench/slurm_array
cluster=$work/cluster
daemon_pids=()
tear_down() {
    for pid in "${daemon_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${daemon_pids[@]}"; do
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    done
    # slurmd leaves its (empty) control groups behind, named after its node.
    find /sys/fs/cgroup/*/slurm_localhost -depth -type d -exec rmdir {} + 2>/dev/null || true
}
trap tear_down EXIT
trap 'exit 143' TERM INT
rm -rf "$work" && mkdir -p "$cluster"/{munge,state,spool,log} "$work/stacks" "$work/tmp"

# munge: its own key and socket.
dd if=/dev/urandom bs=1 count=1024 status=none >"$cluster/munge/munge.key"
chmod 700 "$cluster/munge" && chmod 400 "$cluster/munge/munge.key"
munged --foreground --force --socket="$cluster/munge/socket" --key-file="$cluster/munge/munge.key" \
    --log-file="$cluster/log/munged.log" --pid-file="$cluster/munge/munged.pid" \
    --seed-file="$cluster/munge/seed" 2>/dev/null &
daemon_pids+=($!)

cpus=$(nproc)
memory_mib=$(($(awk '/MemTotal/ { print $2 }' /proc/meminfo) / 1024 / 2))
cat >"$cluster/slurm.conf" <<END
ClusterName=bench
SlurmctldHost=localhost
AuthType=auth/munge
AuthInfo=socket=$cluster/munge/socket
CredType=cred/munge
SlurmUser=root
SlurmctldPort=6917
SlurmdPort=6918
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/log/slurmctld.log
SlurmdLogFile=$cluster/log/slurmd.log
ProctrackType=proctrack/cgroup
TaskPlugin=task/cgroup
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
JobAcctGatherType=jobacct_gather/cgroup
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$cluster/log/jobs.txt
MinJobAge=3600
ReturnToService=2
SchedulerParameters=sched_interval=1
NodeName=localhost CPUs=$cpus RealMemory=$memory_mib State=UNKNOWN
PartitionName=bench Nodes=localhost Default=YES MaxTime=INFINITE State=UP
END
cat >"$cluster/cgroup.conf" <<END
CgroupPlugin=cgroup/v1
CgroupMountpoint=/sys/fs/cgroup
ConstrainCores=yes
ConstrainRAMSpace=yes
END
export SLURM_CONF=$cluster/slurm.conf
slurmctld -D -i 2>/dev/null &
daemon_pids+=($!)
slurmd -D -N localhost 2>/dev/null &
daemon_pids+=($!)
for _ in $(seq 300); do
    [[ $(sinfo -h -o %t 2>/dev/null) == idle ]] && break
    sleep 0.2
done
[[ $(sinfo -h -o %t 2>/dev/null) == idle ]] ||
    { echo "the node did not come up:"; tail "$cluster"/log/*.log; exit 1; }

echo "making $stacks stacks of $frames frames of $size ..."
examples/make_focus_series.sh --frames "$frames" --size "$size" "$work/series" >/dev/null
for ((s = 1; s <= stacks; s++)); do
    mkdir -p "$work/stacks/shoot_$(printf %02d "$s")"
    cp "$work"/series/frame_*.tif "$work/stacks/shoot_$(printf %02d "$s")/"
done
printf '%s\n' "$array_script" >"$work/stacks/stack_array.sh"
mkdir -p "$work/bin"
ln -s "$stacker" "$work/bin/focus_stacker"
# The stacker on PATH, as the package puts it there; jobs take the submitter's environment.
export PATH=$work/bin:$PATH TMPDIR=$work/tmp

seconds_since() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }

# Runs a documented command line in the stacks' folder; for sbatch, waits until the job has ended and
# prints its id.
submit() {
    local output job
    output=$(cd "$work/stacks" && eval "$1")
    job=$(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' <<<"$output")
    [[ -n $job ]] || { echo "no job submitted: $output" >&2; exit 1; }
    echo "$job"
}
wait_for_job() {
    while [[ -n $(squeue -h -j "$1" 2>/dev/null) ]]; do sleep 0.5; done
}

# Per task of the job: its state and exit code, as the job completion log has them (what sacct
# shows where the cluster keeps accounting).
states() {
    awk -v job="$1" '
        { delete f; for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
        f["ArrayJobId"] == job { print f["ArrayTaskId"] ": " f["JobState"] " " f["ExitCode"] }' \
        "$cluster/log/jobs.txt" | sort -n
}
state_summary() { states "$1" | awk '{ print $2 " " $3 }' | sort | uniq -c | awk '{ printf "%s%s x %s %s", s, $1, $2, $3; s = ", " }'; }

expected_size=
check() {
    local since=$1 good=0 left stray
    for result in "$work"/stacks/shoot_*.tif; do
        if [[ -e $result && $result -nt $since &&
              $(identify -format '%wx%h' "$result" 2>/dev/null) == "$expected_size" ]]; then
            good=$((good + 1))
        fi
    done
    left=$(find "$work/stacks" "$work/tmp" -maxdepth 2 \( -name 'fst-*' -o -name '*-partial*' \) |
        wc -l)
    stray=$(pgrep -c -f "$work/stacks/" || true)
    echo "$good of $stacks results right; left behind: $left scratch folders or partial results," \
         "$stray processes running"
}
clear_results() { rm -f "$work"/stacks/shoot_*.tif "$work"/stacks/*.log; }

"$stacker" "$work"/stacks/shoot_01/frame_*.tif "$work/series/reference.tif" 0 >/dev/null
expected_size=$(identify -format '%wx%h' "$work/series/reference.tif")
echo "$cpus hardware threads, one node; each result $expected_size"

echo "== the array under three --mem values"
for mem in "" 120M 40M; do
    clear_results
    touch "$work/started"
    start=$(date +%s.%N)
    if [[ -n $mem ]]; then export SBATCH_MEM_PER_NODE=$mem; else unset SBATCH_MEM_PER_NODE; fi
    job=$(submit "$submit_command")
    unset SBATCH_MEM_PER_NODE
    wait_for_job "$job"
    printf -- '--mem=%-5s %6s s   %s; %s\n' "${mem:-as printed}" "$(seconds_since "$start")" \
        "$(check "$work/started")" "$(state_summary "$job")"
    grep -h '^ERROR: ' "$work"/stacks/*.log | sort | uniq -c || true
done

echo "== two tasks cancelled mid-run, then the failed tasks run again"
clear_results
job=$(submit "$submit_command")
# Once a task has its scratch folder and a second more, it is mid-run.
cancel_mid_run() {
    local task=$1 folder=$work/stacks/shoot_$(printf %02d "$1")
    shift
    for _ in $(seq 1200); do
        [[ -n $(find "$folder" -maxdepth 1 -name 'fst-*') ]] && break
        sleep 0.1
    done
    sleep 1
    if [[ $1 == scancel ]]; then
        scancel "${job}_$task"
    else
        # Every process of the task's batch step (its script's, not Slurm's own step daemon),
        # found in the step's memory group, killed outright.
        local id
        id=$(squeue -h -j "${job}_$task" -o %A)
        cat "/sys/fs/cgroup/memory/slurm_localhost/uid_$(id -u)/job_$id/step_batch"/task_*/cgroup.procs |
            xargs -r kill -KILL
    fi
}
cancel_mid_run 3 scancel
cancel_mid_run 4 kill
wait_for_job "$job"
for task in 3 4; do
    echo "task $task: $(states "$job" | grep "^$task:"); its log:" \
         "$(tr '\n' ' ' <"$work/stacks/stack-${job}_$task.log")"
done
echo "left: $(cd "$work/stacks" && find . -maxdepth 2 \( -name 'fst-*' -o -name '*-partial*' \) | sort | tr '\n' ' ')"
touch "$work/started"
again=$(submit "$resubmit_command")
wait_for_job "$again"
echo "failed ones again: $(check "$work/started"); $(state_summary "$again")"

echo "== the array against parallel -j2, alternated"
array_times=() parallel_times=()
for ((round = 1; round <= rounds; round++)); do
    clear_results
    start=$(date +%s.%N)
    wait_for_job "$(submit "$submit_command")"
    array_times+=("$(seconds_since "$start")")
    clear_results
    touch "$work/started"
    start=$(date +%s.%N)
    (cd "$work/stacks" && eval "$parallel_command")
    parallel_times+=("$(seconds_since "$start")")
    echo "round $round: array ${array_times[-1]} s, parallel -j2 ${parallel_times[-1]} s ($(check "$work/started"))"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
array_median=$(median "${array_times[@]}")
parallel_median=$(median "${parallel_times[@]}")
echo "median: array $array_median s, parallel -j2 $parallel_median s, ratio" \
     "$(awk -v a="$array_median" -v p="$parallel_median" 'BEGIN { printf "%.2f", a / p }')"
