#!/usr/bin/env bash
# The DOS build in DOSBox: one case per call, exit 0 = pass, 77 = skipped
# (no DOSBox), else failed.
# usage: dos_tests.sh CASE BUILD_DIR SOURCE_DIR
#   platform   PLATCHK.EXE: the platform's primitives on the machine
#   play16     VESSIKO.EXE with a disc and DOSBox's BLASTER: a range under half the ring
#   mscdex     play16 with the CD requests sent through MSCDEX (VESKO.Cfg)
#   play8      16-bit data over the 8-bit DMA channel: seconds of audio
#              (all three: banner, card and header tables, exit code 0, and what the card
#              played equal to the disc's PCM through DOSBox's output interpolation)
#   default    DOSBox as it comes (its own BLASTER, 16-bit DMA channel 5): a range of
#              ten halves of the ring plays to its end, then a short range after it
#              (exit code, text, and what the card played against the disc)
#   partial    the last track ends inside its last sector, whose read fails, after which
#              DOSBox's image fails every read: a range to it plays the disc's PCM, then
#              silence; the range after it reads nothing and ends with one error line
#   nomscdex   VESSIKO.EXE without a CD drive: the MSCDEX error line, exit code 1
#   keystop    a key waiting when the program starts stops the first run; it is
#              thrown away and the second argument plays to its end
#   wavedisc   a cue sheet of WAVE files, whose table DOSBox's MSCDEX misreports (TOC.COM
#              prints it): the table is not in order, so every range ends with the track info error
#   sizes      make dos prints both segment sizes and fails past 64 KB (no DOSBox needed)
#   xplay16, xplay8, xdefault, xpartial, xnomscdex
#              in DOSBox-X (WebAssembly under Node, `make emulators`; skipped
#              without it): a three-second track whose range ends with a short
#              last block, on the 16-bit channel and over the 8-bit one (exit
#              code, text, and the audio against the disc, mono (L+R)/2: the
#              whole range, then silence), default and partial as above (DOSBox-X's
#              failure does not stick: the range after it plays), and the MSCDEX error
set -u
case_name=$1 build=$(cd "$2" && pwd) src=$(cd "$3" && pwd)
# The emulators run in real time and are not deterministic: on a host too
# busy for real time they fall behind and drop or repeat audio, and the
# WebAssembly DOSBox-X now and then crashes on its own. A case run in an
# emulator that fails is tried again, three tries in all; every failed try
# is shown. A fault of the program fails all three.
if [ -z "${VESSIKO_DOS_TRY:-}" ] && [ "$case_name" != sizes ]; then
  for try in 1 2 3; do
    VESSIKO_DOS_TRY=$try "$0" "$@"
    rc=$?
    if [ $rc -eq 0 ] || [ $rc -eq 77 ]; then
      [ $try -gt 1 ] && echo "passed on try $try"
      exit $rc
    fi
    echo "--- try $try failed (exit $rc)"
  done
  exit 1
fi
here=$src/tests/dos
emulators=$build/emulators/package/dist
case $case_name in
sizes) ;;
x*)
  command -v node >/dev/null || { echo "skipped: node is not installed"; exit 77; }
  [ -f "$emulators/emulators.js" ] || { echo "skipped: DOSBox-X is not fetched (make emulators)"; exit 77; } ;;
*) command -v dosbox >/dev/null || { echo "skipped: dosbox is not installed"; exit 77; } ;;
esac
exe=$build/dos/VESSIKO.EXE
[ -f "$exe" ] || { echo "missing $exe (make dos)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vessiko-dos.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failed=1; fi
}
has_line() { tr -d '\r' < "$1" | grep -qE -- "$2"; }
exit_code() { grep -qx "cmd $1: $2" "$work/run.log"; }
show() { echo "--- $1"; tr -d '\r' < "$1"; echo "---"; }
make_iso() {  # $work/DATA.ISO, a data track of one file
  command -v genisoimage >/dev/null || { echo "genisoimage is not installed"; exit 1; }
  mkdir -p "$work/iso" && printf 'Vessiko test disc\r\n' > "$work/iso/README.TXT"
  genisoimage -quiet -V VESSIKO -o "$work/DATA.ISO" "$work/iso" || exit 1
}
make_disc() {  # make_disc SECONDS...: DATA.ISO and audio tracks of those lengths (AUDIO.BIN, DISC.CUE)
  make_iso
  "$build/tools/dosdisc" "$work" "$@" > "$work/disc.log" || exit 1
}
banner="=== Vessiko v1.0i - digital audio CD player ==="
# The card table's row for A220 I7 D1 and the given H.
card_row() { printf '^ [0-9A-F]{4}:[0-9A-F]{4}[ 0-9]{12}     1%7d     0220   7$' "$1"; }

