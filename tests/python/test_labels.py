import gc
import os
import re
import subprocess
import sys

import h5py
import numpy as np
import pytest

from _tarvik import ZEBHeader, ZEBLabels, ZEBScan, io, merge_labels

WARNING = (
    "Warning: label_names provided but label 0 name is not 'healthy'. "
    "Changing first label name to 'healthy'.\n"
)
TOO_MANY = "Too many label classes: at most 127 classes besides healthy fit an int8 label."


def state(l):
    return list(l.labels), l.label_names


@pytest.fixture
def five():
    return ZEBLabels([0, 1, 2, -1, 1], ["healthy", "A", "B"])


# ---- construction -----------------------------------------------------------------


def test_default_object():
    l = ZEBLabels()
    assert len(l) == 0
    assert l.labels.shape == (0,) and l.labels.dtype == np.int8
    assert l.label_names == []
    assert l.is_labeled() is False
    assert l.num_classes == 0 and l.unique_labels == []
    assert l.class_distribution() == {}
    oh = l.to_one_hot()
    assert oh.shape == (0, 1) and oh.dtype == np.float32
    for mask in (l._healthy_mask(), l._labeled_mask(), l._unlabeled_mask(), l._mask(0), l._mask("healthy")):
        assert mask.shape == (0,) and mask.dtype == np.uint8
    assert l.to_binary(0).shape == (0,)
    l.clean_labels()
    assert l.label_names == ["healthy"] and len(l) == 0


@pytest.mark.parametrize(
    "labels",
    [[0, 1, -1], (0, 1, -1), range(0, 2), np.array([0, 1, -1]), np.array([0, 1, -1], dtype=np.int8)],
    ids=["list", "tuple", "range", "int64 array", "int8 array"],
)
def test_labels_from_any_int_sequence(labels):
    l = ZEBLabels(labels)
    assert list(l.labels) == list(labels)
    assert l.label_names == []


def test_keyword_arguments():
    l = ZEBLabels(labels=[0, 1], label_names=("healthy", "A"))
    assert state(l) == ([0, 1], ["healthy", "A"])


@pytest.mark.parametrize(
    "args",
    [
        ([200],),
        ([-129],),
        ([0.5],),
        ([0, None],),
        ("01",),
        (b"\x00",),
        (5,),
        (np.array([200], dtype=np.uint8),),
        ([0], "healthy"),
        ([0], b"healthy"),
        ([0], ["healthy", 1]),
        ([0], None),
    ],
)
def test_constructor_arguments_that_do_not_convert(args):
    with pytest.raises(TypeError):
        ZEBLabels(*args)


@pytest.mark.parametrize("names", [[], ["healthy", "A"]])
def test_constructor_rejects_no_labels(names):
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        ZEBLabels([], names)


@pytest.mark.parametrize(
    "names, printed, kept",
    [
        (["background", "A"], WARNING, ["healthy", "A"]),
        (["", "A"], WARNING, ["healthy", "A"]),
        (["healthy!"], WARNING, ["healthy"]),
        (["HEALTHY", "A"], "", ["HEALTHY", "A"]),
        (["Healthy"], "", ["Healthy"]),
        (["healthy"], "", ["healthy"]),
        ([], "", []),
    ],
)
def test_first_name_rule_and_warning(c_stdout, names, printed, kept):
    l = ZEBLabels([0, 1], names)
    assert c_stdout() == printed
    assert l.label_names == kept
    assert l.label_name_val(0) == "healthy"


def test_warning_from_dict_and_not_from_merge_or_copy(c_stdout):
    l = ZEBLabels.from_dict({"labels": [0, 1], "label_names": ["bg", "A"]})
    assert c_stdout() == WARNING
    assert l.label_names == ["healthy", "A"]
    merge_labels([l, l.copy()])
    l.take([0])
    assert c_stdout() == ""


def test_warning_is_in_order_with_python_output_on_a_pipe():
    code = (
        "import _tarvik\n"
        "print('before', flush=True)\n"
        "_tarvik.ZEBLabels([0], ['bg'])\n"
        "print('after', flush=True)\n"
    )
    # Unbuffered Python also unbuffers C stdio, which would hide a missing flush.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, check=True, env=env)
    assert out.stdout == "before\n" + WARNING + "after\n"


# ---- access and names ---------------------------------------------------------------


