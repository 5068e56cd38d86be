import json
import math
from functools import partial

import numpy as np
import pytest

import factories
from _tarvik import ZEBHeader

REQUIRED = dict(scanspline=2, nlines=3, scanlen=100, samplerate=250.0, tzero=0, resolution=10.0)
FIXED_KEYS = [
    "scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
    "resolution", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor",
]
DEFAULT_JSON = (
    '{"cellid":"","downsample_factor":1,"interpolated":false,"mode":"","nlines":0,"quality":true,'
    '"resolution":0.0,"samplerate":0.0,"scanlen":0,"scanspline":0,"transducer_in":"",'
    '"transducer_through":"","tzero":0}'
)

# A header of the required fields; keywords replace or add fields.
make_header = partial(factories.make_header, REQUIRED)


def test_defaults():
    h = ZEBHeader()
    assert (h.scanspline, h.nlines, h.scanlen, h.tzero) == (0, 0, 0, 0)
    assert (h.samplerate, h.resolution) == (0.0, 0.0)
    assert h.quality is True and h.interpolated is False
    assert h.downsample_factor == 1
    assert (h.mode, h.transducer_in, h.transducer_through, h.cellid) == ("", "", "", "")
    assert h.extra == {}
    assert h.json_str() == DEFAULT_JSON
    assert str(h) == DEFAULT_JSON


def test_full_constructor_keywords_and_positions():
    h = ZEBHeader(4, 5, 6, 7.5, -8, 9.5, True, False, "echo", "tin", "tthrough", "cell", 2, {"k": 1})
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == (4, 5, 6, 7.5, -8, 9.5)
    assert (h.interpolated, h.quality, h.mode, h.transducer_in) == (True, False, "echo", "tin")
    assert (h.transducer_through, h.cellid, h.downsample_factor, h.extra) == ("tthrough", "cell", 2, {"k": 1})


def test_int_accepted_for_float():
    h = make_header(samplerate=250)
    assert h.samplerate == 250.0 and isinstance(h.samplerate, float)


@pytest.mark.parametrize(
    "kw",
    [
        dict(scanlen=100.0),  # float where int is declared
        dict(interpolated=1),  # 1 where bool is declared
        dict(quality=0),
        dict(mode=3),
        dict(downsample_factor=2**63),  # outside int64
        dict(tzero="0"),
    ],
)
def test_constructor_type_errors(kw):
    with pytest.raises(TypeError):
        make_header(**kw)


@pytest.mark.parametrize(
    "name,value",
    [("scanlen", 1.5), ("interpolated", 1), ("quality", None), ("samplerate", "x"), ("cellid", 5)],
)
def test_setter_type_errors_leave_value(name, value):
    h = make_header()
    before = getattr(h, name)
    with pytest.raises(TypeError):
        setattr(h, name, value)
    assert getattr(h, name) == before


def test_to_json_key_order_and_types():
    d = make_header().to_json()
    assert list(d) == FIXED_KEYS
    assert [type(d[k]) for k in FIXED_KEYS] == [int, int, bool, int, float, int, bool, float, str, str, str, str, int]


def test_extra_conversion_round_trip():
    h = make_header(extra={"b": [1, 2], "a": {"y": 1, "x": 2}, "c": True, "d": 7, "e": 2.5, "f": "text"})
    e = h.extra
    assert list(e) == ["a", "b", "c", "d", "e", "f"]
    assert list(e["a"]) == ["x", "y"] and e["a"] == {"x": 2, "y": 1}
    assert e["b"] == [1, 2]
    assert e["c"] is True and e["d"] == 7 and type(e["d"]) is int
    assert e["e"] == 2.5 and e["f"] == "text"
    d = h.to_json()
    assert d["a"] == '{"x":2,"y":1}' and d["b"] == "[1,2]"
    assert list(d)[len(FIXED_KEYS):] == ["a", "b", "c", "d", "e", "f"]


def test_extra_getter_returns_new_dict():
    h = make_header(extra={"k": 1})
    h.extra["k"] = 2
    assert h.extra == {"k": 1}
    e = h.extra
    e["z"] = "v"
    h.extra = e
    assert h.extra == {"k": 1, "z": "v"}
    h.extra = None
    assert h.extra == {}


@pytest.mark.parametrize(
    "stored,expected",
    [("[not json", "[not json"), ("{}", {}), ("[1, 2]", [1, 2]), ("{bad", "{bad"), ("", ""), ("plain", "plain")],
)
def test_extra_json_text_parsing(stored, expected):
    assert make_header(extra={"s": stored}).extra["s"] == expected


class IntSub(int):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "value,stored",
    [
        (True, True),
        (False, False),
        (IntSub(3), 3),
        (-(2**63), -(2**63)),
        (2**63 - 1, 2**63 - 1),
        (1.5, 1.5),
        (StrSub("s"), "s"),
        ("ünï", "ünï"),
        ([1, "a"], [1, "a"]),
        (DictSub(b=1, a=2), {"a": 2, "b": 1}),
    ],
)
def test_extra_accepted_values(value, stored):
    got = make_header(extra={"k": value}).extra["k"]
    assert got == stored and type(got) is type(stored)


