#!/usr/bin/env bash
# Builds the task engine and the stand-in audio host, makes a short noisy
# speech recording and runs it through the shipped pipeline documents.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -DQK_SANITIZE=OFF
cmake --build build -j4 --target qorvak_audiohost qorvak_voxpipe qorvak_modhost

mkdir -p demo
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
echo "Output in demo/; the task engine's log of the last run: $QORVAK_ROOT/C/QorvakTest/log.txt"