def test_getitem_and_label_name_indices():
    l = ZEBLabels([1, 0, -1], ["healthy", "A"])
    assert [l[i] for i in range(-3, 3)] == [1, 0, -1, 1, 0, -1]
    assert [l.label_name(i) for i in range(3)] == ["A", "healthy", "unlabeled"]
    for bad in (3, -4):
        with pytest.raises(IndexError, match=r"^label index out of range$"):
            l[bad]
    for bad in (3, -1):
        with pytest.raises(IndexError, match=r"^label index out of range$"):
            l.label_name(bad)


@pytest.mark.parametrize(
    "value, name",
    [(0, "healthy"), (-1, "unlabeled"), (-5, "N/A"), (-128, "N/A"), (1, "A"), (9, "label9"), (127, "label127")],
)
def test_label_name_val(value, name):
    assert ZEBLabels([0], ["HEALTHY", "A"]).label_name_val(value) == name


def test_label_name_val_outside_int8_is_type_error():
    with pytest.raises(TypeError):
        ZEBLabels([0]).label_name_val(200)


@pytest.mark.parametrize(
    "name, value",
    [
        ("HEALTHY", 0),
        ("Unlabeled", -1),
        ("", -1),
        ("a", 1),
        ("A", 1),
        ("LABEL3", 3),
        ("label3", 3),
        ("label 3", 3),
        ("label3x", 3),
        ("label+3", 3),
        ("label03", 3),
        ("label1", 1),
        ("label2", -1),
        ("label0", -1),
        ("label", -1),
        ("label-2", -1),
        ("labelx", -1),
        ("xlabel3", -1),
        ("label300", -1),
        ("label99999999999999999999", -1),
        ("label-99999999999999999999", -1),
        ("nope", -1),
    ],
)
def test_name_to_value(name, value):
    assert ZEBLabels([0, 3, 1], ["healthy", "A"]).name_to_value(name) == value


def test_name_to_value_label_forms_need_the_value_present_and_in_range():
    assert ZEBLabels([0, 1]).name_to_value("LABEL3") == -1
    # 300 would narrow to 44: it must not find class 44.
    l = ZEBLabels([0, 44])
    assert l.name_to_value("label300") == -1
    assert l.name_to_value("label44") == 44
    assert ZEBLabels([0]).name_to_value("HEALTHY") == 0
    # The first matching entry wins.
    assert ZEBLabels([0, 1, 2], ["healthy", "X", "x"]).name_to_value("X") == 1


@pytest.mark.parametrize(
    "labels, names, name, expected",
    [
        ([0, 3, 1], ["healthy", "A"], "HEALTHY", True),
        ([0, 3, 1], ["healthy", "A"], "UNLABELED", True),
        ([0, 3, 1], ["healthy", "A"], "a", True),
        ([0, 3, 1], ["healthy", "A"], "label3", False),
        ([0, 3, 1], ["healthy", "A"], "", False),
        ([0], ["healthy", ""], "", True),
        ([0], [], "Healthy", True),
    ],
)
def test_has_name(labels, names, name, expected):
    assert ZEBLabels(labels, names).has_name(name) is expected


def test_has_name_on_default_object():
    assert ZEBLabels().has_name("HEALTHY") and ZEBLabels().has_name("unlabeled")


# ---- counts and integrity -------------------------------------------------------------


def test_counts():
    l = ZEBLabels([0, 3, 3, -1, -5])
    assert l.max_label() == 3
    assert l.num_classes == 2
    assert l.unique_labels == [-5, 0, 3]
    assert l.is_labeled()
    assert not ZEBLabels([-1, -1]).is_labeled()
    assert ZEBLabels([-5, -1]).max_label() == -1


def test_max_label_of_no_labels():
    with pytest.raises(ValueError, match=r"^Labels array empty\.$"):
        ZEBLabels().max_label()


@pytest.mark.parametrize(
    "labels, names",
    [([0, 1], ["healthy", "A"]), ([-1, -1], ["healthy"]), ([0, 2], []), ([0, 1], ["healthy", "A", "a"])],
)
def test_verify_integrity_passes(labels, names):
    ZEBLabels(labels, names).verify_integrity()
    ZEBLabels.create_unlabeled(4).verify_integrity()