@pytest.mark.parametrize(
    "extra,exc,message",
    [
        ([("a", 1)], RuntimeError, "bad cast"),
        ("text", RuntimeError, "bad cast"),
        ({1: 2}, RuntimeError, "bad cast"),
        ({"k": 2**63}, RuntimeError, "bad cast"),
        ({"k": -(2**63) - 1}, RuntimeError, "bad cast"),
        ({"k": None}, ValueError, "cannot convert value to JSON"),
        ({"k": (1, 2)}, ValueError, "cannot convert value to JSON"),
        ({"k": {1, 2}}, ValueError, "cannot convert value to JSON"),
        ({"k": b"x"}, ValueError, "cannot convert value to JSON"),
        ({"k": [object()]}, TypeError, None),  # json.dumps' own error propagates
    ],
)
def test_extra_rejected(extra, exc, message):
    with pytest.raises(exc) as info:
        make_header(extra=extra)
    if message is not None:
        assert str(info.value) == message
    h = make_header(extra={"keep": 1})
    with pytest.raises(exc):
        h.extra = extra
    assert h.extra == {"keep": 1}


def test_extra_key_shadowing_fixed_field():
    h = make_header(nlines=3, extra={"nlines": 5})
    d = h.to_json()
    assert d["nlines"] == 5 and list(d).index("nlines") == 1
    assert h.nlines == 3


def test_json_str_matches_json_dumps():
    h = make_header(mode="écho", extra={"z": float("nan"), "a": [3]})
    text = h.json_str()
    assert text == json.dumps(h.to_json(), separators=(",", ":"), sort_keys=True)
    assert "\\u00e9cho" in text and "NaN" in text
    assert str(h) == text


def test_equality_and_hash():
    a = make_header(extra={"a": 1, "b": 2})
    b = make_header(extra={"b": 2, "a": 1})
    assert a == b and hash(a) == hash(b) and a.__hash__() == b.__hash__()
    assert a == a.copy() and a.__hash__() == a.copy().__hash__()
    assert (a == 5) is False and (a != 5) is True
    assert make_header(extra={"a": 1}) != make_header(extra={"a": 1.0})
    assert make_header(extra={"a": 1}) != make_header(extra={"a": True})
    assert make_header(samplerate=0.0) == make_header(samplerate=-0.0)
    assert make_header(samplerate=0.0).__hash__() == make_header(samplerate=-0.0).__hash__()
    n = make_header(samplerate=float("nan"))
    assert n == n.copy() and n.__hash__() == n.copy().__hash__()


@pytest.mark.parametrize(
    "field,value",
    [
        ("scanspline", 9), ("nlines", 9), ("scanlen", 9), ("samplerate", 9.0), ("tzero", 9),
        ("resolution", 9.0), ("interpolated", True), ("quality", False), ("mode", "m"),
        ("transducer_in", "t"), ("transducer_through", "t"), ("cellid", "c"), ("downsample_factor", 9),
        ("extra", {"k": "v"}),
    ],
)
def test_any_single_change_breaks_equality(field, value):
    a, b = ZEBHeader(), ZEBHeader()
    setattr(b, field, value)
    assert a != b


def test_stable_hash_values():
    assert ZEBHeader().__hash__() == 8931516861595751779
    h = make_header(scanspline=100, nlines=50, scanlen=2000, samplerate=250.0, resolution=10.0, mode="echo")
    assert h.__hash__() == 11658416422059055062
    h.extra = {"operator": "x"}
    assert h.__hash__() == 7037053370306159562


def test_copy_is_independent():
    a = make_header(extra={"k": 1})
    b = a.copy()
    b.nlines = 99
    b.extra = {}
    assert a.nlines == 3 and a.extra == {"k": 1}


@pytest.mark.parametrize(
    "start,end,expected",
    [
        (0, -1, [100.0, 104.0, 108.0, 112.0]),
        (2, 5, [108.0, 112.0, 116.0]),
        (3, 3, []),
        (5, 2, []),  # end becomes scanlen 4, which is below 5
        (-1, -1, []),
        (-2, -1, [92.0]),
    ],
)
def test_time_axis(start, end, expected):
    h = ZEBHeader(1, 1, 4, 250.0, 100, 1.0)
    t = h.time(start=start, end=end)
    assert t.dtype == np.float64
    np.testing.assert_array_equal(t, np.array(expected, dtype=np.float64))


def test_time_default_and_zero_rate():
    h = ZEBHeader(1, 1, 4, 250.0, 100, 1.0)
    np.testing.assert_array_equal(h.time(), [100.0, 104.0, 108.0, 112.0])
    z = ZEBHeader(1, 1, 2, 0.0, 0, 1.0).time()
    assert math.isnan(z[0]) and math.isinf(z[1])


@pytest.mark.parametrize("start,end", [(-(2**63), 2**63 - 1), (0, 2**62)])
def test_time_too_long(start, end):
    with pytest.raises(ValueError, match="^vector too long$"):
        ZEBHeader().time(start, end)


