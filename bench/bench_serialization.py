"""Benchmark of the serialization manager's file operations and the framed
serializers against plain Python on the same frames.

Run: .venv/bin/python bench/bench_serialization.py [--max-mb 256] [--dir PATH]

For payloads from 1 KB to 256 MB:
- save:  SerializationManager.save_to_file against Python building the same
  FlatBuffers frame with struct and writing it with open().write();
- load:  load_from_file against open().read() plus slicing the payload out;
- ser:   FlatBuffersSerializer.serialize against struct.pack + concatenation;
- deser: FlatBuffersSerializer.deserialize against struct.unpack_from + slicing.
Each line prints best-of-N wall times and the ratio kelvo / Python (below 1:
kelvo is faster).  Targets from 1 MB up: save at most 1.2, load at most 1.5.
The files go to --dir (default: a temporary directory, usually tmpfs or the
page cache); both sides write to the same directory and both replace the file.
"""

import argparse
import os
import struct
import tempfile
import uuid

from kelvo_addons import serialization as s
from timing import best

SAVE_TARGET, LOAD_TARGET = 1.2, 1.5


def python_frame(payload):
    return b"1LBF" + struct.pack("<II", 1 << 24, len(payload)) + payload


def python_unframe(frame):
    (n,) = struct.unpack_from("<I", frame, 8)
    return frame[12 : 12 + n]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-mb", type=int, default=256)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()

    manager = s.SerializationManager.instance()
    meta = s.SchemaMetadata()
    meta.schema_name = "bench." + uuid.uuid4().hex[:6]
    manager.register_schema(meta)
    ser = s.FlatBuffersSerializer()
    ctx = s.SerializationContext()

    sizes = [1 << 10, 64 << 10, 1 << 20, 16 << 20, 64 << 20, 256 << 20]
    sizes = [n for n in sizes if n <= args.max_mb << 20]
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        ours, theirs = os.path.join(tmp, "kelvo.bin"), os.path.join(tmp, "python.bin")
        print(f"{'payload':>10} {'op':>6} {'kelvo ms':>10} {'python ms':>10} {'ratio':>7}  target")
        for n in sizes:
            payload = os.urandom(n)
            repeat = 20 if n <= (1 << 20) else (5 if n <= (64 << 20) else 3)
            frame = python_frame(payload)
            assert ser.serialize(payload, ctx) == frame

            def py_save():
                with open(theirs, "wb") as f:
                    f.write(python_frame(payload))

            def py_load():
                with open(theirs, "rb") as f:
                    return python_unframe(f.read())

            rows = [
                (
                    "save",
                    lambda: manager.save_to_file(ours, meta.schema_name, payload, s.FLATBUFFERS),
                    py_save,
                    SAVE_TARGET,
                ),
                ("load", lambda: manager.load_from_file(ours, meta.schema_name, s.FLATBUFFERS), py_load, LOAD_TARGET),
                ("ser", lambda: ser.serialize(payload, ctx), lambda: python_frame(payload), None),
                ("deser", lambda: ser.deserialize(frame, ctx), lambda: python_unframe(frame), None),
            ]
            manager.save_to_file(ours, meta.schema_name, payload, s.FLATBUFFERS)
            py_save()
            assert manager.load_from_file(ours, meta.schema_name, s.FLATBUFFERS) == py_load() == payload
            for op, kelvo_fn, python_fn, target in rows:
                k = best(kelvo_fn, repeat)
                p = best(python_fn, repeat)
                ratio = k / p
                mark = ""
                if target is not None and n >= (1 << 20):
                    mark = f"<= {target}" + ("  ok" if ratio <= target else "  MISSED")
                print(f"{n:>10} {op:>6} {k * 1e3:>10.3f} {p * 1e3:>10.3f} {ratio:>7.2f}  {mark}")


if __name__ == "__main__":
    main()
