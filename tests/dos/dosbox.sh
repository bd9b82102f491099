#!/usr/bin/env bash
# Runs DOS commands in DOSBox without a window and collects their exit codes.
# usage: dosbox.sh [-t SECONDS] [-d CUE] [-a AUDIOFILE] [-o KEY=VALUE]... DIR CMD...
#   DIR is drive C: (and the current directory); -d mounts CUE as drive D:
#   (MSCDEX is then present); -a writes what the sound card played to
#   AUDIOFILE through SDL's disk audio (44100 Hz, 16-bit stereo); -o sets
#   a key of the generated configuration (hdma=-1).
# After the run DIR/RCn.TXT holds the exit code of command n; the script
# prints "cmd N: EXIT" for each and fails when DOSBox hangs past the timeout.
set -u
timeout_s=60 cue= audio= overrides=()
while getopts "t:d:a:o:" opt; do
  case $opt in
    t) timeout_s=$OPTARG ;;
    d) cue=$OPTARG ;;
    a) audio=$OPTARG ;;
    o) overrides+=("$OPTARG") ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
dir=$(cd "$1" && pwd); shift

"$(dirname "$0")/rcbat.sh" "$dir"

conf=$dir/dosbox.conf
{
  cat <<CONF
[sdl]
fullscreen=false
output=surface
autolock=false
waitonerror=false
usescancodes=false
[dosbox]
machine=svga_s3
memsize=16
captures=$dir/capture
[render]
frameskip=0
aspect=false
scaler=none
[cpu]
core=dynamic
cputype=auto
cycles=fixed 100000
[mixer]
nosound=false
rate=44100
blocksize=1024
prebuffer=20
[sblaster]
sbtype=sb16
sbbase=220
irq=7
dma=1
hdma=5
sbmixer=true
oplmode=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
disney=false
[joystick]
joysticktype=none
[dos]
xms=true
ems=true
umb=true
keyboardlayout=auto
[autoexec]
@echo off
mount c "$dir"
CONF
  [ -n "$cue" ] && echo "imgmount d \"$cue\" -t iso"
  echo "c:"
  n=0
  for cmd in "$@"; do
    echo "$cmd"
    echo "call RC.BAT RC$n.TXT"
    n=$((n + 1))
  done
  echo "exit"
} > "$conf"
for kv in "${overrides[@]}"; do sed -i "s/^${kv%%=*}=.*/$kv/" "$conf"; done
rm -f "$dir"/RC*.TXT

export SDL_VIDEODRIVER=dummy
if [ -n "$audio" ]; then
  # 23 ms per 1024-frame block keeps SDL's disk driver at the mixer's pace.
  export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$audio SDL_DISKAUDIODELAY=23
else
  export SDL_AUDIODRIVER=dummy
fi
timeout -k 5 "$timeout_s" dosbox -conf "$conf" -noconsole </dev/null >"$dir/dosbox.log" 2>&1
rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  echo "DOSBox did not finish within $timeout_s s"
  tail -20 "$dir/dosbox.log"
  exit 1
fi
n=0
for cmd in "$@"; do
  if [ -f "$dir/RC$n.TXT" ]; then echo "cmd $n: $(tr -d '\r\n ' < "$dir/RC$n.TXT")"; else echo "cmd $n: missing"; fi
  n=$((n + 1))
done