case $case_name in
sizes)
  # Links the built objects again into a scratch directory, with a larger
  # stack or 64 KB more code: exactly 64 KB of data + stack still links.
  sym() { printf '%d' "0x$(nm "$build/dos/vessiko.elf" | awk -v s="$1" '$3 == s { print $1 }')"; }
  below_stack=$(($(sym __stack_top) - $(sym STACK_SIZE)))
  pad() {  # pad NAME BYTES: an object of BYTES of code that the link keeps (-u CodePad)
    printf '.section .text.pad,"ax"\n.globl CodePad\nCodePad: .skip %d\n.section .note.GNU-stack,"",@progbits\n' "$2" > "$work/$1.S"
    g++ -m16 -c "$work/$1.S" -o "$work/$1.o" || exit 1
  }
  pad pad_64k $((65536 - $(sym __code_size)))
  pad pad_past $((65537 - $(sym __code_size)))
  link() {  # link NAME LD_ARGUMENTS ("-" for none): make's output in $work/NAME.log, its exit code returned
    [ "$2" = - ] && set -- "$1" ""
    make -C "$src" --no-print-directory dos BUILD="$build" DOS_EXE_DIR="$work/$1" DOS_LINK_EXTRA="$2" \
      > "$work/$1.log" 2>&1
  }
  sizes_line() { grep -E "^VESSIKO.EXE: code segment $2 bytes, data \+ stack segment $3 bytes" "$work/$1.log" >/dev/null; }
  while read -r name extra code data outcome; do
    link "$name" "${extra//,/ }"; rc=$?
    cat "$work/$name.log" | grep -v '^ld \|^objcopy '
    check "$name: both sizes printed" sizes_line "$name" "$code" "$data"
    if [ "$outcome" = pass ]; then
      check "$name: links" test $rc -eq 0 -a -f "$work/$name/VESSIKO.EXE"
    else
      check "$name: fails, no program written" test $rc -ne 0 -a ! -f "$work/$name/VESSIKO.EXE"
      check "$name: says which segment" grep -q "larger than 64 KB" "$work/$name.log"
    fi
  done <<CASES
normal       -                                                    [0-9]+ [0-9]+ pass
data_64k     --defsym=STACK_SIZE=$((0xFFF0 - below_stack))        [0-9]+ 65536  pass
data_past    --defsym=STACK_SIZE=$((0xFFF0 - below_stack + 16))   [0-9]+ 65552  fail
code_64k     $work/pad_64k.o,-u,CodePad                          65536  [0-9]+ pass
code_past    $work/pad_past.o,-u,CodePad                         65537  [0-9]+ fail
CASES
  ;;
platform)
  cp "$build/dos/PLATCHK.EXE" "$work/"
  "$here/dosbox.sh" -t 60 "$work" 'PLATCHK.EXE > OUT.TXT' 'PLATCHK.EXE EXHAUST > ERROR.TXT' \
    'PLATCHK.EXE VECTOR > VECTOR.TXT' > "$work/run.log"
  cat "$work/run.log"; show "$work/OUT.TXT"; show "$work/ERROR.TXT"; show "$work/VECTOR.TXT"
  check "all platform checks pass" has_line "$work/OUT.TXT" '^platform checks: ([0-9]+) of \1 passed$'
  check "exit code 0" exit_code 0 0
  code_seg=$(tr -d '\r' < "$work/ERROR.TXT" | sed -n 's/^code: \([0-9A-F]*\):.*/\1/p')
  check "exhausted heap: the run-time error line with the code segment" \
    has_line "$work/ERROR.TXT" "^Internal error 203 at ${code_seg:-none}:[0-9A-F]{4}\\. Please report to Tressmark\\.\$"
  check "exhausted heap: exit code 203" exit_code 1 203
  check "the exit put the hooked vector back" \
    test "$(tr -d '\r' < "$work/VECTOR.TXT")" = "$(tr -d '\r' < "$work/ERROR.TXT" | head -1)"
  ;;