@pytest.mark.parametrize(
    "labels, names, message",
    [
        ([0, 2], ["healthy", "A"], "Label names list does not cover all label indices."),
        ([0, -3], ["healthy"], "Labels array contains invalid values (less than -1)."),
        ([0, -3], ["healthy", "A", "A"], "Labels array contains invalid values (less than -1)."),
        ([0, 1], ["HEALTHY", "A"], "First label name must be 'healthy' if label names are provided."),
        ([0, 1], ["healthy", "A", "B", "A", "B"], "Duplicate label name found: A"),
    ],
)
def test_verify_integrity_fails(labels, names, message):
    with pytest.raises(ValueError) as e:
        ZEBLabels(labels, names).verify_integrity()
    assert str(e.value) == message


# ---- masks and encodings ----------------------------------------------------------------


@pytest.mark.parametrize(
    "method, args, expected",
    [
        ("_healthy_mask", (), [1, 0, 0, 0, 0]),
        ("_labeled_mask", (), [1, 1, 1, 0, 1]),
        ("_unlabeled_mask", (), [0, 0, 0, 1, 0]),
        ("_mask", (1,), [0, 1, 0, 0, 1]),
        ("_mask", (-1,), [0, 0, 0, 1, 0]),
        ("_mask", ("a",), [0, 1, 0, 0, 1]),
        ("_mask", ("label2",), [0, 0, 1, 0, 0]),
        ("_mask", ("UNLABELED",), [0, 0, 0, 1, 0]),
        ("_mask", ("nope",), [0, 0, 0, 0, 0]),
    ],
)
def test_masks(five, method, args, expected):
    m = getattr(five, method)(*args)
    assert m.dtype == np.uint8 and m.shape == (5,)
    assert m.tolist() == expected


@pytest.mark.parametrize(
    "positive, expected",
    [
        (0, [1, 0, 0, -1, 0]),
        (1, [0, 1, 0, -1, 1]),
        (-1, [0, 0, 0, 1, 0]),
        ("unlabeled", [0, 0, 0, 1, 0]),
        ("b", [0, 0, 1, -1, 0]),
        ("label2", [0, 0, 1, -1, 0]),
        ("Healthy", [1, 0, 0, -1, 0]),
        ("nope", [0, 0, 0, -1, 0]),
    ],
)
def test_to_binary(five, positive, expected):
    b = five.to_binary(positive)
    assert b.dtype == np.int8 and b.tolist() == expected
    assert five.to_binary(positive_label=positive).tolist() == expected


@pytest.mark.parametrize("positive", [300, -129, 1.5, None])
def test_to_binary_rejects_other_selectors(five, positive):
    with pytest.raises(TypeError):
        five.to_binary(positive)


# A bool is a truth value, never a label value, although Python counts it as an
# int (and numpy 2.2 lets its bools stand for ints): every argument that takes
# a label value refuses one as it refuses a value of a type it has no overload
# for, such as bytes, with the TypeError that lists its signatures.
LABEL_VALUE_ROADS = {
    "label_name_val": lambda l, v: l.label_name_val(v),
    "label_name_val by keyword": lambda l, v: l.label_name_val(label_value=v),
    "_mask": lambda l, v: l._mask(v),
    "to_binary": lambda l, v: l.to_binary(v),
    "to_binary by keyword": lambda l, v: l.to_binary(positive_label=v),
}
BOOLS = {"True": True, "False": False, "numpy True": np.True_, "numpy False": np.False_}


def _type_error(call, value):
    with pytest.raises(TypeError) as info:
        call(value)
    assert type(info.value) is TypeError
    return str(info.value)


@pytest.mark.parametrize("value", BOOLS.values(), ids=BOOLS.keys())
@pytest.mark.parametrize("road", LABEL_VALUE_ROADS)
def test_bools_are_refused_as_label_values(five, road, value):
    call = lambda v: LABEL_VALUE_ROADS[road](five, v)
    head, sep, types = _type_error(call, b"1").rpartition("Invoked with types: ")
    assert sep
    assert _type_error(call, value) == head + sep + re.sub(r"\bbytes\b", type(value).__name__, types)
    assert state(five) == ([0, 1, 2, -1, 1], ["healthy", "A", "B"])


