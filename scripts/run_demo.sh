#!/usr/bin/env bash
# Builds the deliverables of the normal tree, makes short recordings and
# runs them through every shipped pipeline document.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/ccache_env.sh

# The deliverables only: every program and library in build/bin (the
# modules the documents name, the task engine, the audio host, the APOs,
# the service QorvakKeeper and its user-session programs) and the module
# stand-ins of build/micfx_modules; the tests and benchmarks build with
# `cmake --build build --target all`. The test main_job_builds_what_it_runs
# reads these two commands.
cmake -S . -B build -DQK_SANITIZE=OFF "${QK_LAUNCHER[@]}"
cmake --build build -j4 --target deliverables

mkdir -p demo
# sox: report failures only; the same random numbers every run, so the
# noise, and with it every figure the demo prints, repeats.
export SOX_OPTS="-V1 -R"
# Keep all machine state of the run inside demo/.
export QORVAK_ROOT="$PWD/demo/root"
# The debug folder makes the task engine write its log there.
mkdir -p "$QORVAK_ROOT/C/QorvakTest"
# The shipped model files go to the configuration folder, where the
# documents' model paths point, as an installation places them (the
# four-microphone document's S1M network, the accelerator document's TCNN
# network, the CPU suppressor's type-101 model bin).
mkdir -p "$QORVAK_ROOT/C/Windows/System32/QorvakConfig"
cp models/* "$QORVAK_ROOT/C/Windows/System32/QorvakConfig/"

# The audio host; remembers each document it ran, so the last part runs
# every other shipped document once.
declare -A ran=()
host() {
  local a prev=""
  for a in "$@"; do
    if [ "$prev" = --pipeline ]; then ran[$a]=1; fi
    prev=$a
  done
  build/bin/qorvak_audiohost "$@"
}

# The shipped document of this kind that takes the recording's microphone
# channels: <kind>.json takes two, <kind>_1mic.json one, <kind>_4mic.json four.
doc_for() {
  local kind=$1 wav=$2 channels
  channels=$(soxi -c "$wav")
  case "$channels" in
    2) echo "pipelines/${kind}.json" ;;
    1 | 4) echo "pipelines/${kind}_${channels}mic.json" ;;
    *) echo "no shipped ${kind} document takes ${channels} microphone channels" >&2; return 1 ;;
  esac
}

# Level of the echo-only stretch of a recording (from 4 s, once a canceller
# has had time to find the echo path, until the near talker), in dB;
# "-inf" for exact silence.
echo_level() {
  sox "$1" -n trim 4 "=$near_at" stats 2>&1 | awk '/RMS lev dB/ { print $4 }'
}

# One line "STRETCH: [BEFORE-LABEL]before -> [AFTER-LABEL]after (WHAT
# reduced by ...[; NOTE])"; levels below -120 dBFS (exact silence among
# them, a gate's "-inf") are shown as that floor.
report_drop() {
  awk -v stretch="$1" -v bl="$2" -v al="$3" -v what="$4" -v b="$5" -v a="$6" -v note="${7:-}" 'BEGIN {
    floor = -120
    if (a == "-inf" || a + 0 < floor) { shown = "< -120 dBFS"; red = sprintf("more than %.1f dB", b - floor) }
    else { shown = sprintf("%.1f dBFS", a); red = sprintf("%.1f dB", b - a) }
    if (note != "") red = red "; " note
    printf "   %s: %s%.1f dBFS -> %s%s (%s reduced by %s)\n", stretch, bl, b, al, shown, what, red
  }'
}
report_echo() { report_drop "echo-only stretch" "microphone " "output " echo "$1" "$2" "${3:-}"; }

espeak-ng -s 150 -w demo/speech.wav \
  "This is a short test of the voice pipeline. The noise in the background should not bother anyone."
sox demo/speech.wav -r 48000 -c 2 -e floating-point -b 32 demo/speech_48k.wav vol 0.5
seconds=$(soxi -D demo/speech_48k.wav)
sox -n -r 48000 -c 2 -e floating-point -b 32 demo/noise_48k.wav synth "$seconds" pinknoise vol 0.05
sox -m demo/speech_48k.wav demo/noise_48k.wav -e floating-point -b 32 demo/mic_48k.wav

for kind in passthrough_48k passthrough_16k; do
  doc=$(doc_for "$kind" demo/mic_48k.wav)
  echo "== $kind (sync)"
  host --pipeline "$doc" --mic demo/mic_48k.wav --out "demo/out_${kind}.wav"
  echo "== $kind (async)"
  host --pipeline "$doc" --mic demo/mic_48k.wav \
    --out "demo/out_${kind}_async.wav" --async
done

# Echo scene: far-end speech played through a small synthetic room reaches
# both microphones 120 ms late (a device's playback and capture path),
# together with near-end speech and noise; the echo reference carries the
# far end on both channels.
espeak-ng -v en+f3 -s 160 -w demo/far.wav \
  "Hello from the far end. Can you hear me well? I am talking while you are quiet, so that your side \
can learn what my voice sounds like in your room. Then we both talk at the same time."
sox demo/far.wav -r 48000 -c 1 -e floating-point -b 32 demo/far_48k.wav vol 0.5
far_s=$(soxi -D demo/far_48k.wav)
sox demo/far_48k.wav -c 2 demo/ref_48k.wav remix 1 1
sox demo/far_48k.wav -c 2 demo/echo_48k.wav pad 0.120 reverb 30 50 40 remix 1 1 vol 0.6 trim 0 "$far_s"
# Near talker starts two thirds into the far-end speech (doubletalk), the
# first part is echo only.
near_at=$(awk -v s="$far_s" 'BEGIN { printf "%.3f", s * 0.66 }')
sox demo/speech_48k.wav demo/near_48k.wav pad "$near_at" "$far_s" trim 0 "$far_s"
sox -n -r 48000 -c 2 -e floating-point -b 32 demo/room_noise_48k.wav synth "$far_s" pinknoise vol 0.01
sox -m demo/echo_48k.wav demo/near_48k.wav demo/room_noise_48k.wav -e floating-point -b 32 demo/echo_mic_48k.wav
# The headset case: one microphone, the same reference; and four
# microphones (the two, twice).
sox demo/echo_mic_48k.wav demo/echo_mic_1ch_48k.wav remix 1
sox demo/echo_mic_48k.wav demo/echo_mic_4ch_48k.wav remix 1 2 1 2

before=$(echo_level demo/echo_mic_48k.wav)
echo "== Echo scene: the far end reaches the microphones 120 ms late; the near talker joins at ${near_at} s."
echo "   Each run shows the echo-only stretch (4 s to ${near_at} s) before and after the canceller."
run_echo() {
  local kind=$1 mic=$2 name=$3 doc
  shift 3
  doc=$(doc_for "$kind" "$mic")
  echo "== $name: $(soxi -c "$mic")-channel microphone with echo + echo reference, $doc $*"
  host --pipeline "$doc" --mic "$mic" --ref demo/ref_48k.wav --out "demo/out_${name}.wav" "$@"
  report_echo "$before" "$(echo_level "demo/out_${name}.wav")" "${echo_note:-}"
}
# The WebRTC-based canceller at its default volume; the SMC canceller with
# the parameter document that sets its volume, which turns on its second
# stage and its search for the bulk delay (here 120 ms).
# Without the document the SMC canceller runs at volume 0 and keeps the
# echo path it starts with (no delay), as the WebRTC-based one always does:
# a 120 ms echo is barely reduced.
echo_note="as expected: this canceller does not follow the echo's 120 ms delay" \
  run_echo echo_48k demo/echo_mic_48k.wav echo_48k
echo_note="as expected: at volume 0 this canceller does not search for the 120 ms delay" \
  run_echo echo_48k_smc demo/echo_mic_48k.wav echo_48k_smc_volume0
run_echo echo_48k_smc demo/echo_mic_48k.wav echo_48k_smc --params pipelines/echo_params_smc.json
run_echo echo_48k_smc demo/echo_mic_1ch_48k.wav echo_48k_smc_1mic --params pipelines/echo_params_smc.json

# The echo canceller followed by the CPU noise suppressor (front suppressor,
# model type 100, with its trained built-in weights).
# The audio host's summary line gives the run's levels and real-time factor.
run_echo echo_ns_48k demo/echo_mic_48k.wav echo_ns_48k

# The same scene through the capture APO as the audio engine runs it
# (scripts/micfx_echo.py): QorvakMicFx with the task engine beside it, the
# service QorvakKeeper answering the uplink mode "shared" with a
# traditional algorithm (the echo canceller first, the model's suppressor
# and the rest of the chain as the pass-through stand-ins of
# build/micfx_modules), the render endpoint playing the far end and its
# loopback as the echo reference. That canceller follows no bulk delay, so
# the device's configuration delays the reference by 90 ms of the 120.
echo "== QorvakMicFx: the echo scene as a DEFAULT stream through qorvak_audiohost --apo, the service running"
python3 scripts/micfx_echo.py --bin build/bin --modules build/micfx_modules \
  --mic demo/echo_mic_48k.wav --far demo/ref_48k.wav --out demo/out_micfx_echo.wav --ref-delay 90
report_echo "$before" "$(echo_level demo/out_micfx_echo.wav)"

# Classic noise suppression: the noisy speech after 1.5 s of noise alone,
# on two identical microphones; the level of the noise-only stretch (0.5 s
# to 1.5 s) before and after the module.
sox demo/speech_48k.wav demo/nr_speech_48k.wav pad 1.5 0
nr_s=$(soxi -D demo/nr_speech_48k.wav)
sox -n -r 48000 -c 2 -e floating-point -b 32 demo/nr_noise_48k.wav synth "$nr_s" pinknoise vol 0.05
sox -m demo/nr_speech_48k.wav demo/nr_noise_48k.wav -e floating-point -b 32 demo/nr_mic_48k.wav
noise_level() {
  sox "$1" -n remix 1 trim 0.5 =1.5 stats 2>&1 | awk '/RMS lev dB/ { print $4 }'
}
report_noise() { report_drop "noise-only stretch (0.5 s to 1.5 s)" "" "" noise "$1" "$2"; }
echo "== classicnr_48k: speech after 1.5 s of pink noise, two identical microphones"
host --pipeline pipelines/classicnr_48k.json --mic demo/nr_mic_48k.wav \
  --out demo/out_classicnr_48k.wav
report_noise "$(noise_level demo/nr_mic_48k.wav)" "$(noise_level demo/out_classicnr_48k.wav)"
# The same through the accelerator module's single-microphone TCNN network
# (models/accelnr_tcnn_1mic.xml, on the CPU).
echo "== accelnr_48k: the same, through the accelerator module's TCNN network"
host --pipeline pipelines/accelnr_48k.json --mic demo/nr_mic_48k.wav \
  --out demo/out_accelnr_48k.wav
report_noise "$(noise_level demo/nr_mic_48k.wav)" "$(noise_level demo/out_accelnr_48k.wav)"
echo "== hostnr_lstm_48k: the same, through the CPU suppressor's type-101 network"
host --pipeline pipelines/hostnr_lstm_48k.json --mic demo/nr_mic_48k.wav \
  --out demo/out_hostnr_lstm_48k.wav
report_noise "$(noise_level demo/nr_mic_48k.wav)" "$(noise_level demo/out_hostnr_lstm_48k.wav)"

# Every shipped document not run above, once, on the echo scene: its
# microphone count picks the recording, a document that takes a reference
# gets the far end. One summary line each.
# A member of a document's common_param (the documents are pretty-printed).
doc_value() {
  sed -n "s/^ *\"$1\": *\([0-9]*\).*/\1/p" "$2" | head -n 1
}
echo "== Every other shipped document, once, on the echo scene (frames, real-time factor, levels):"
for doc in pipelines/*.json; do
  if [ -n "${ran[$doc]:-}" ] || ! grep -q '"common_param"' "$doc"; then continue; fi
  case "$(doc_value mic_num "$doc")" in
    1) mic=demo/echo_mic_1ch_48k.wav ;;
    2) mic=demo/echo_mic_48k.wav ;;
    4) mic=demo/echo_mic_4ch_48k.wav ;;
    *) echo "$doc: no recording with its microphone count" >&2; exit 1 ;;
  esac
  args=(--pipeline "$doc" --mic "$mic" --out "demo/out_$(basename "$doc" .json).wav")
  case "$(doc_value ref_num "$doc")" in
    0) ;;
    1) args+=(--ref demo/far_48k.wav) ;;
    2) args+=(--ref demo/ref_48k.wav) ;;
    *) echo "$doc: no reference with its channel count" >&2; exit 1 ;;
  esac
  note=""
  case "$doc" in *_mask.json) note=" (the suppressor's mask: not audio)" ;; esac
  summary=$(host "${args[@]}")
  printf '   %-22s %s%s\n' "$(basename "$doc" .json)" "$summary" "$note"
done

echo "Output in demo/; the task engine's log of the last run: $QORVAK_ROOT/C/QorvakTest/log.txt"
echo "The service: build/bin/QorvakKeeper (README, \"The service\")."
echo "Tests and benchmarks: cmake --build build -j4 --target all (the benchmarks in build/bench/)"
