"""Differential runs of the reader (through toml_decode's batch mode) against Python's tomllib on
generated and mutated documents: the same documents accepted, the same values read. Seeded and bounded."""
import datetime
import json
import random
import tomllib

import pytest

from test_toml_suite import decode_many, normal

SEEDS = range(8)
MUTANTS_PER_DOC = 40


class OutOfRange(Exception):
    pass


def tomllib_tagged(value):
    """tomllib's value in the comparable form of test_toml_suite.normal, fractions in microseconds."""
    if isinstance(value, dict):
        return {k: tomllib_tagged(v) for k, v in value.items()}
    if isinstance(value, list):
        return [tomllib_tagged(v) for v in value]
    if isinstance(value, bool):
        return ("bool", "true" if value else "false")
    if isinstance(value, int):
        if not -(2**63) <= value < 2**63:
            raise OutOfRange  # TOML requires a reader to refuse what it cannot hold; tomllib does not
        return ("integer", value)
    if isinstance(value, float):
        return ("float", "nan" if value != value else value)
    if isinstance(value, str):
        return ("string", value)
    if isinstance(value, datetime.datetime):
        t = (value.strftime("%H:%M:%S"), value.microsecond)
        d = value.date()
        if value.tzinfo is None:
            return ("datetime-local", (d, t))
        return ("datetime", (d, t, int(value.utcoffset().total_seconds()) // 60))
    if isinstance(value, datetime.date):
        return ("date-local", value)
    if isinstance(value, datetime.time):
        return ("time-local", (value.strftime("%H:%M:%S"), value.microsecond))
    raise AssertionError(type(value))


def micro(value):
    """Our nanoseconds truncated to tomllib's microseconds."""
    if isinstance(value, dict):
        return {k: micro(v) for k, v in value.items()}
    if isinstance(value, list):
        return [micro(v) for v in value]
    tag, v = value
    if tag in ("datetime", "datetime-local"):
        return (tag, (v[0], (v[1][0], v[1][1] // 1000)) + v[2:])
    if tag == "time-local":
        return (tag, (v[0], v[1] // 1000))
    return value


KEYS = ["a", "b", "c", "x-y", "_z", "1", '"q k"', "'lit'", '""', '"\\u00e9"', "a.b", "b . c"]
SCALARS = [
    "1", "-0", "+42", "0x_1", "0xdead_BEEF", "0o17", "0b101", "9223372036854775807", "-9223372036854775808",
    "9223372036854775808", "1_000", "1__0", "01", "3.14", "-0.0", "1e10", "1E-3", "6.02e+23", "1.5e-6", "2.5E-3", "3.0e-1", "123e-6", "100e-2", "1_0e-2", "1234-5", "1.", ".5", "inf",
    "-nan", "+inf", "true", "false", '"s"', '"esc \\t \\u00e9 \\U0001F600"', "'lit \\ raw'", '"""\nml\nbasic"""',
    '"""a \\\n   b"""', "'''\nml'lit'''", '""""quoted"""""', "1979-05-27T07:32:00Z", "1979-05-27 07:32:00.999999-07:00",
    "1979-05-27T07:32:00", "1979-05-27", "07:32:00", "00:00:00.123456789", "2000-02-29", "2001-02-29",
    "1979-05-27T24:00:00", "[]", "[1, 2,]", "[ [1], ['a'] ]", "{}", "{ a = 1, b.c = 2 }", "{ a = 1, }", "[{x = 1}, {y = [2]}]",
]


def gen_value(rng, depth=0):
    r = rng.random()
    if depth < 3 and r < 0.15:
        return "[" + ", ".join(gen_value(rng, depth + 1) for _ in range(rng.randrange(4))) + rng.choice(["", ","]) + "]"
    if depth < 3 and r < 0.25:
        pairs = [f"{rng.choice(KEYS)} = {gen_value(rng, depth + 1)}" for _ in range(rng.randrange(3))]
        return "{" + ", ".join(pairs) + "}"
    return rng.choice(SCALARS)


def gen_doc(rng):
    lines = []
    for _ in range(rng.randrange(1, 12)):
        r = rng.random()
        if r < 0.15:
            lines.append(f"[{rng.choice(KEYS)}]")
        elif r < 0.25:
            lines.append(f"[[{rng.choice(KEYS)}]]")
        elif r < 0.3:
            lines.append(f"[{rng.choice(KEYS)}.{rng.choice(KEYS)}]")
        elif r < 0.35:
            lines.append("# comment é")
        else:
            lines.append(f"{rng.choice(KEYS)} = {gen_value(rng)}")
    return "\n".join(lines) + rng.choice(["\n", "", "\r\n"])


INSERTS = list("[]{}=,.\"'#\\ \t\n\r_-+:0123456789eExobTZaz") + ["\r\n", '"""', "'''", "\x00", "\x7f", "é", "\ufeff"]


def mutate(rng, text):
    data = list(text)
    for _ in range(rng.randrange(1, 4)):
        op = rng.random()
        at = rng.randrange(len(data) + 1)
        if op < 0.4 and data:
            del data[min(at, len(data) - 1)]
        elif op < 0.8:
            data.insert(at, rng.choice(INSERTS))
        elif data:
            data[min(at, len(data) - 1)] = rng.choice(INSERTS)
    return "".join(data)


def documents(seed):
    rng = random.Random(seed)
    for _ in range(10):
        doc = gen_doc(rng)
        yield doc
        for _ in range(MUTANTS_PER_DOC):
            yield mutate(rng, doc)


@pytest.mark.parametrize("seed", SEEDS)
def test_same_as_tomllib(seed):
    checked = 0
    # tomllib refuses a byte order mark; the reader allows one
    texts = [text for text in documents(seed) if not text.startswith("\ufeff")]
    answers = decode_many([text.encode("utf-8", "surrogatepass") for text in texts])
    for text, res in zip(texts, answers):
        try:
            want = tomllib_tagged(tomllib.loads(text))
        except (tomllib.TOMLDecodeError, OutOfRange):
            want = None
        assert res.returncode in (0, 1), (text, res)
        if want is None:
            assert res.returncode == 1, f"accepted what tomllib refuses: {text!r} -> {res.stdout!r}"
        else:
            assert res.returncode == 0, f"refused what tomllib accepts: {text!r}\n{res.stderr.decode()}"
            assert micro(normal(json.loads(res.stdout))) == want, text
        checked += 1
    assert checked > 300
