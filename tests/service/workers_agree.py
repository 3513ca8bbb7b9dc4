#!/usr/bin/env python3
"""The worker built against an installed mlx and the worker built on the bundled mlxcpu layer write the same events.

    workers_agree.py WORKER REFERENCE_WORKER

Generates model directories (float32, BPE tokenizer, 4-bit affine, with a language identifier) and two spoken
sentences (espeak-ng, sox), streams the speech to both workers through examples/stream_wav.py with language
`auto`, and compares the event streams: every event in order, field by field (texts, times, languages), except
heartbeats (their figures measure the machine) and `loadMs` of `ready`. Exits 77, which CTest reports as a skip,
without espeak-ng or sox.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import make_model_dir  # noqa: E402

MODELS = {
    "float32": {},
    "bpe": {"tokenizer": "bpe"},
    "4bit": {"quantize": 4, "group_size": 32},
    "identifier": {"lid": True},
}
# The first sentence is long enough for a partial; the whole clip stays far below the backlog cap, so the fastest
# sender never makes the worker drop audio.
SENTENCES = ["the quick brown fox jumps over the lazy dog and then runs far away into the forest",
             "a second sentence follows after a pause"]


def speech(work):
    parts = []
    for i, text in enumerate(SENTENCES):
        raw, part = os.path.join(work, "s%d.wav" % i), os.path.join(work, "s%d16.wav" % i)
        subprocess.run(["espeak-ng", "-w", raw, text], check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", part, "pad", "0.5", "1.5"], check=True)
        parts.append(part)
    wav = os.path.join(work, "speech.wav")
    subprocess.run(["sox"] + parts + [wav], check=True)
    return wav


def events(worker, model, wav):
    run = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "examples", "stream_wav.py"), worker, model, wav],
                         capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        raise RuntimeError("%s on %s exited with %d:\n%s" % (worker, model, run.returncode, run.stderr))
    out = []
    for line in run.stdout.splitlines():
        event = json.loads(line)
        if event["type"] == "heartbeat":
            continue
        event.pop("loadMs", None)
        out.append(event)
    return out


def main():
    worker, reference = sys.argv[1], sys.argv[2]
    if not shutil.which("espeak-ng") or not shutil.which("sox"):
        print("espeak-ng or sox not available")
        return 77
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vesk-workers-agree-") as work:
        wav = speech(work)
        models = {}
        for name, options in MODELS.items():
            models[name] = os.path.join(work, name)
            make_model_dir.make_model_dir(models[name], seed=1, **options)
        with ThreadPoolExecutor(max_workers=2 * len(models)) as pool:
            runs = {(name, w): pool.submit(events, w, path, wav) for name, path in models.items()
                    for w in (worker, reference)}
        for name in models:
            got, want = runs[(name, worker)].result(), runs[(name, reference)].result()
            # Random weights may decode to nothing (no final); the seed is one that gives text on every model.
            if not any(e["type"] == "final" for e in want):
                print("%s: the reference worker gave no final, so there is nothing to compare" % name)
                failures += 1
            if got != want:
                failures += 1
                print("%s: the event streams differ" % name)
                for i in range(max(len(got), len(want))):
                    a = got[i] if i < len(got) else None
                    b = want[i] if i < len(want) else None
                    if a != b:
                        print("  event %d\n    this build: %s\n    reference:  %s" % (i, json.dumps(a), json.dumps(b)))
            else:
                print("%s: %d events agree (%s)" % (name, len(got), ", ".join(e["type"] for e in got)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
