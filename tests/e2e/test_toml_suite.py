"""The toml-test suite's TOML 1.0 cases through the reader (the toml_decode tool built beside
quarn): every valid document decodes to its expected value, every invalid one is rejected."""
import datetime
import functools
import json
import subprocess
from pathlib import Path

import pytest

from conftest import QUARN

SUITE = Path(__file__).resolve().parents[1] / "toml-test"
DECODE = QUARN.parent / "toml_decode"
LISTED = [line.strip() for line in (SUITE / "files-toml-1.0.0").read_text().splitlines() if line.strip()]
VALID = [n for n in LISTED if n.startswith("valid/") and n.endswith(".toml")]
INVALID = [n for n in LISTED if n.startswith("invalid/") and n.endswith(".toml")]


def decode_many(docs):
    """toml_decode --batch over `docs` (bytes each): per document, the status, stdout and stderr a
    run of its own gives. Should the tool die, the document it died on gets its status and stderr,
    and the documents after it get nothing."""
    framed = b"".join(b"%d\n" % len(d) + d for d in docs)
    proc = subprocess.run([str(DECODE), "--batch"], input=framed, capture_output=True, timeout=600)
    rest, answers = proc.stdout, []
    while len(answers) < len(docs):
        head, _, body = rest.partition(b"\n")
        fields = head.split()
        if len(fields) != 3 or not all(f.isdigit() for f in fields) or len(body) < int(fields[1]) + int(fields[2]):
            answers.append(subprocess.CompletedProcess([str(DECODE)], proc.returncode or 2, b"", proc.stderr))
            break
        status, n_out, n_err = map(int, fields)
        answers.append(subprocess.CompletedProcess([str(DECODE)], status, body[:n_out], body[n_out:n_out + n_err]))
        rest = body[n_out + n_err:]
    return answers


@functools.cache
def suite_answers():
    docs = [(SUITE / name).read_bytes() for name in VALID + INVALID]
    return dict(zip(docs, decode_many(docs)))


def decode(data: bytes):
    """What toml_decode gives for `data`; the suite's documents are decoded in one run."""
    answers = suite_answers()
    return answers[data] if data in answers else decode_many([data])[0]


def parse_datetime(tag, text):
    text = text.replace("t", "T").replace(" ", "T").replace("z", "Z")
    if tag == "date-local":
        return datetime.date.fromisoformat(text)
    if tag == "time-local":
        return _time(text)
    date, time = text.split("T")
    offset = None
    if time.endswith("Z"):
        time, offset = time[:-1], "+00:00"
    elif len(time) > 6 and time[-6] in "+-":
        time, offset = time[:-6], time[-6:]
    value = (datetime.date.fromisoformat(date), _time(time))
    if offset is None:
        return value
    sign = -1 if offset[0] == "-" else 1
    minutes = sign * (int(offset[1:3]) * 60 + int(offset[4:6]))
    return value + (minutes,)


def _time(text):
    main, _, frac = text.partition(".")
    return (main, int((frac + "000000000")[:9]))  # nanoseconds, as written


def normal(value):
    """A comparable form of toml-test's tagged JSON."""
    if isinstance(value, list):
        return [normal(v) for v in value]
    if set(value) == {"type", "value"} and isinstance(value["type"], str) and isinstance(value["value"], str):
        tag, text = value["type"], value["value"]
        if tag == "integer":
            return (tag, int(text))
        if tag == "float":
            if text.lstrip("+-") == "nan":
                return (tag, "nan")
            return (tag, float(text))
        if tag in ("datetime", "datetime-local", "date-local", "time-local"):
            return (tag, parse_datetime(tag, text))
        return (tag, text)
    return {k: normal(v) for k, v in value.items()}


def test_suite_is_complete():
    assert len(VALID) == 210 and len(INVALID) == 499


@pytest.mark.parametrize("name", VALID)
def test_valid(name):
    path = SUITE / name
    res = decode(path.read_bytes())
    assert res.returncode == 0, res.stderr.decode("utf-8", "replace")
    want = json.loads(path.with_suffix(".json").read_text(encoding="utf-8"))
    got = json.loads(res.stdout)
    assert normal(got) == normal(want)


@pytest.mark.parametrize("name", INVALID)
def test_invalid(name):
    res = decode((SUITE / name).read_bytes())
    assert res.returncode == 1, res.stdout
    report = res.stderr.decode("utf-8", "replace")
    assert report.startswith("TOML parse error at line "), report