def header_with_bytes(tmp_path, name, value):
    """A header read from a file whose attribute `name` holds raw bytes: only
    files can store text that is not UTF-8, a str argument is always valid."""
    import h5py
    from _tarvik import ZEBLabels, io

    path = str(tmp_path / "h.h5zeb")
    io.write_h5zeb(path, np.zeros((6, 100), np.int8), make_header(extra={"gain": 2.5}),
                   ZEBLabels([0] * 6, ["healthy"]))
    with h5py.File(path, "r+") as f:
        f["header"].attrs.create(name, np.bytes_(value))
    return io.read_h5zeb(path)[1]


SURFACES = {
    "property": lambda h, field: getattr(h, field),
    "to_json": lambda h, field: h.to_json(),
    "json_str": lambda h, field: h.json_str(),
    "str": lambda h, field: str(h),
    "extra": lambda h, field: h.extra,
}


@pytest.mark.parametrize("surface", SURFACES)
@pytest.mark.parametrize(
    "name, value, where, detail",
    [
        ("mode", b"\xff", "header field 'mode'", "byte 0xff in position 0: invalid start byte"),
        ("transducer_in", b"ab\xe9", "header field 'transducer_in'", "byte 0xe9 in position 2: unexpected end of data"),
        ("transducer_through", b"\x80", "header field 'transducer_through'",
         "byte 0x80 in position 0: invalid start byte"),
        ("cellid", b"c\xc3(", "header field 'cellid'", "byte 0xc3 in position 1: invalid continuation byte"),
        ("note", b"\xfe", "header extra entry 'note'", "byte 0xfe in position 0: invalid start byte"),
        (b"k\xff", b"v", "a key of header field 'extra'", "byte 0xff in position 1: invalid start byte"),
    ],
    ids=["mode", "transducer_in", "transducer_through", "cellid", "extra value", "extra key"],
)
def test_invalid_utf8_is_a_decode_error_not_a_crash(tmp_path, surface, name, value, where, detail):
    h = header_with_bytes(tmp_path, name, value)
    in_extra = where.endswith("'extra'") or "extra entry" in where
    # The surfaces that do not show the field convert as ever.
    if surface == "property" and in_extra:
        assert (h.mode, h.cellid) == ("", "")
        return
    if surface == "extra" and not in_extra:
        assert h.extra == {"gain": 2.5}
        return
    with pytest.raises(UnicodeDecodeError) as e:
        SURFACES[surface](h, name)
    assert str(e.value) == f"'utf-8' codec can't decode {detail} in {where}"
    # The header itself is intact: the bytes hash, compare and copy as stored.
    assert h == h.copy() and h.__hash__() == h.copy().__hash__()
    assert h.nlines == 3 and make_header(mode="ok").json_str()


def test_no_pickle_state_or_repr_of_its_own():
    assert not hasattr(ZEBHeader, "__getstate__") or ZEBHeader.__getstate__ is object.__getstate__
    assert ZEBHeader.__repr__ is object.__repr__ or "nanobind" in type(ZEBHeader).__module__


# ---- keys a file cannot store ----------------------------------------------------------------

@pytest.mark.parametrize("road", ["ZEBScan.to_h5zeb", "io.write_h5zeb"])
@pytest.mark.parametrize("extra, shown", [
    ({"abc\0def": 1}, "'abc\\x00def'"),
    # Equal up to the NUL byte: HDF5 would refuse the second only once the file was made.
    ({"abc": 2, "abc\0def": 1}, "'abc\\x00def'"),
    ({"\0": "v", "k": 1.5}, "'\\x00'"),
    ({"tab\tand\0" + "\x01" * 100: True}, "'tab\\tand\\x00" + "\\x01" * 72 + "'..."),
], ids=["NUL inside", "equal up to the NUL", "NUL alone", "long, with control bytes"])
def test_an_extra_key_holding_a_nul_byte_is_refused_before_the_file_is_made(tmp_path, capfd, road, extra, shown):
    # The header itself holds such a key (from a dict, and in its JSON); an
    # HDF5 name ends at its first NUL byte, so no file can store it.
    from _tarvik import ZEBLabels, ZEBScan, io

    h = make_header(extra=extra)
    assert h.extra == extra and set(extra) <= set(json.loads(h.json_str()))
    s = ZEBScan.from_data(np.zeros((6, 100), np.int8), h, zeblabels=ZEBLabels([0] * 6, ["healthy"]))
    old = tmp_path / "old.h5zeb"
    s.header = make_header()
    s.to_h5zeb(str(old))
    before = old.read_bytes()
    s.header = h
    for path in (old, tmp_path / "new.h5zeb"):
        with pytest.raises(ValueError) as e:
            if road == "ZEBScan.to_h5zeb":
                s.to_h5zeb(str(path))
            else:
                io.write_h5zeb(str(path), s.data, h, s.zeblabels)
        assert str(e.value) == f"header extra key {shown} holds a NUL byte, which the name of an attribute cannot hold"
    assert old.read_bytes() == before and sorted(p.name for p in tmp_path.iterdir()) == ["old.h5zeb"]
    assert capfd.readouterr().err == ""  # no HDF5 error stack