@pytest.mark.parametrize(
    "labels, names, expected",
    [
        ([0, 0, -1], ["healthy"], [("healthy", 2), ("unlabeled", 1)]),
        ([2, 1, -1, -3, 0], ["healthy", "B"], [("B", 1), ("N/A", 1), ("healthy", 1), ("label2", 1), ("unlabeled", 1)]),
        # One name for two values: the larger value's count is kept.
        ([1, 2, 2], ["healthy", "X", "X"], [("X", 2)]),
    ],
)
def test_class_distribution(labels, names, expected):
    assert list(ZEBLabels(labels, names).class_distribution().items()) == expected


def test_one_hot_columns_are_label_values():
    oh = ZEBLabels([0, 2, -1]).to_one_hot()
    assert oh.dtype == np.float32 and oh.flags.c_contiguous
    assert oh.tolist() == [[1, 0], [0, 0], [0, 0]]
    assert ZEBLabels([-1, -1]).to_one_hot().tolist() == [[0], [0]]


def test_one_hot_of_compact_labels_matches_identity_rows():
    labels = np.array([2, 0, 1, -1, 2, 1], dtype=np.int8)
    oh = ZEBLabels(labels).to_one_hot()
    assert oh.shape == (6, 3) and oh.strides == (12, 4)
    expected = np.eye(3, dtype=np.float32)[np.where(labels < 0, 0, labels)] * (labels >= 0)[:, None]
    np.testing.assert_array_equal(oh, expected)
    # A numpy slice keeps the exported buffer alive.
    tail = oh[3:]
    del oh
    gc.collect()
    assert tail.tolist() == [[0, 0, 0], [0, 0, 1], [0, 1, 0]]
    tail[0, 0] = 5
    assert tail[0, 0] == 5


# ---- clean_labels and relabel ----------------------------------------------------------------


@pytest.mark.parametrize(
    "labels, names, out_labels, out_names",
    [
        ([3, -1, 0, 7, 3], ["healthy", "A", "B", "C"], [1, -1, 0, 2, 1], ["healthy", "C", "label7"]),
        ([2, 2, 5], ["healthy", "X", "Y"], [1, 1, 2], ["healthy", "Y", "label5"]),
        ([4, 4], [], [1, 1], ["healthy", "label4"]),
        ([-1, -1], ["healthy", "A"], [-1, -1], ["healthy"]),
        ([0, 1], ["healthy", "A", "B"], [0, 1], ["healthy", "A"]),
        ([0, 1], ["HEALTHY", "A"], [0, 1], ["healthy", "A"]),
        ([-5, 0, 2], ["healthy"], [1, 0, 2], ["healthy", "label-5", "label2"]),
    ],
)
def test_clean_labels(labels, names, out_labels, out_names):
    l = ZEBLabels(labels, names)
    view = l.labels
    l.clean_labels()
    assert state(l) == (out_labels, out_names)
    assert view.tolist() == out_labels


@pytest.mark.parametrize(
    "labels, names, mapping, out_labels, out_names",
    [
        # Simultaneous moves: names stay with the values.
        ([1, 2], ["healthy", "A", "B"], {1: 2, 2: 1}, [2, 1], ["healthy", "A", "B"]),
        # Moves are not chained.
        ([1, 2, 3], ["healthy", "A", "B", "C"], {1: 2, 2: 3}, [1, 2, 2], ["healthy", "B", "C"]),
        ([0, 1, 2, -1], ["healthy", "A", "B"], {}, [0, 1, 2, -1], ["healthy", "A", "B"]),
        ([0, -1, -1], ["healthy"], {"unlabeled": 0}, [0, 0, 0], ["healthy"]),
        # Renames: a target name that is not registered.
        ([0, 1, 2], ["healthy", "A", "B"], {1: "Crack"}, [0, 1, 2], ["healthy", "Crack", "B"]),
        ([0, 1, 2], ["healthy", "A", "B"], {"b": "Void"}, [0, 1, 2], ["healthy", "A", "Void"]),
        # Merges: a registered target name takes the spelling passed.
        ([0, 1, 2], ["healthy", "A", "B"], {"B": "a"}, [0, 1, 1], ["healthy", "a"]),
        ([0, 1, 2], ["healthy", "A", "B"], {1: "b"}, [0, 1, 1], ["healthy", "b"]),
        ([0, 1, 2], ["healthy", "A", "B"], {2: 0}, [0, 1, 0], ["healthy", "A"]),
        # Unlabel.
        ([0, 1, 2], ["healthy", "A", "B"], {"A": -1}, [0, -1, 1], ["healthy", "B"]),
        ([0, 1, 2], ["healthy", "A", "B"], {"a": "UNLABELED"}, [0, -1, 1], ["healthy", "B"]),
        # Renaming 0 or -1 leaves no trace.
        ([0, 1, -1], ["healthy", "A"], {0: "foo", -1: "bar"}, [0, 1, -1], ["healthy", "A"]),
        # Integer keys come first; the later name update wins.
        ([0, 1], ["healthy", "A"], {"A": "Z", 1: "Y"}, [0, 1], ["healthy", "Z"]),
        # A generated-name key (a bool key is refused: test_relabel_bad_cast).
        ([0, 3, 1], ["healthy", "A"], {"label3": 1}, [0, 1, 1], ["healthy", "A"]),
        # A value without an entry keeps its generated name.
        ([0, 2], ["healthy"], {2: "X"}, [0, 1], ["healthy", "label2"]),
    ],
)
def test_relabel(labels, names, mapping, out_labels, out_names):
    l = ZEBLabels(labels, names)
    view = l.labels
    address = view.ctypes.data
    l.relabel(mapping)
    assert state(l) == (out_labels, out_names)
    assert view.tolist() == out_labels
    assert l.labels.ctypes.data == address


