#!/bin/sh
# A one-machine Slurm cluster for the cluster tests and bench/cluster.R:
# munged, slurmctld and slurmd on localhost, one partition holding every
# core, no accounting. Its key, configuration, state and logs live in one
# folder outside the checkout, and its pid files record exactly the daemons
# this script started, so that stop ends those and nothing else.
#   sh tools/local_slurm.sh start     starts whatever is not running (again: no-op)
#   sh tools/local_slurm.sh stop      cancels its jobs, ends its daemons
#   sh tools/local_slurm.sh status    says what runs; exits 1 unless all three do
# Slurm's commands find the cluster through SLURM_CONF: start and status
# print the line that sets it, alone on stdout (their messages go to
# stderr), so that `eval "$(sh tools/local_slurm.sh start)"` sets it.
# OMBRELUX_SLURM_DIR moves the folder (default ~/.local/state/ombrelux-slurm);
# OMBRELUX_SLURM_PORT sets the controller's port (default 6817; slurmd's is
# the next one).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
dir=${OMBRELUX_SLURM_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/ombrelux-slurm}
ctld_port=${OMBRELUX_SLURM_PORT:-6817}
slurmd_port=$((ctld_port + 1))
conf=$dir/slurm.conf
socket=$dir/munge/munge.socket
daemons="munged slurmctld slurmd"

say() { echo "local_slurm: $*" >&2; }
die() { echo "local_slurm: $*" >&2; exit 1; }

# The pid a daemon was started with, when that process still runs the same
# program (a recycled pid belongs to someone else and is left alone).
live_pid() {
  pid_file=$dir/run/$1.pid
  [ -s "$pid_file" ] || return 1
  pid=$(cat "$pid_file")
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q "$1" || return 1
  echo "$pid"
}

# Waits up to $2 seconds for command $1 to succeed.
wait_for() {
  tries=0
  until eval "$1" >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -le $(($2 * 5)) ] || return 1
    sleep 0.2
  done
}

# Starts "$@" in the background in a session of its own, so that a Ctrl-C
# in the calling shell does not reach it, and records its pid.
launch() {
  name=$1
  shift
  setsid "$@" < /dev/null > "$dir/log/$name.out" 2>&1 &
  echo $! > "$dir/run/$name.pid"
}

port_taken() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

write_config() {
  mkdir -p "$dir/munge" "$dir/run" "$dir/log" "$dir/ctld" "$dir/spool"
  chmod 700 "$dir" "$dir/munge"
  # One key per cluster, readable by its owner alone, never in the checkout.
  if [ ! -s "$dir/munge/munge.key" ]; then
    (umask 077 && dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 2>/dev/null)
  fi
  chmod 400 "$dir/munge/munge.key"
  user=$(id -un)
  host=$(hostname -s)
  # slurmd -C reports the node as it is (cores, sockets, memory), so the
  # node never drains for claiming more than it has.
  node=$(slurmd -C | sed -n "s/^NodeName=[^ ]* /NodeName=$host NodeAddr=127.0.0.1 /p")
  [ -n "$node" ] || die "slurmd -C did not describe this machine"
  cat > "$conf.new" <<EOF
# Written by tools/local_slurm.sh; rewritten at each start.
ClusterName=ombrelux-local
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$dir/ctld
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.daemon.pid
SlurmdPidFile=$dir/run/slurmd.daemon.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
MailProg=/bin/true
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
DefMemPerCPU=1024
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
ReturnToService=2
KillWait=5
MinJobAge=60
$node State=UNKNOWN
PartitionName=local Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  mv "$conf.new" "$conf"
}

start() {
  sh "$here/deps.sh" cluster >&2
  export SLURM_CONF="$conf"
  running=""
  for d in $daemons; do
    if live_pid "$d" >/dev/null; then running="$running $d"; fi
  done
  # The configuration is rewritten, and jobs a crashed run left in the
  # state are forgotten, only while no daemon of this cluster runs.
  if [ -z "$running" ]; then
    write_config
    rm -rf "$dir/ctld" "$dir/spool"
    mkdir -p "$dir/ctld" "$dir/spool"
  fi
  if ! live_pid munged >/dev/null; then
    rm -f "$socket" "$socket.lock"
    launch munged munged --foreground --force --socket="$socket" \
      --key-file="$dir/munge/munge.key" --log-file="$dir/log/munged.log" \
      --pid-file="$dir/run/munged.daemon.pid" --seed-file="$dir/munge/munged.seed"
    wait_for "[ -S '$socket' ]" 10 || die "munged did not start; see $dir/log/munged.out"
  fi
  if ! live_pid slurmctld >/dev/null; then
    port_taken "$ctld_port" && die "port $ctld_port is taken; set OMBRELUX_SLURM_PORT to a free one"
    launch slurmctld slurmctld -D -f "$conf"
  fi
  if ! live_pid slurmd >/dev/null; then
    port_taken "$slurmd_port" && die "port $slurmd_port is taken; set OMBRELUX_SLURM_PORT to a free one"
    launch slurmd slurmd -D -f "$conf" -N "$(hostname -s)"
  fi
  wait_for "sinfo -h -o %T | grep -Eq '^(idle|mixed|allocated)'" 60 ||
    die "the node did not come up; see the logs in $dir/log"
  say "running ($(sinfo -h -o '%c CPUs, %m MB' | head -1))"
  # Printed to a terminal, the line sets nothing.
  if [ -t 1 ]; then
    say "to point Slurm's commands and R at it: eval \"\$(sh $0 start)\""
  fi
  echo "export SLURM_CONF=$conf"
}

stop() {
  if [ -s "$conf" ] && live_pid slurmctld >/dev/null; then
    SLURM_CONF=$conf scancel --full --quiet --partition=local 2>/dev/null || true
  fi
  for d in slurmd slurmctld munged; do
    if pid=$(live_pid "$d"); then
      kill "$pid" 2>/dev/null || true
      wait_for "! kill -0 $pid" 15 || kill -9 "$pid" 2>/dev/null || true
      say "stopped $d ($pid)"
    fi
    rm -f "$dir/run/$d.pid"
  done
}

status() {
  missing=""
  for d in $daemons; do
    if pid=$(live_pid "$d"); then say "$d running ($pid)"; else say "$d not running"; missing=1; fi
  done
  [ -z "$missing" ] || return 1
  SLURM_CONF=$conf sinfo -h -o "local_slurm: partition %P, %c CPUs, node %T" >&2 || return 1
  echo "export SLURM_CONF=$conf"
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: sh tools/local_slurm.sh start|stop|status" >&2; exit 2 ;;
esac
