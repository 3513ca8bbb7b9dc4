#!/usr/bin/env python3
"""Stream a WAV file to a vesk-transcriber worker and print the events it writes.

    examples/stream_wav.py WORKER MODEL_DIR FILE.wav [--language auto] [--realtime]

The worker is started as `WORKER --model-dir MODEL_DIR`. After its `ready` event the file is sent as a `start`
control frame, audio frames of 100 ms (16 kHz mono 16-bit PCM), and a `stop` frame; every event line is printed
as it arrives. 16-bit PCM files of another rate or with several channels are mixed down and resampled (linear
interpolation); other encodings are refused. Python standard library only.
"""
import argparse
import array
import json
import struct
import subprocess
import sys
import threading
import time
import wave

RATE = 16000
FRAME_SAMPLES = 1600  # 100 ms
AUDIO, CONTROL = 1, 2


def frame(kind, payload):
    return struct.pack("<BI", kind, len(payload)) + payload


def control(message):
    return frame(CONTROL, json.dumps(message).encode("utf-8"))


def read_pcm16_mono_16k(path):
    """The file's samples as 16 kHz mono signed 16-bit values; exits with a message for unusable files."""
    try:
        with wave.open(path, "rb") as w:
            channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
            raw = w.readframes(w.getnframes())
    except (wave.Error, EOFError) as error:
        sys.exit(f"{path}: not a PCM WAV file this example can read ({error})")
    if width != 2:
        sys.exit(f"{path}: {8 * width}-bit samples; only 16-bit PCM is supported (convert it, e.g. with sox)")
    samples = array.array("h")
    samples.frombytes(raw)
    if sys.byteorder == "big":
        samples.byteswap()
    if channels > 1:
        samples = array.array("h", (sum(samples[i:i + channels]) // channels
                                    for i in range(0, len(samples), channels)))
    if rate != RATE:
        print(f"resampling {rate} Hz to {RATE} Hz", file=sys.stderr)
        count = int(len(samples) * RATE / rate)
        out = array.array("h", bytes(2 * count))
        for i in range(count):
            pos = i * rate / RATE
            j = int(pos)
            frac = pos - j
            a = samples[j]
            b = samples[j + 1] if j + 1 < len(samples) else a
            out[i] = int(round(a + (b - a) * frac))
        samples = out
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("worker")
    parser.add_argument("model_dir")
    parser.add_argument("wav")
    parser.add_argument("--language", default="auto")
    parser.add_argument("--session", default="example")
    parser.add_argument("--realtime", action="store_true", help="send audio no faster than it plays")
    args = parser.parse_args()

    samples = read_pcm16_mono_16k(args.wav)
    worker = subprocess.Popen([args.worker, "--model-dir", args.model_dir], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    ready = threading.Event()

    def print_events():
        for line in worker.stdout:
            text = line.decode("utf-8", "replace").rstrip("\n")
            print(text, flush=True)
            try:
                if json.loads(text).get("type") in ("ready", "error"):
                    ready.set()
            except ValueError:
                pass
        ready.set()

    reader = threading.Thread(target=print_events)
    reader.start()
    ready.wait()
    if worker.poll() is None:
        try:
            worker.stdin.write(control({"cmd": "start", "sessionId": args.session, "language": args.language}))
            pcm = samples.tobytes() if sys.byteorder == "little" else _swapped(samples)
            step = 2 * FRAME_SAMPLES
            for at in range(0, len(pcm), step):
                worker.stdin.write(frame(AUDIO, pcm[at:at + step]))
                if args.realtime:
                    worker.stdin.flush()
                    time.sleep(FRAME_SAMPLES / RATE)
            worker.stdin.write(control({"cmd": "stop"}))
            worker.stdin.close()
        except BrokenPipeError:
            pass
    reader.join()
    sys.exit(worker.wait())


def _swapped(samples):
    copy = array.array("h", samples)
    copy.byteswap()
    return copy.tobytes()


if __name__ == "__main__":
    main()