def test_relabel_accepts_dict_subclass():
    class D(dict):
        pass

    l = ZEBLabels([0, 1, 2], ["healthy", "A", "B"])
    l.relabel(D({2: 1}))
    assert state(l) == ([0, 1, 1], ["healthy", "A"])


def test_relabel_unregistered_name_is_key_error_and_changes_nothing():
    l = ZEBLabels([0, 1, 2], ["healthy", "A", "B"])
    view = l.labels
    with pytest.raises(KeyError) as e:
        l.relabel({1: 0, 2: "X", "Zed": 1})
    assert e.value.args == ("Label name not found: Zed",)
    assert state(l) == ([0, 1, 2], ["healthy", "A", "B"])
    assert view.tolist() == [0, 1, 2]


@pytest.mark.parametrize("mapping, number", [({300: 0}, 300), ({1: 300}, 300), ({1: -129}, -129), ({2**62: 1}, 2**62)])
def test_relabel_rejects_numbers_outside_int8(mapping, number):
    l = ZEBLabels([0, 1, 44], ["healthy", "A", "B"])
    with pytest.raises(ValueError) as e:
        l.relabel(mapping)
    assert str(e.value) == f"Label value out of range: {number}"
    assert state(l) == ([0, 1, 44], ["healthy", "A", "B"])


@pytest.mark.parametrize(
    "mapping",
    [{1.5: 0}, {1: 0.5}, {np.int64(1): 0}, {1: np.int8(0)}, {2**70: 0}, {None: 1}, {b"A": 1},
     {True: 0}, {1: True}, {False: 1}, {np.True_: 0}, {1: np.False_}],
)
def test_relabel_bad_cast(mapping):
    l = ZEBLabels([0, 1], ["healthy", "A"])
    with pytest.raises(RuntimeError, match=r"^bad cast$"):
        l.relabel(mapping)
    assert state(l) == ([0, 1], ["healthy", "A"])


def test_relabel_argument_form():
    l = ZEBLabels([0, 1])
    with pytest.raises(TypeError):
        l.relabel([(1, 0)])
    with pytest.raises(TypeError):
        l.relabel(mapping={1: 0})
    assert list(l.labels) == [0, 1]


def test_compaction_beyond_int8_is_rejected_unchanged():
    # 127 values below -1 plus 127 classes: compaction would need 254 classes.
    values = list(range(-128, -1)) + list(range(1, 128))
    l = ZEBLabels(values)
    for op in (l.clean_labels, lambda: l.relabel({})):
        with pytest.raises(ValueError) as e:
            op()
        assert str(e.value) == TOO_MANY
        assert state(l) == (values, [])
    # Folding the negative values away makes it fit.
    l.relabel({v: -1 for v in range(-128, -1)})
    assert list(l.labels) == [-1] * 127 + list(range(1, 128))


