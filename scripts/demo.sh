#!/usr/bin/env bash
# The worker's main job on the bundled tiny model: speech made with espeak-ng is streamed to
# build/vesk-transcriber by the example host, which prints every event the worker writes.
set -euo pipefail
cd "$(dirname "$0")/.."

model=build/models/tiny
[ -f "$model/config.json" ] || python3 tools/make_model_dir.py "$model" --seed 1 --lid >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
espeak-ng -w "$work/speech.wav" "${1:-Hello. This is the transcription worker, listening to a short sentence of speech.}"
python3 examples/stream_wav.py build/vesk-transcriber "$model" "$work/speech.wav"