nomscdex)
  cp "$exe" "$work/"
  "$here/dosbox.sh" -t 60 "$work" 'VESSIKO.EXE > OUT.TXT' > "$work/run.log"
  cat "$work/run.log"; show "$work/OUT.TXT"
  check "the banner and the MSCDEX error, nothing else" \
    test "$(tr -d '\r' < "$work/OUT.TXT")" = "$(printf '\n%s\nError - MSCDEX is not found - install it.' "$banner")"
  check "exit code 1" exit_code 0 1
  ;;
keystop)
  # The key comes from PUSHKEY.COM, run first: no key reaches a headless
  # DOSBox otherwise. 16-bit data over the 8-bit channel, as in play8.
  cp "$exe" "$build/dos/SCREEN.COM" "$build/dos/PUSHKEY.COM" "$work/"
  make_disc 4 0.3
  "$here/dosbox.sh" -t 60 -o hdma=-1 -d "$work/DISC.CUE" "$work" \
    'SET BLASTER=A220 I7 D1 H1 T6' 'PUSHKEY.COM' 'VESSIKO.EXE 2-2 3-3 > OUT.TXT' 'SCREEN.COM > SCREEN.TXT' \
    > "$work/run.log"
  cat "$work/run.log"; show "$work/OUT.TXT"; show "$work/SCREEN.TXT"
  check "exit code 0" exit_code 2 0
  check "both runs announced" test "$(tr -d '\r' < "$work/OUT.TXT" | grep -c '^tracks [23]-[23]$')" -eq 2
  # Track 2 (300 sectors) would end with a last block of 705600 mod 32768 bytes.
  check "the first run stopped before its last block" \
    sh -c "! tr -d '\r' < '$work/SCREEN.TXT' | grep -q '^Playing last $((300 * 2352 % 32768)) bytes'"
  check "the second run played to its end" \
    has_line "$work/SCREEN.TXT" "^Playing last $((22 * 2352 % 32768)) bytes\\.\\.\\. done\$"
  check "two runs ended" test "$(tr -d '\r' < "$work/SCREEN.TXT" | grep -c ' done$')" -eq 2
  ;;