# ---- merging ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "inputs, out_labels, out_names",
    [
        ([([0, 1], ["healthy", "A"]), ([1, 0, -1], ["healthy", "a"])], [0, 1, 1, 0, -1], ["healthy", "A"]),
        ([([0, 1], ["healthy", "A"]), ([1], ["healthy", "B"])], [0, 1, 2], ["healthy", "A", "B"]),
        ([([1], ["healthy", "crack"]), ([1], ["healthy", "CRACK"])], [1, 1], ["healthy", "crack"]),
        # Unnamed classes merge by their generated names.
        ([([3], []), ([3], []), ([1], ["healthy", "LABEL3"])], [1, 1, 1], ["healthy", "label3"]),
        # A class named like healthy joins class 0.
        ([([1], ["healthy", "Healthy"]), ([0], [])], [0, 0], ["healthy"]),
        ([([-3], []), ([0], [])], [1, 0], ["healthy", "label-3"]),
        ([([-1], []), ([-1], [])], [-1, -1], ["healthy"]),
    ],
)
def test_merge_labels(inputs, out_labels, out_names):
    objs = [ZEBLabels(l, n) for l, n in inputs]
    before = [state(o) for o in objs]
    merged = merge_labels(objs)
    assert state(merged) == (out_labels, out_names)
    assert [state(o) for o in objs] == before
    assert state(merge_labels(tuple(objs))) == (out_labels, out_names)
    assert state(merge_labels(instances=objs)) == (out_labels, out_names)


def test_merge_method_returns_new_object_and_leaves_operands():
    a = ZEBLabels([0, 1], ["healthy", "A"])
    b = ZEBLabels([1, -1], ["healthy", "B"])
    m = a.merge(b)
    assert state(m) == ([0, 1, 2, -1], ["healthy", "A", "B"])
    assert state(a) == ([0, 1], ["healthy", "A"]) and state(b) == ([1, -1], ["healthy", "B"])
    m.labels[0] = 2
    assert a[0] == 0


def names(prefix, n):
    return ["healthy"] + [f"{prefix}{i}" for i in range(1, n + 1)]


def test_merge_up_to_127_classes_fits():
    a = ZEBLabels(list(range(1, 101)), names("a", 100))
    b = ZEBLabels(list(range(1, 28)), names("b", 27))
    m = merge_labels([a, b])
    assert m.max_label() == 127 and len(m.label_names) == 128


def test_merge_beyond_127_classes_is_rejected():
    a = ZEBLabels(list(range(1, 101)), names("a", 100))
    b = ZEBLabels(list(range(1, 29)), names("b", 28))
    with pytest.raises(ValueError) as e:
        merge_labels([a, b])
    assert str(e.value) == TOO_MANY
    with pytest.raises(ValueError):
        a.merge(b)


@pytest.mark.parametrize(
    "arg", [[ZEBLabels([0]), 1], (x for x in [ZEBLabels([0]), ZEBLabels([0])]), ZEBLabels([0]), "ab", None]
)
def test_merge_labels_rejects_non_sequences_of_labels(arg):
    with pytest.raises(TypeError):
        merge_labels(arg)


# ---- copies and subsets ---------------------------------------------------------------------


def test_take():
    l = ZEBLabels([5, 6, 7], ["healthy", "A"])
    t = l.take([2, 2, 0])
    assert state(t) == ([7, 7, 5], ["healthy", "A"])
    assert list(l.take(np.array([1], dtype=np.uint64)).labels) == [6]
    assert list(l.take((1, 0)).labels) == [6, 5]
    with pytest.raises(IndexError, match=r"^label index out of range$"):
        l.take([0, 3])
    for bad in ([-1], "0", 1, [0.0]):
        with pytest.raises(TypeError):
            l.take(bad)


def test_copy_is_deep():
    l = ZEBLabels([0, 1], ["healthy", "A"])
    c = l.copy()
    c.labels[0] = 1
    c.relabel({1: "B"})
    assert state(l) == ([0, 1], ["healthy", "A"])


def test_create_unlabeled():
    l = ZEBLabels.create_unlabeled(3)
    assert state(l) == ([-1, -1, -1], ["healthy"])
    assert state(ZEBLabels.create_unlabeled(num_signals=1)) == ([-1], ["healthy"])
    with pytest.raises(TypeError):
        ZEBLabels.create_unlabeled(-1)


