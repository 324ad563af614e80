"""Differential test of the JSON reader against Python's json module.

Generates valid and broken JSON texts from a seed, reads each with the C++
reader (the json_reader_dump tool, path in QV_JSON_READER_DUMP) and with
Python's json module, and requires both to agree on every text: the same
values, or both refusing. Python is stricter-adjusted for the rules the
protocol adds: a duplicate member name, a lone surrogate, NaN/Infinity and
nesting deeper than the reader's bound are refusals.

Run: QV_JSON_READER_DUMP=build/tests/client/json_reader_dump \
     python3 -m pytest tests/client/test_json_differential.py
(QV_JSON_SEED picks another seed; QV_JSON_CASES the number of texts.)
"""

import json
import os
import random
import struct
import subprocess

MAX_DEPTH = 64  # kJsonMaxDepth


class Refused(Exception):
    pass


def canonical(value, depth=0):
    if isinstance(value, tuple) and value[0] == "num":
        return "n:" + value[1]
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, str):
        if any(0xD800 <= ord(ch) <= 0xDFFF for ch in value):
            raise Refused("lone surrogate")
        return "s:" + value.encode("utf-8").hex()
    if depth + 1 > MAX_DEPTH:
        raise Refused("too deep")
    if isinstance(value, list):
        return "[" + ",".join(canonical(v, depth + 1) for v in value) + "]"
    if isinstance(value, Obj):
        return "{" + ",".join(canonical(k) + "=" + canonical(v, depth + 1) for k, v in value.pairs) + "}"
    raise AssertionError(type(value))


class Obj:
    def __init__(self, pairs):
        names = [k for k, _ in pairs]
        if len(set(names)) != len(names):
            raise Refused("duplicate member")
        self.pairs = pairs


def refuse_constant(name):
    raise Refused(name)


def python_reads(data):
    """The canonical line Python gives for `data`, or None when the text is
    outside the comparison (not UTF-8: the C++ reader passes such bytes
    through, Python cannot decode them)."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    try:
        value = json.loads(
            text,
            object_pairs_hook=Obj,
            parse_int=lambda t: ("num", t),
            parse_float=lambda t: ("num", t),
            parse_constant=refuse_constant,
        )
        return canonical(value)
    except (Refused, json.JSONDecodeError, RecursionError):
        return "error"


SCALARS = ['0', '-0', '12', '-3.25', '1e5', '2E-3', '-0.0e+0', '1e400', '18446744073709551616',
           'true', 'false', 'null', '""', '"abc"', '"\\u00e9\\u20ac"', '"\\ud83d\\ude00"',
           '"\\ud800"', '"\\udc00"', '"\\n\\t\\\\\\"\\/"', '"\\u0000"', '"caf\u00e9"', 'NaN',
           'Infinity', '"\\uD834\\uDD1E"', '"a\\u0062c"']


def gen_value(rng, depth):
    roll = rng.random()
    if depth > 5 or roll < 0.45:
        return rng.choice(SCALARS)
    if roll < 0.7:
        return "[" + ",".join(gen_value(rng, depth + 1) for _ in range(rng.randint(0, 4))) + "]"
    names = [rng.choice(['"a"', '"b"', '"op"', '"\\u0061"', '"k"', '""']) for _ in range(rng.randint(0, 4))]
    ws = rng.choice(["", " ", "\n\t"])
    return "{" + ",".join(f"{ws}{n}{ws}:{ws}{gen_value(rng, depth + 1)}" for n in names) + "}"


def deep(rng):
    n = rng.choice([MAX_DEPTH - 1, MAX_DEPTH, MAX_DEPTH + 1, 200])
    open_, close = rng.choice([("[", "]"), ('{"a":', "}")])
    return open_ * n + "1" + close * n


def mutate(rng, text):
    data = bytearray(text.encode("utf-8"))
    for _ in range(rng.randint(1, 3)):
        op = rng.random()
        pos = rng.randint(0, len(data))
        if op < 0.35 and data:
            del data[min(pos, len(data) - 1)]
        elif op < 0.7:
            data[pos:pos] = rng.choice([b",", b"]", b"}", b"[", b"{", b'"', b":", b" ", b"\\", b"0",
                                        b"-", b".", b"e", b"x", b"\x01", b"\xc3\xa9"])
        elif data:
            start = rng.randint(0, len(data) - 1)
            data[pos:pos] = data[start:start + rng.randint(1, 6)]
    return bytes(data)


def gen_cases(seed, count):
    rng = random.Random(seed)
    cases = []
    for i in range(count):
        if i % 50 == 0:
            text = deep(rng)
        else:
            text = rng.choice(["", " ", "\n"]) + gen_value(rng, 0) + rng.choice(["", " ", "\r\n", " x", "{}"])
        cases.append(mutate(rng, text) if rng.random() < 0.4 else text.encode("utf-8"))
    return cases


def test_reader_agrees_with_python():
    tool = os.environ.get("QV_JSON_READER_DUMP")
    assert tool, "QV_JSON_READER_DUMP names the json_reader_dump tool"
    seed = int(os.environ.get("QV_JSON_SEED", "20261214"))
    count = int(os.environ.get("QV_JSON_CASES", "20000"))
    cases = gen_cases(seed, count)
    stdin = b"".join(struct.pack("<I", len(c)) + c for c in cases)
    run = subprocess.run([tool], input=stdin, capture_output=True, timeout=120, check=True)
    lines = run.stdout.decode("ascii").split("\n")[:-1]
    assert len(lines) == len(cases)
    compared = accepted = 0
    for data, line in zip(cases, lines):
        expected = python_reads(data)
        if expected is None:
            continue
        compared += 1
        accepted += expected != "error"
        assert line == expected, f"seed {seed}: text {data!r}: reader {line!r}, python {expected!r}"
    # The generator must exercise both sides.
    assert compared > count // 2 and 0 < accepted < compared


if __name__ == "__main__":
    test_reader_agrees_with_python()
    print("ok")