wavedisc)
  # DOSBox 0.74 mounts a cue sheet whose audio tracks are WAVE files, but its
  # MSCDEX reports every WAVE track after the first, and the lead-out, at
  # addresses that have nothing to do with the files (minutes above 99, the
  # lead-out before the last track), whatever the files hold.
  cp "$exe" "$build/dos/TOC.COM" "$work/"
  make_iso
  le() {  # le BYTES VALUE: VALUE little-endian
    local i; for ((i = 0; i < $1; i++)); do printf '\\x%02x' $(($2 >> (8 * i) & 255)); done
  }
  wave() {  # wave FILE SECTORS: 44.1 kHz 16-bit stereo PCM of silence
    local n=$(($2 * 2352))
    { printf 'RIFF'; printf "$(le 4 $((36 + n)))WAVEfmt "; printf "$(le 4 16)$(le 2 1)$(le 2 2)$(le 4 44100)"
      printf "$(le 4 176400)$(le 2 4)$(le 2 16)data$(le 4 $n)"; head -c $n /dev/zero; } > "$1"
  }
  wave "$work/A.WAV" 300
  wave "$work/B.WAV" 150
  printf 'FILE "%s" BINARY\r\n  TRACK 01 MODE1/2048\r\n    INDEX 01 00:00:00\r\n' "$work/DATA.ISO" > "$work/WAVE.CUE"
  printf 'FILE "%s" WAVE\r\n  TRACK 02 AUDIO\r\n    INDEX 01 00:00:00\r\n' "$work/A.WAV" >> "$work/WAVE.CUE"
  printf 'FILE "%s" WAVE\r\n  TRACK 03 AUDIO\r\n    INDEX 01 00:00:00\r\n' "$work/B.WAV" >> "$work/WAVE.CUE"
  "$here/dosbox.sh" -t 60 -d "$work/WAVE.CUE" "$work" 'TOC.COM > TOC.TXT' 'VESSIKO.EXE 0 2-2 3 > OUT.TXT' \
    > "$work/run.log"
  cat "$work/run.log"; show "$work/TOC.TXT"; show "$work/OUT.TXT"
  # TOC.COM: "disk LOWEST HIGHEST MIN SEC FRAME STATUS", "track N MIN SEC FRAME CONTROL STATUS".
  frames() { tr -d '\r' < "$work/TOC.TXT" | awk -v k="$1" '$1 " " $2 == k { print ($3 * 60 + $4) * 75 + $5 }'; }
  lead_out=$(tr -d '\r' < "$work/TOC.TXT" | awk '$1 == "disk" { print ($4 * 60 + $5) * 75 + $6 }')
  check "tracks 1 to 3, every request served" has_line "$work/TOC.TXT" '^disk 1 3 [0-9]+ [0-9]+ [0-9]+ 1 0 $'
  check "the data track at 00:02:00, track 2 right behind it (175 sectors of 2048 bytes)" \
    test "$(frames 'track 1')/$(frames 'track 2')" = 150/325
  check "track 3 reported past the lead-out" test "$(frames 'track 3')" -gt "${lead_out:-0}"
  check "exit code 0" exit_code 1 0
  check "three runs announced" test "$(tr -d '\r' < "$work/OUT.TXT" | grep -cE '^tracks (0-0|2-2|3-end)$')" -eq 3
  check "each run ends with the track info error" \
    test "$(tr -d '\r' < "$work/OUT.TXT" | grep -A1 -x 'Error reading CD track info.' | grep -cx 'Error opening file')" -eq 3
  check "nothing was set up to play" sh -c "! tr -d '\r' < '$work/OUT.TXT' | grep -q 'DataLength'"
  ;;