# ---- dict form --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "labels, names",
    [([0, 1, -1], ["healthy", "A"]), ([0], []), ([-128, 127], ["HEALTHY"]), ([2], ["healthy", "ä", "日本"])],
)
def test_dict_round_trip(c_stdout, labels, names):
    l = ZEBLabels(labels, names)
    d = l.to_dict()
    assert list(d) == ["labels", "label_names"]
    assert d == {"labels": labels, "label_names": names}
    assert all(type(v) is int for v in d["labels"])
    assert state(ZEBLabels.from_dict(d)) == (labels, names)
    assert c_stdout() == ""


def test_from_dict_defaults_and_accepted_forms():
    class D(dict):
        pass

    class L(list):
        pass

    assert state(ZEBLabels.from_dict({"labels": [0, 1]})) == ([0, 1], ["healthy"])
    assert state(ZEBLabels.from_dict({"labels": [0], "label_names": []})) == ([0], [])
    assert state(ZEBLabels.from_dict({"labels": [0], "label_names": None})) == ([0], ["healthy"])
    assert state(ZEBLabels.from_dict({"labels": [0], "label_names": ("healthy", "A")})) == ([0], ["healthy"])
    assert state(ZEBLabels.from_dict(D(labels=L([1]), label_names=L(["healthy", "A"]), other=3))) == (
        [1],
        ["healthy", "A"],
    )
    assert state(ZEBLabels.from_dict(data={"labels": [1]})) == ([1], ["healthy"])


@pytest.mark.parametrize("data", [{}, {"labels": (0, 1)}, {"labels": np.array([0])}, {"labels": []}, {"labels": None}])
def test_from_dict_without_labels(data):
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        ZEBLabels.from_dict(data)


@pytest.mark.parametrize(
    "data",
    [
        [0, 1],
        None,
        {"labels": [300]},
        {"labels": [0.0]},
        {"labels": ["0"]},
        {"labels": [0], "label_names": [1]},
        {"labels": [0], "label_names": [b"healthy"]},
    ],
)
def test_from_dict_bad_cast(data):
    with pytest.raises(RuntimeError, match=r"^bad cast$"):
        ZEBLabels.from_dict(data)


# ---- names read from files --------------------------------------------------------------------

FILE_LABELS = [0, 1, 2, 1]


def read_back(tmp_path, names, road):
    """(scan, labels) read from a .h5zeb file whose "label_names" h5py rewrote with raw bytes."""
    path = str(tmp_path / "names.h5zeb")
    io.write_h5zeb(path, np.zeros((4, 8), np.int8), ZEBHeader(2, 2, 8, 50.0, 0, 10.0),
                   ZEBLabels(FILE_LABELS, ["healthy", "a", "b"]))
    with h5py.File(path, "r+") as f:
        del f["label_names"]
        f["label_names"] = np.array(names, dtype="S")
    if road == "ZEBScan":
        s = ZEBScan(path)
        return s, s.zeblabels
    data, header, labels, starts = io.read_h5zeb(path)
    return ZEBScan.from_data(data, header, starts, labels), labels


# Every road by which a stored name becomes a str; k is the value of the bad name.
NAME_SURFACES = {
    "to_dict": lambda s, l, k: l.to_dict(),
    "label_names": lambda s, l, k: l.label_names,
    "label_name": lambda s, l, k: l.label_name(FILE_LABELS.index(k)),
    "label_name_val": lambda s, l, k: l.label_name_val(k),
    "class_distribution": lambda s, l, k: l.class_distribution(),
    "ZEBScan.label_names": lambda s, l, k: s.label_names,
}


@pytest.mark.parametrize("surface", NAME_SURFACES)
@pytest.mark.parametrize("road", ["ZEBScan", "io.read_h5zeb"])
@pytest.mark.parametrize(
    "k, bad, detail",
    [
        (1, b"c\xffk", "byte 0xff in position 1: invalid start byte"),
        (2, b"\xc3(", "byte 0xc3 in position 0: invalid continuation byte"),
    ],
)
def test_stored_names_that_are_not_utf8_raise_a_decode_error_naming_the_entry(tmp_path, surface, road, k, bad,
                                                                              detail):
    names = [b"healthy", b"a", b"b"]
    names[k] = bad
    s, l = read_back(tmp_path, names, road)
    with pytest.raises(UnicodeDecodeError) as e:
        NAME_SURFACES[surface](s, l, k)
    assert str(e.value) == f"'utf-8' codec can't decode {detail} in label_names[{k}]"
    assert e.value.object == bad
    # The labels are intact and the names that decode still convert.
    good = 3 - k
    assert list(l.labels) == FILE_LABELS and len(s) == 4
    assert l.label_name(0) == "healthy" and l.label_name_val(good) == names[good].decode()


