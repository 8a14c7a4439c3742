#!/usr/bin/env bash
# Builds the task engine and the stand-in audio host, makes a short noisy
# speech recording and runs it through the shipped pipeline documents.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/ccache_env.sh

cmake -S . -B build -DQK_SANITIZE=OFF "${QK_LAUNCHER[@]}"
cmake --build build -j4 --target qorvak_audiohost qorvak_voxpipe qorvak_modhost qorvak_echoguard

mkdir -p demo
# sox: report failures only.
export SOX_OPTS="-V1"
# Keep all machine state of the run inside demo/.
export QORVAK_ROOT="$PWD/demo/root"
# The debug folder makes the task engine write its log there.
mkdir -p "$QORVAK_ROOT/C/QorvakTest"

espeak-ng -s 150 -w demo/speech.wav \
  "This is a short test of the voice pipeline. The noise in the background should not bother anyone."
sox demo/speech.wav -r 48000 -c 2 -e floating-point -b 32 demo/speech_48k.wav vol 0.5
seconds=$(soxi -D demo/speech_48k.wav)
sox -n -r 48000 -c 2 -e floating-point -b 32 demo/noise_48k.wav synth "$seconds" pinknoise vol 0.05
sox -m demo/speech_48k.wav demo/noise_48k.wav -e floating-point -b 32 demo/mic_48k.wav

for doc in pipelines/passthrough_48k.json pipelines/passthrough_16k.json; do
  name=$(basename "$doc" .json)
  echo "== $name (sync)"
  build/bin/qorvak_audiohost --pipeline "$doc" --mic demo/mic_48k.wav --out "demo/out_${name}.wav"
  echo "== $name (async)"
  build/bin/qorvak_audiohost --pipeline "$doc" --mic demo/mic_48k.wav \
    --out "demo/out_${name}_async.wav" --async
done
# Echo scene: far-end speech played through a small synthetic room reaches
# both microphones together with near-end speech and noise; the echo
# reference carries the far end on both channels.
espeak-ng -v en+f3 -s 160 -w demo/far.wav \
  "Hello from the far end. Can you hear me well? I am talking while you are quiet, then we both talk."
sox demo/far.wav -r 48000 -c 1 -e floating-point -b 32 demo/far_48k.wav vol 0.5
far_s=$(soxi -D demo/far_48k.wav)
sox demo/far_48k.wav -c 2 demo/ref_48k.wav remix 1 1
sox demo/far_48k.wav -c 2 demo/echo_48k.wav pad 0.005 reverb 30 50 40 remix 1 1 vol 0.6 trim 0 "$far_s"
# Near talker starts two thirds into the far-end speech (doubletalk), the
# first part is echo only.
near_at=$(awk -v s="$far_s" 'BEGIN { printf "%.3f", s * 0.66 }')
sox demo/speech_48k.wav demo/near_48k.wav pad "$near_at" "$far_s" trim 0 "$far_s"
sox -n -r 48000 -c 2 -e floating-point -b 32 demo/room_noise_48k.wav synth "$far_s" pinknoise vol 0.01
sox -m demo/echo_48k.wav demo/near_48k.wav demo/room_noise_48k.wav -e floating-point -b 32 demo/echo_mic_48k.wav
for doc in pipelines/echo_48k.json pipelines/echo_48k_smc.json; do
  name=$(basename "$doc" .json)
  echo "== $name (microphone with echo + echo reference)"
  build/bin/qorvak_audiohost --pipeline "$doc" --mic demo/echo_mic_48k.wav --ref demo/ref_48k.wav \
    --out "demo/out_${name}.wav"
  # Echo-only stretch (after the first second, before the near talker).
  before=$(sox demo/echo_mic_48k.wav -n trim 1 "$(awk -v s="$near_at" 'BEGIN { print s - 1 }')" stats 2>&1 | awk '/RMS lev dB/ { print $4 }')
  after=$(sox "demo/out_${name}.wav" -n trim 1 "$(awk -v s="$near_at" 'BEGIN { print s - 1 }')" stats 2>&1 | awk '/RMS lev dB/ { print $4 }')
  echo "   echo-only stretch: microphone ${before} dBFS -> output ${after} dBFS"
done
echo "Output in demo/; the task engine's log of the last run: $QORVAK_ROOT/C/QorvakTest/log.txt"