play16|mscdex|play8)
  # play16 plays, with DOSBox's own BLASTER, a range shorter than half the
  # ring (one single-cycle block), all of it compared and followed by
  # silence; play8 plays seconds of audio with BLASTER's H equal to its D
  # (16-bit data over the 8-bit channel) and DOSBox's 16-bit channel off, so
  # that its card takes 16-bit data there (the set-up the docs gave before
  # the 16-bit ring stopped short of its page's last word).
  # DOSBox starts a single-cycle block given during auto-init at once, from
  # wherever its DMA channel stands; the program therefore stops the card at
  # the end of the half before the last block and starts that block on its
  # own. play8 compares all four seconds and the silence after them.
  cp "$exe" "$build/dos/SCREEN.COM" "$work/"
  # Track 2: 300 sectors (4 s) at byte 0 of AUDIO.BIN; track 3: 22 sectors
  # (51744 bytes, under half the ring) behind it.
  make_disc 4 0.3
  cat "$work/disc.log"
  # mscdex: play16 with the requests sent through MSCDEX (INT 2Fh 1510h)
  # instead of straight to the CD driver, set in the configuration file.
  [ $case_name = mscdex ] && printf 'DIRECTDRIVERCALL=0\r\n' > "$work/VESKO.CFG"
  if [ $case_name != play8 ]; then
    track=3 bytes=$((22 * 2352)) at=$((300 * 2352)) compare=$((22 * 2352)) silent=11025 dma16=5 ring_kb=
    "$here/dosbox.sh" -t 60 -d "$work/DISC.CUE" -a "$work/played.raw" "$work" \
      'VESSIKO.EXE 3-3 > OUT.TXT' > "$work/run.log"
  else
    track=2 bytes=$((300 * 2352)) at=0 compare=$((300 * 2352)) silent=11025 dma16=1 ring_kb=64
    "$here/dosbox.sh" -t 60 -o hdma=-1 -d "$work/DISC.CUE" -a "$work/played.raw" "$work" \
      'SET BLASTER=A220 I7 D1 H1 T6' 'VESSIKO.EXE 2-2 > OUT.TXT' 'SCREEN.COM > SCREEN.TXT' > "$work/run.log"
  fi
  cat "$work/run.log"; show "$work/OUT.TXT"; [ -f "$work/SCREEN.TXT" ] && show "$work/SCREEN.TXT"
  vessiko_cmd=$([ $case_name = play8 ] && echo 1 || echo 0)
  check "banner" has_line "$work/OUT.TXT" "^$banner\$"
  check "range announced" has_line "$work/OUT.TXT" "^tracks $track-$track\$"
  check "exit code 0" exit_code $vessiko_cmd 0
  check "card table: A220 I7 D1 H$dma16" \
    has_line "$work/OUT.TXT" "$(card_row $dma16)"
  # The ring: its physical address is its segment and offset, on a 128 KB boundary.
  ring=$(tr -d '\r' < "$work/OUT.TXT" | grep -E '^ [0-9A-F]{4}:[0-9A-F]{4}[ 0-9]{12} ' | head -1)
  if [ -n "$ring" ]; then
    ring_seg=$((16#${ring:1:4})) ring_off=$((16#${ring:6:4})) ring_phys=$((${ring:10:12}))
    check "ring address: segment:offset is the physical address, on a 128 KB boundary" \
      test $((ring_seg * 16 + ring_off)) -eq $ring_phys -a $((ring_phys % 131072)) -eq 0
  fi
  check "header table: 44100 Hz, 16 bits, stereo, track $track's bytes" \
    has_line "$work/OUT.TXT" "^$(printf '%6d%5d%11d%11d%9d%14d%11d' 1 2 44100 176400 4 16 $bytes)\$"
  if [ -n "$ring_kb" ]; then
    check "the ring runs auto-initialised over the 8-bit channel" \
      has_line "$work/OUT.TXT" "^${ring_kb}k DMA 16 bit DAC auto-init mode with FIFO enabled!\$"
    # Halves of 32768 bytes on the 8-bit channel: the last one is what is left of the track.
    check "the last block's note and \" done\" on the screen" \
      has_line "$work/SCREEN.TXT" "^Playing last $((bytes % 32768)) bytes\\.\\.\\. done\$"
  fi
  # DOSBox's mixer (blocks of 1024 frames) runs dry when the host is busy and
  # plays a block of silence there: pcmmatch skips such blocks and says so.
  check "what the card played is the track's PCM (at least 99.9% of the frames; then silence)" \
    env PCMMATCH_DROPOUT_FRAMES=1024 "$build/tools/pcmmatch" "$work/played.raw" "$work/AUDIO.BIN" $at $compare 99.9 $silent
  ;;
default|xdefault)
  # The emulator as it comes: its own BLASTER (A220 I7 D1 H5 T6), 16-bit
  # data on DMA channel 5, and in DOSBox 0.74 cycles and core on auto. Track
  # 2 (300 sectors: ten halves of the 16-bit ring, then a last block) plays
  # to its end and track 3 (22 sectors, one single-cycle block) after it.
  # DOSBox 0.74 cannot read the last word of a 128 KB page by 16-bit DMA
  # (it ends with "DMA segbound wrapping (read)"): the ring stops short of it.
  cp "$exe" "$build/dos/SCREEN.COM" "$work/"
  make_disc 4 0.3
  if [ $case_name = default ]; then
    "$here/dosbox.sh" -t 60 -o cycles=auto -o core=auto -d "$work/DISC.CUE" -a "$work/played.raw" "$work" \
      'VESSIKO.EXE 2-2 3-3 > OUT.TXT' 'SCREEN.COM > SCREEN.TXT' > "$work/run.log"
    log=$work/dosbox.log capture=$work/played.raw format=
  else
    "$here/rcbat.sh" "$work"
    node "$here/dosboxx.js" "$emulators" "$here/dosboxx.conf" "$work" "$work/played.f32" 90 \
      'VESSIKO.EXE 2-2 3-3 > OUT.TXT' 'SCREEN.COM > SCREEN.TXT' > "$work/run.log"
    log=$work/dosboxx.log capture=$work/played.f32 format=mono-f32
  fi
  cat "$work/run.log"; show "$work/OUT.TXT"; [ -f "$work/SCREEN.TXT" ] && show "$work/SCREEN.TXT"
  check "the emulator did not end on an error" sh -c "! grep -aq 'Exit to error' '$log'"
  check "exit code 0" exit_code 0 0
  check "both ranges announced" test "$(tr -d '\r' < "$work/OUT.TXT" | grep -cxE 'tracks (2-2|3-3)')" -eq 2
  check "card table of both ranges: the emulator's own BLASTER, A220 I7 D1 H5" \
    test "$(tr -d '\r' < "$work/OUT.TXT" | grep -cE "$(card_row 5)")" -eq 2
  check "the 16-bit ring runs auto-initialised" \
    has_line "$work/OUT.TXT" "^128k DMA 16 bit DAC auto-init mode with FIFO enabled!\$"
  check "track 2's last block (behind halves of 65520 bytes) and \" done\" on the screen" \
    has_line "$work/SCREEN.TXT" "^Playing last $((300 * 2352 % 65520)) bytes\\.\\.\\. done\$"
  for track in "2 0 300" "3 300 22"; do
    set -- $track
    check "what the card played of track $1 is its PCM (at least 99.9% of the frames; then silence)" \
      env PCMMATCH_CAPTURE=$format PCMMATCH_DROPOUT_FRAMES=1024 \
      "$build/tools/pcmmatch" "$capture" "$work/AUDIO.BIN" $(($2 * 2352)) $(($3 * 2352)) 99.9 11025
  done
  ;;
partial|xpartial)
  # AUDIO.BIN ends 1000 bytes into track 4's last sector. Both emulators
  # count the sector whole; its read fails once the file's bytes are in,
  # and DOSBox 0.74 hands over the rest of its buffer as it lay (older
  # audio, memory no read filled), and its image file then stays failed:
  # every later read fails and hands over its buffer too. Range 3-4 must
  # play tracks 3 and 4 as the disc holds them up to the block that meets
  # the failure (27 sectors at most, and the one before it when the drive
  # meets the failure first, out of order), then silence to its end. Range
  # 2-2 after it plays track 2 exactly in DOSBox-X, and in DOSBox 0.74 reads
  # nothing and ends with one error line.
  cp "$exe" "$build/dos/SCREEN.COM" "$work/"
  make_disc 2 4 0.3
  truncate -s $((472 * 2352 - 2352 + 1000)) "$work/AUDIO.BIN"
  if [ $case_name = partial ]; then
    "$here/dosbox.sh" -t 60 -d "$work/DISC.CUE" -a "$work/played.raw" "$work" \
      'VESSIKO.EXE 3-4 2-2 > OUT.TXT' 'SCREEN.COM > SCREEN.TXT' > "$work/run.log"
    log=$work/dosbox.log capture=$work/played.raw format= second=unreadable after=rest
  else
    "$here/rcbat.sh" "$work"
    node "$here/dosboxx.js" "$emulators" "$here/dosboxx.conf" "$work" "$work/played.f32" 90 \
      'VESSIKO.EXE 3-4 2-2 > OUT.TXT' 'SCREEN.COM > SCREEN.TXT' > "$work/run.log"
    log=$work/dosboxx.log capture=$work/played.f32 format=mono-f32 second=plays after=11025
  fi
  cat "$work/run.log"; show "$work/OUT.TXT"; show "$work/SCREEN.TXT"
  check "the emulator did not end on an error" sh -c "! grep -aq 'Exit to error' '$log'"
  check "exit code 0" exit_code 0 0
  check "both ranges announced" test "$(tr -d '\r' < "$work/OUT.TXT" | grep -cxE 'tracks (3-4|2-2)')" -eq 2
  # In DOSBox 0.74 the silence lasts to the end: the range after it plays nothing.
  check "the first range played the disc's PCM up to the failing block (99.9%), then silence" \
    env PCMMATCH_CAPTURE=$format PCMMATCH_DROPOUT_FRAMES=1024 PCMMATCH_MIN_BYTES=$(((322 - 54) * 2352)) \
    "$build/tools/pcmmatch" "$capture" "$work/AUDIO.BIN" $((150 * 2352)) $((322 * 2352)) 99.9 $after
  unreadable=$(tr -d '\r' < "$work/OUT.TXT" | grep -cx 'Error - CD cannot be read: every read of this range failed.')
  if [ $second = unreadable ]; then
    check "the first range played to its end, the second not at all" \
      test "$(tr -d '\r' < "$work/SCREEN.TXT" | grep -c ' done$')" -eq 1
    check "the second range ends with one error line, and only it" \
      test "$unreadable/$(tr -d '\r' < "$work/OUT.TXT" | sed -n '/^tracks 2-2$/,$p' | grep -c 'cannot be read')" = 1/1
  else
    check "both ranges played to their end" test "$(tr -d '\r' < "$work/SCREEN.TXT" | grep -c ' done$')" -eq 2
    check "no range ends with the error line" test "$unreadable" -eq 0
    check "what the card played of track 2 is its PCM (at least 99.9% of the frames; then silence)" \
      env PCMMATCH_CAPTURE=$format PCMMATCH_DROPOUT_FRAMES=1024 \
      "$build/tools/pcmmatch" "$capture" "$work/AUDIO.BIN" 0 $((150 * 2352)) 99.9 11025
  fi
  ;;