# ---- the labels view --------------------------------------------------------------------------


def test_labels_is_a_writable_zero_copy_view():
    l = ZEBLabels([0, 1, -1], ["healthy", "A"])
    v = l.labels
    assert v.dtype == np.int8 and v.shape == (3,) and v.flags.writeable and v.flags.c_contiguous
    assert np.shares_memory(v, l.labels)
    v[0] = 2
    assert l[0] == 2 and l.label_name(0) == "label2"
    l.labels[1] = -1
    assert v[1] == -1


def test_labels_view_keeps_its_object_alive():
    l = ZEBLabels([0, 1, 1], ["healthy", "A"])
    v = l.labels
    del l
    gc.collect()
    ZEBLabels([9, 9, 9])  # reuse freed memory if the labels were released
    assert v.tolist() == [0, 1, 1]
    v[2] = 0
    assert v.tolist() == [0, 1, 0]


def test_labels_view_follows_in_place_operations():
    l = ZEBLabels([4, 4, 0, -1, 9], ["healthy"])
    v = l.labels
    address = v.ctypes.data
    l.clean_labels()
    assert v.tolist() == [1, 1, 0, -1, 2]
    l.relabel({2: 1, "unlabeled": 0})
    assert v.tolist() == [1, 1, 0, 0, 1]
    with pytest.raises(KeyError):
        l.relabel({"missing": 0})
    assert v.tolist() == [1, 1, 0, 0, 1]
    assert l.labels.ctypes.data == address


# ---- every message, as Python sees it -----------------------------------------------------------


def _two():
    return ZEBLabels([0, 1], ["healthy", "A"])


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: ZEBLabels([]), ValueError, "Labels array cannot be empty."),
        (lambda: ZEBLabels.create_unlabeled(0), ValueError, "Labels array cannot be empty."),
        (lambda: ZEBLabels().copy(), ValueError, "Labels array cannot be empty."),
        (lambda: ZEBLabels().merge(ZEBLabels()), ValueError, "Labels array cannot be empty."),
        (lambda: merge_labels([ZEBLabels(), ZEBLabels()]), ValueError, "Labels array cannot be empty."),
        (lambda: ZEBLabels.from_dict({}), ValueError, "Labels array cannot be empty."),
        (lambda: ZEBLabels().verify_integrity(), ValueError, "Labels array empty."),
        (lambda: ZEBLabels().max_label(), ValueError, "Labels array empty."),
        (lambda: ZEBLabels([0, -2]).verify_integrity(), ValueError, "Labels array contains invalid values (less than -1)."),
        (lambda: ZEBLabels([0, 1], ["healthy"]).verify_integrity(), ValueError, "Label names list does not cover all label indices."),
        (lambda: ZEBLabels([0], ["Healthy"]).verify_integrity(), ValueError, "First label name must be 'healthy' if label names are provided."),
        (lambda: ZEBLabels([0], ["healthy", "x", "x"]).verify_integrity(), ValueError, "Duplicate label name found: x"),
        (lambda: merge_labels([_two()]), ValueError, "At least two ZEBLabels instances are required to merge."),
        (lambda: merge_labels([]), ValueError, "At least two ZEBLabels instances are required to merge."),
        (lambda: _two().take([]), ValueError, "Cannot take an empty index set."),
        (lambda: _two().take([2]), IndexError, "label index out of range"),
        (lambda: _two()[2], IndexError, "label index out of range"),
        (lambda: _two().label_name(2), IndexError, "label index out of range"),
        (lambda: _two().relabel({1: 1000}), ValueError, "Label value out of range: 1000"),
        (lambda: _two().relabel({"Nope": 0}), KeyError, "Label name not found: Nope"),
        (lambda: _two().relabel({1.0: 0}), RuntimeError, "bad cast"),
        (lambda: ZEBLabels.from_dict([]), RuntimeError, "bad cast"),
    ],
)
def test_messages(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    assert e.value.args == (message,)