xnomscdex)
  cp "$exe" "$work/"
  "$here/rcbat.sh" "$work"
  node "$here/dosboxx.js" "$emulators" "$here/dosboxx.conf" "$work" "$work/played.f32" 60 'VESSIKO.EXE > OUT.TXT' \
    > "$work/run.log"
  cat "$work/run.log"; show "$work/OUT.TXT"
  check "the banner and the MSCDEX error, nothing else" \
    test "$(tr -d '\r' < "$work/OUT.TXT")" = "$(printf '\n%s\nError - MSCDEX is not found - install it.' "$banner")"
  check "exit code 1" exit_code 0 1
  ;;
xplay16|xplay8)
  # DOSBox-X's card has both channels; xplay8 switches its 16-bit one off and
  # gives BLASTER the same channel for D and H, as for DOSBox 0.74.
  cp "$exe" "$build/dos/SCREEN.COM" "$work/"
  # Track 3: 225 sectors (529200 bytes) behind track 2's 75: whole halves of
  # the ring (65520 bytes on the 16-bit channel, 32768 on the 8-bit one),
  # then a last block of 5040 or 4912 bytes.
  make_disc 1 3
  "$here/rcbat.sh" "$work"
  conf=$here/dosboxx.conf blaster='A220 I7 D1 H5 T6' dma16=5 half=65520
  if [ $case_name = xplay8 ]; then
    sed 's/^hdma=.*/hdma=-1/' "$here/dosboxx.conf" > "$work/x.conf"
    conf=$work/x.conf blaster='A220 I7 D1 H1 T6' dma16=1 half=32768
  fi
  node "$here/dosboxx.js" "$emulators" "$conf" "$work" "$work/played.f32" 90 \
    "SET BLASTER=$blaster" 'VESSIKO.EXE 3-3 > OUT.TXT' 'SCREEN.COM > SCREEN.TXT' > "$work/run.log"
  cat "$work/run.log"; show "$work/OUT.TXT"; [ -f "$work/SCREEN.TXT" ] && show "$work/SCREEN.TXT"
  bytes=$((225 * 2352))
  check "banner" has_line "$work/OUT.TXT" "^$banner\$"
  check "range announced" has_line "$work/OUT.TXT" "^tracks 3-3\$"
  check "exit code 0" exit_code 1 0
  check "card table: A220 I7 D1 H$dma16" \
    has_line "$work/OUT.TXT" "$(card_row $dma16)"
  check "header table: 44100 Hz, 16 bits, stereo, track 3's bytes" \
    has_line "$work/OUT.TXT" "^$(printf '%6d%5d%11d%11d%9d%14d%11d' 1 2 44100 176400 4 16 $bytes)\$"
  check "the last block's note and \" done\" on the screen" \
    has_line "$work/SCREEN.TXT" "^Playing last $((bytes % half)) bytes\\.\\.\\. done\$"
  check "what the card played is the track's PCM, mono (at least 99.9% of the frames; then silence)" \
    env PCMMATCH_CAPTURE=mono-f32 PCMMATCH_DROPOUT_FRAMES=1024 \
    "$build/tools/pcmmatch" "$work/played.f32" "$work/AUDIO.BIN" $((75 * 2352)) $bytes 99.9 11025
  ;;
*) echo "unknown case $case_name"; exit 2 ;;
esac
exit $failed
