"""The texts the module shows of its members: signatures and docstrings.

One table, a row per member and check: the member's name within _tarvik
("ZEBScan.image", "io.read_h5zeb", "ZEBDataset.Z.fset"), what is compared (a
key of CHECKS) and the expected text.  nanobind keeps, for every overload of a
function, its signature (starting "def ") and its docstring in
``__nb_signature__``; ``__doc__`` shows the signatures without "def ",
defaults written out, then the docstrings.  The docstrings of the modules
themselves are checked with the rest of each module's surface.
"""
import pytest

import _tarvik

# ---- what a row compares ---------------------------------------------------------------------


def overloads(member):
    """nanobind's (signature, docstring, defaults) of every overload; a property's are its getter's."""
    return (member.fget if isinstance(member, property) else member).__nb_signature__


def signatures(member):
    return [s[0] for s in overloads(member)]


def docstrings(member):
    return [s[1] for s in overloads(member)]


def shown(text):
    """A signature as __doc__ shows it, without the "def " of nanobind's own text (rows give either form)."""
    return text.removeprefix("def ")


def body(member):
    """A function's __doc__ after its one signature line and the blank line below it."""
    signature, _, rest = member.__doc__.partition("\n\n")
    assert "\n" not in signature, "more than one signature line"
    return rest


def parameters(doc):
    """The Parameters section of a docstring: each name and the first line of its description."""
    section = doc.split("\nParameters\n----------\n")[1].split("\n\n")[0]
    lines = section.split("\n")
    return {line.split(" : ")[0]: lines[i + 1].strip() for i, line in enumerate(lines) if not line.startswith(" ")}


def check_doc(member, text):
    assert member.__doc__ == text


def check_doc_starts(member, text):
    assert member.__doc__.startswith(text)


def check_doc_ends(member, text):
    assert member.__doc__.endswith(text)


def check_doc_has(member, texts):
    for text in texts:
        assert text in member.__doc__


def check_paragraph(member, numbered):
    """The paragraph of __doc__ of this number (from 1) is the text."""
    number, text = numbered
    assert member.__doc__.split("\n\n")[number - 1] == text


def check_paragraph_has(member, numbered):
    number, texts = numbered
    for text in texts:
        assert text in member.__doc__.split("\n\n")[number - 1]


def check_signature_lines(member, texts):
    """The signature lines __doc__ starts with, one per overload."""
    assert member.__doc__.partition("\n\n")[0].split("\n") == [shown(t) for t in texts]


def check_body(member, text):
    assert body(member) == text


def check_body_starts(member, text):
    assert body(member).startswith(text)


def check_body_has(member, texts):
    for text in texts:
        assert text in body(member)


def check_signatures(member, texts):
    assert signatures(member) == texts


def check_signature_ends(member, text):
    (signature,) = signatures(member)
    assert signature.endswith(text)


def check_signature_has(member, texts):
    """The signature of the last overload holds each text."""
    for text in texts:
        assert text in signatures(member)[-1]


def check_overloads(member, count):
    assert len(overloads(member)) == count


def check_positional_only(member, expected):
    assert all("/" in s for s in signatures(member)) is expected


def check_docstring(member, text):
    """The docstring of the last overload (the documented one) is the text."""
    assert docstrings(member)[-1] == text


def check_docstring_starts(member, text):
    assert docstrings(member)[-1].startswith(text)


def check_docstring_has(member, texts):
    for text in texts:
        assert text in docstrings(member)[-1]


def check_docstring_lacks(member, texts):
    for text in texts:
        assert text not in docstrings(member)[-1]


def check_summaries(member, texts):
    """The first line of the docstring of every overload, None for an overload without one."""
    assert [None if d is None else d.split("\n")[0] for d in docstrings(member)] == texts


def check_parameter_names(member, names):
    assert list(parameters(docstrings(member)[-1])) == names


def check_parameters(member, texts):
    """The Parameters section of the last docstring describes each name with the text."""
    described = parameters(docstrings(member)[-1])
    for name, text in texts.items():
        assert described[name] == text


def check_parameters_have(member, texts):
    described = parameters(docstrings(member)[-1])
    for name, text in texts.items():
        assert text in described[name]


CHECKS = {
    "doc": check_doc,
    "doc starts": check_doc_starts,
    "doc ends": check_doc_ends,
    "doc has": check_doc_has,
    "paragraph": check_paragraph,
    "paragraph has": check_paragraph_has,
    "signature lines": check_signature_lines,
    "body": check_body,
    "body starts": check_body_starts,
    "body has": check_body_has,
    "signatures": check_signatures,
    "signature ends": check_signature_ends,
    "signature has": check_signature_has,
    "overloads": check_overloads,
    "positional only": check_positional_only,
    "docstring": check_docstring,
    "docstring starts": check_docstring_starts,
    "docstring has": check_docstring_has,
    "docstring lacks": check_docstring_lacks,
    "summaries": check_summaries,
    "parameter names": check_parameter_names,
    "parameters": check_parameters,
    "parameters have": check_parameters_have,
}

# ---- the texts -------------------------------------------------------------------------------

HEADER_TEXTS = [
    ("ZEBHeader", "doc starts",
     "Metadata describing a ZEB acquisition: grid geometry, sampling, timing and acquisition settings.\n\n"
     "Attributes\n----------\nscanspline : int\n    Number of scans per line (grid columns).\n"),
    ("ZEBHeader", "doc ends", "extra : dict\n    Additional metadata as key-value pairs."),
    ("ZEBHeader.__init__", "doc has",
     ("Create a ZEB header.\n\nParameters\n----------\nscanspline : int\n",
      "extra : dict, optional\n    Additional metadata as key-value pairs.")),
    ("ZEBHeader.time", "doc starts",
     "time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]\n\n"
     "Time axis in ns for samples ``start``..``end``.\n\nParameters\n----------\n"),
    ("ZEBHeader.to_json", "doc starts", "to_json(self) -> dict[str, object]\n"),
    ("ZEBHeader.scanspline", "doc", "Scans per line (grid columns)."),
    ("ZEBHeader.downsample_factor", "doc", "Downsampling factor applied to the acquisition."),
    ("ZEBHeader.extra", "doc", "Additional metadata as a dict."),
    ("ZEBHeader.json_str", "doc ends", "Serialize the header to a JSON string."),
    ("ZEBHeader.copy", "doc ends", "Return a copy of the header."),
    ("ZEBHeader.__str__", "doc ends", "JSON string representation of the header."),
    ("ZEBHeader.__hash__", "doc ends", "Stable hash of the header."),
    ("ZEBHeader.__eq__", "doc ends", "Compare two headers for equality."),
    ("ZEBHeader.__eq__", "positional only", True),
]

LABELS_TEXTS = [
    ("ZEBLabels", "doc has", ("\nAttributes\n----------\n", "healthy", "-1")),
    ("ZEBLabels.__init__", "signatures", [
        "def __init__(self) -> None",
        "def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | collections.abc.Sequence[int], "
        "label_names: collections.abc.Sequence[str] = []) -> None",
    ]),
    ("ZEBLabels.__init__", "docstring starts",
     "Create labels from an array of int8 class ids and an optional list of label names."),
    ("ZEBLabels.__init__", "docstring has", ("\nParameters\n----------\n",)),
    ("ZEBLabels.labels", "doc ends", "The per-scan label values as an int8 array."),
    ("ZEBLabels.label_names", "doc ends", "The list of class label names."),
    ("ZEBLabels.num_classes", "doc ends", "Number of distinct labeled classes (excludes unlabeled)."),
    ("ZEBLabels.label_name", "summaries", ["Name of the label of the scan at ``index``."]),
    ("ZEBLabels.name_to_value", "summaries", ["Resolve a label name (case-insensitive) to its integer label value."]),
    ("ZEBLabels.is_labeled", "summaries", ["Whether any label is not unlabeled (-1)."]),
    ("ZEBLabels.verify_integrity", "summaries", ["Raise if the labels are inconsistent with their names."]),
    ("ZEBLabels.to_binary", "signatures",
     ["def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"]),
    ("ZEBLabels.to_binary", "summaries", ["Convert the labels to binary classification labels."]),
    ("ZEBLabels.to_one_hot", "signatures", ["def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"]),
    ("ZEBLabels.relabel", "signatures", ["def relabel(self, mapping: dict[int | str, int | str]) -> None"]),
    ("ZEBLabels.class_distribution", "summaries", ["Count the number of signals in each class."]),
    ("ZEBLabels.clean_labels", "summaries",
     ["Compact the label space in place so label values are consecutive integers starting from 0."]),
    ("ZEBLabels.copy", "summaries", ["Return a deep copy of the labels."]),
    ("ZEBLabels.take", "signatures", ["def take(self, arg: collections.abc.Sequence[int], /) -> _tarvik.ZEBLabels"]),
    ("ZEBLabels.take", "summaries", ["Return the labels at the given scan indices."]),
    ("ZEBLabels.merge", "signatures", ["def merge(self, arg: _tarvik.ZEBLabels, /) -> _tarvik.ZEBLabels"]),
    ("ZEBLabels.create_unlabeled", "summaries", ["Create ``num_signals`` unlabeled (-1) labels."]),
    ("ZEBLabels.to_dict", "signatures", ["def to_dict(self) -> dict[str, object]"]),
    ("ZEBLabels.to_dict", "summaries", ["Serialize the labels to a dict."]),
    ("ZEBLabels.from_dict", "signatures", ["def from_dict(data: dict[str, object]) -> ZEBLabels"]),
    ("ZEBLabels.from_dict", "summaries", ["Recreate labels from a ``to_dict`` dict."]),
    # The hooks of the Python layer have no docstring.
    ("ZEBLabels._healthy_mask", "summaries", [None]),
    ("ZEBLabels._labeled_mask", "summaries", [None]),
    ("ZEBLabels._unlabeled_mask", "summaries", [None]),
    ("ZEBLabels._mask", "signatures",
     ["def _mask(self, arg: int, /) -> object", "def _mask(self, arg: str, /) -> object"]),
    ("ZEBLabels._mask", "summaries", [None, None]),
    ("merge_labels", "signatures",
     ["def merge_labels(instances: collections.abc.Sequence[_tarvik.ZEBLabels]) -> _tarvik.ZEBLabels"]),
]

CLASS_ATTRIBUTES = """Attributes
----------
data : ndarray (int8)
    Signal matrix, shape (nlines * cols, scanlen).
header : ZEBHeader
    Acquisition metadata.
zeblabels : ZEBLabels
    Per-scan labels and their names.
starts : ndarray (int32) or None
    Per-scan start indices; -1 marks an unaligned scan.
path : str
    Source file path (empty when built from data)."""

STARTS = "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None"

SCAN_TEXTS = [
    ("ZEBScan", "paragraph",
     (1, "A single ZEB acquisition: a rectangular grid of int8 A-scans together with its header, "
         "labels and optional per-scan start indices.")),
    ("ZEBScan", "paragraph has", (2, ("``data``", "zero-copy", "(nlines * cols, scanlen)"))),
    ("ZEBScan", "doc ends", CLASS_ATTRIBUTES),
    ("ZEBScan.__init__", "signature lines",
     ["__init__(self) -> None", "__init__(self, path: str, mmap: bool = False) -> None"]),
    ("ZEBScan.__init__", "summaries", [None, "Load a ZEB scan from a .h5zeb file."]),
    ("ZEBScan.__init__", "parameter names", ["path", "mmap"]),
    ("ZEBScan.__init__", "parameters", {
        "path": "Path to a .h5zeb file.",
        "mmap": "With True the signal data stays on disk until first accessed (lazy loading).  In-memory operations "
                "require the data to be loaded.",
    }),
    ("ZEBScan.from_file", "doc starts", "from_file(path: str, mmap: bool = False) -> "),
    ("ZEBScan.from_file", "summaries", ["Load a ZEB scan from a .h5zeb file."]),
    ("ZEBScan.from_file", "parameter names", ["path", "mmap"]),
    ("ZEBScan.from_file", "parameters", {
        "path": "Path to a .h5zeb file.",
        "mmap": "Keep the signal data on disk until first accessed (lazy loading).",
    }),
    *[row for name in ("from_data", "handler_from_data") for row in [
        (f"ZEBScan.{name}", "signatures", [
            f"def {name}(data: numpy.typing.NDArray[numpy.int8], header: ZEBHeader, starts: {STARTS}, "
            "zeblabels: ZEBLabels | None = None) -> ZEBScan"]),
        (f"ZEBScan.{name}", "parameter names", ["data", "header", "starts", "zeblabels"]),
        (f"ZEBScan.{name}", "parameters", {"zeblabels": "Per-scan labels; unlabeled when omitted."}),
    ]],
    ("ZEBScan.from_data", "summaries", ["Build a scan from an int8 signal array and a header."]),
    ("ZEBScan.from_data", "parameters have", {
        "data": "(nlines * cols, scanlen)",
        "header": "``nlines * scanspline`` must match ``data.shape[0]``",
    }),
    ("ZEBScan.from_data", "docstring lacks", ("\nReturns\n",)),
    ("ZEBScan.handler_from_data", "summaries", ["Create a new scan from data and header, without loading from file."]),
    ("ZEBScan.handler_from_data", "parameters have", {"data": "(nlines * cols, scanlen)"}),
    ("ZEBScan.handler_from_data", "docstring has", ("\nReturns\n-------\n",)),
    ("ZEBScan.data", "doc", "Signal data as an (n_signals, scanlen) int8 array."),
    ("ZEBScan.data", "signature ends", "-> numpy.ndarray[dtype=int8]"),
    ("ZEBScan.header", "doc", "The acquisition header."),
    ("ZEBScan.zeblabels", "doc", "The scan's labels."),
    ("ZEBScan.labels", "doc", "Per-scan label values as an int8 array."),
    ("ZEBScan.label_names", "doc", "The list of class label names."),
    ("ZEBScan.starts", "doc", "Per-scan start indices (int32) or None; -1 marks an unaligned scan."),
    ("ZEBScan.starts", "signature ends", "-> numpy.ndarray[dtype=int32] | None"),
    ("ZEBScan.timescale", "doc", "Time axis in ns for the full scan length."),
    ("ZEBScan.timescale", "signatures", ["def timescale(self) -> numpy.typing.NDArray[numpy.float64]"]),
    ("ZEBScan.downsample_factor", "doc", "Downsampling factor of the acquisition."),
    ("ZEBScan.path", "doc", "Source file path (empty if built from data)."),
    ("ZEBScan.loaded", "doc", "Whether the signal data has been loaded into memory (mmap mode)."),
    ("ZEBScan.load", "summaries", ["Load the signal data into memory (mmap mode)."]),
    ("ZEBScan.nlines", "doc", "Number of grid lines (rows)."),
    ("ZEBScan.rows", "doc", "Number of grid lines (rows), identical to ``nlines``."),
    ("ZEBScan.cols", "doc", "Number of scans per line (grid columns)."),
    ("ZEBScan.scanlen", "doc", "Samples per A-scan."),
    ("ZEBScan.samplerate", "doc", "Sampling rate in MHz."),
    ("ZEBScan.shape", "doc", "Grid shape as ``(nlines, cols)``."),
    ("ZEBScan.shape", "signature ends", "-> tuple[int, int]"),
    ("ZEBScan.__len__", "summaries", [None]),
    ("ZEBScan.__getitem__", "overloads", 3),
    ("ZEBScan.__getitem__", "signature has", ("tuple[int, int]",)),
    ("ZEBScan.__getitem__", "positional only", True),
    ("ZEBScan.__getitem__", "summaries", [None, None, None]),
    ("ZEBScan.scan", "overloads", 2),
    ("ZEBScan.scan", "positional only", True),
    ("ZEBScan.scan", "summaries", [None, None]),
    ("ZEBScan.time", "signatures", ["def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"]),
    ("ZEBScan.time", "summaries",
     ["Time axis in ns for the scan (or for one A-scan when ``index`` is given, offset by its start)."]),
    ("ZEBScan.samplespacing", "doc", "Time between two samples in ns."),
    ("ZEBScan.header_hash", "summaries", ["Stable hash of the header."]),
    ("ZEBScan.set_labels", "signatures", [
        "def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], "
        "label_names: collections.abc.Sequence[str] = []) -> None"]),
    ("ZEBScan.set_labels", "summaries", ["Set the per-scan labels."]),
    ("ZEBScan.set_labels", "docstring",
     "Set the per-scan labels.\n\n``labels`` is an int8 array of length nlines * cols; label 0 is "
     "reserved for 'healthy' and -1 for 'unlabeled'.  ``label_names`` maps each label value to its name."),
    ("ZEBScan.to_h5zeb", "positional only", True),
    ("ZEBScan.to_h5zeb", "summaries", ["Write the scan (data, header, labels, starts) to a .h5zeb file."]),
    ("ZEBScan.copy", "summaries", ["Return a deep copy of the scan."]),
    ("ZEBScan._assign", "positional only", True),
    ("ZEBScan._assign", "summaries", [None]),
    ("ZEBScan._load_file", "positional only", True),
    ("ZEBScan._load_file", "summaries", [None]),
]

SCAN_ANALYSIS_TEXTS = [
    ("ZEBScan.image", "signature lines",
     ["def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]"]),
    ("ZEBScan.image", "body starts",
     "Reduce every A-scan to a single value and reshape the result into a C-scan image of shape "
     "(nlines, cols)."),
    ("ZEBScan.image", "doc has",
     ("'absmax' - maximum absolute sample value of each scan", "absmax saturates abs(-128) to 127")),
    ("ZEBScan.normalized_data", "signature lines",
     ["def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"]),
    ("ZEBScan.normalized_data", "body starts",
     "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128)."),
    ("ZEBScan._downsample", "signature lines", ["_downsample(self, factor: int, mode: str = 'decimate') -> None"]),
    ("ZEBScan._downsample", "body starts", "Downsample the signals in place by an integer ``factor``."),
    ("ZEBScan._downsample", "doc has", ("'sample'   - first sample of each segment",)),
    ("ZEBScan._downsampled", "signature lines",
     ["_downsampled(self, factor: int, mode: str = 'decimate') -> _tarvik.ZEBScan"]),
    ("ZEBScan._downsampled", "body starts", "Return a downsampled copy of the scan."),
    ("ZEBScan._rotate", "signature lines", ["_rotate(self, degrees: int) -> None"]),
    ("ZEBScan._rotate", "body starts", "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees."),
    ("ZEBScan._rotate", "doc has", ("Labels and starts follow the moved signals.",)),
    ("ZEBScan._rotated", "body starts",
     "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees (see ``_rotate``)."),
    ("ZEBScan._mirror", "body starts", "Mirror the spatial grid in place."),
    ("ZEBScan._mirror", "doc has", ("Labels and starts follow the moved signals.",)),
    ("ZEBScan._mirrored", "signature lines", ["_mirrored(self, orientation: str) -> _tarvik.ZEBScan"]),
    ("ZEBScan._mirrored", "body starts", "Return a copy mirrored across the 'x' or 'y' axis (see ``_mirror``)."),
    ("ZEBScan._rectangle_select", "signature lines",
     ["_rectangle_select(self, line_start: int, line_end: int, col_start: int, "
      "col_end: int) -> _tarvik.ZEBScan"]),
    ("ZEBScan._rectangle_select", "body starts", "Select a rectangular spatial region and return it as a new scan."),
    ("ZEBScan._rectangle_select_ip", "body starts",
     "Keep only the given sub-rectangle of the spatial grid in place (see ``_rectangle_select``)."),
    ("ZEBScan._time_range_select", "body starts", "Return a copy truncated to the given time range in nanoseconds."),
    ("ZEBScan._time_range_select_ip", "signature lines",
     ["_time_range_select_ip(self, start_time: float, end_time: float) -> None"]),
    ("ZEBScan._time_range_select_ip", "body starts",
     "Truncate the signals in place to the given time range in nanoseconds."),
    ("ZEBScan._zgate_copy", "signature lines",
     ["_zgate_copy(self, threshold: float = 0.2, length: int = 2000) -> _tarvik.ZEBScan"]),
    ("ZEBScan._zgate_copy", "body starts", "Apply threshold-based gating and return a copy."),
    ("ZEBScan._zgate_ip", "signature lines", ["_zgate_ip(self, threshold: float, length: int) -> None"]),
    ("ZEBScan._zgate_ip", "body starts", "Apply threshold-based gating in place (see ``_zgate_copy``)."),
    ("ZEBScan._compute_stft", "signature lines",
     ["def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
      "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
      "numpy.typing.NDArray[numpy.complex64]]"]),
    ("ZEBScan._compute_stft", "body starts",
     "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan."),
    ("ZEBScan._compute_stft", "doc has",
     ("(freqs, time, zxx) : tuple of ndarray",
      "ZEB data is real-valued, so only positive-frequency bins are produced.")),
    ("ZEBScan.psd", "signature lines",
     ["def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
      "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"]),
    ("ZEBScan.psd", "body starts", "Power spectral density of every A-scan via Welch's method."),
    ("ZEBScan.psd", "doc has", ("(freqs, psd) : tuple of ndarray",)),
    ("ZEBScan.power_spectrogram", "signature lines",
     ["def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
      "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
      "numpy.typing.NDArray[numpy.float32]]"]),
    ("ZEBScan.power_spectrogram", "body starts", "Compute the power spectrogram of every A-scan."),
    ("ZEBScan.power_spectrogram", "doc has", ("Uses the same window and segment parameters as the STFT.",)),
]

DATASET_TEXTS = [
    ("ZEBDataset", "doc starts",
     "Collection of ZEB A-scans pooled from one or more scan cubes, ready for batching, splitting, "
     "preprocessing and supervised or unsupervised learning.\n\nSignals are padded to a common length, "
     "spatial provenance is tracked per row, and labels are merged across cubes.  The dataset serializes "
     "as a single .h5zebd file.\n\nAttributes\n----------\nX : ndarray (float32)\n    Padded and "
     "concatenated signals of shape (num_samples, max_scanlen).\n"),
    ("ZEBDataset", "doc ends",
     "Call ``preprocess`` to apply filters or normalization, and ``transform`` to build ``Z``."),
    ("ZEBDataset", "doc has",
     ("spatial : recarray\n", "labels : ZEBLabels or None\n", "Z : ndarray (float32) or None\n",
      "V : ndarray (float32) or None\n", "unsupervised : bool\n    When True there are no labels")),
    ("ZEBDataset.__init__", "doc has",
     ("Build a dataset from a list of scans.\n\nParameters\n----------\nhandlers : sequence of ZEBScan\n",
      "None (default) auto-detects: supervised only when all scans are labeled.")),
    ("ZEBDataset.load", "doc has", ("Load a dataset from a .h5zebd file.",)),
    ("ZEBDataset.save", "signatures", ["def save(self, arg: str, /) -> None"]),
    ("ZEBDataset.save", "doc has", ("Save the dataset to a .h5zebd file.",)),
    ("ZEBDataset.copy", "doc has", ("Return a deep copy of the dataset.",)),
    ("ZEBDataset.X", "signatures", ["def X(self) -> numpy.ndarray[dtype=float32]"]),
    ("ZEBDataset.X", "doc has", ("Signal matrix (num_samples, maxlen) float32.",)),
    ("ZEBDataset.labels", "signatures", ["def labels(self) -> ZEBLabels | None"]),
    ("ZEBDataset.labels", "doc has", ("Merged labels, or None for unsupervised datasets.",)),
    ("ZEBDataset.Z", "signatures", ["def Z(self) -> numpy.ndarray[dtype=float32] | None"]),
    ("ZEBDataset.Z.fset", "signature has",
     ("value: numpy.ndarray[dtype=float32, shape=(*, *), order='C', writable=False] | None",)),
    ("ZEBDataset.V", "doc has", ("Optional extra per-sample vectors (num_samples, features) float32, or None.",)),
    ("ZEBDataset.num_features", "signatures", ["def num_features(self) -> int | None"]),
    ("ZEBDataset.train_indices", "signatures", ["def train_indices(self) -> numpy.ndarray[dtype=int64]"]),
    ("ZEBDataset.train_indices", "doc has",
     ("Row indices of ``X`` used for training.  Returns a fresh copy: in-place numpy "
      "mutation is not persisted.",)),
    ("ZEBDataset.train_indices.fset", "signature has", ("numpy.ndarray[dtype=int64]", "collections.abc.Sequence[int]")),
    ("ZEBDataset.shuffled", "doc has",
     ("Whether the last split randomized the sample indices (informational; reset to False on "
      "load).",)),
    ("ZEBDataset.spatial", "signatures", ["def spatial(self) -> numpy.recarray"]),
    ("ZEBDataset.handler_ids", "signatures", ["def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]"]),
    ("ZEBDataset.cube_counts", "doc has", ("Number of signals per cube id.",)),
    ("ZEBDataset.convert_from_paths", "signatures", [
        "def convert_from_paths(input_paths: collections.abc.Sequence[str], output_path: str, pad_value: float "
        "= 0.0, unsupervised: bool | None = None) -> ZEBDataset"]),
    ("ZEBDataset.convert_from_paths", "doc has",
     ("Returns\n-------\nZEBDataset\n    The converted dataset, loaded from ``output_path``.",)),
    ("ZEBDataset._preprocess", "doc has",
     ("Apply a preprocessing strategy to ``X`` in place.\n\nSupported strategies: 'lp',",)),
    ("ZEBDataset.get_cube_X", "signatures",
     ["def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"]),
    ("ZEBDataset.get_cube_Z", "signatures",
     ["def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"]),
    ("ZEBDataset.get_cube_V", "signatures",
     ["def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"]),
    ("ZEBDataset.get_cube_labels", "signatures",
     ["def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]"]),
    ("ZEBDataset.to_binary", "signatures",
     ["def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"]),
    ("ZEBDataset.to_binary", "doc has",
     ("Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a "
      "numeric value or a name.",)),
    ("ZEBDataset.to_one_hot", "signatures", ["def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"]),
    ("ZEBDataset._relabel", "signatures", ["def _relabel(self, arg: dict, /) -> None"]),
    ("ZEBDataset._relabel", "doc has", ("Remap the dataset labels according to ``mapping``.",)),
]

READ_DOC = (
    "Read a .h5zeb file.\n\nParameters\n----------\npath : str\n    Path to the .h5zeb file.\n\n"
    "Returns\n-------\n(data, header, labels, starts) : tuple\n"
    "    The int8 signal array (n_signals, scanlen), the header, the labels and the per-scan start "
    "indices (or None)."
)

IO_TEXTS = [
    ("io.read_h5zeb", "signature lines",
     ["read_h5zeb(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], ZEBHeader, ZEBLabels, "
      "numpy.typing.NDArray[numpy.int32] | None]"]),
    ("io.read_h5zeb", "body", READ_DOC),
    ("io.write_h5zeb", "signature lines",
     ["write_h5zeb(path: str, data: numpy.typing.NDArray[numpy.int8], header: ZEBHeader, zeblabels: "
      "ZEBLabels, starts: collections.abc.Sequence[int] | None = None) -> None"]),
    ("io.write_h5zeb", "body", "Write an int8 signal array plus header, labels and optional starts to a .h5zeb file."),
    ("io.read_h5zebd", "signature lines", ["read_h5zebd(path: str) -> ZEBDataset"]),
    ("io.read_h5zebd", "body", "Read a .h5zebd file as a :class:`ZEBDataset`."),
    ("io.convert_h5zeb_to_h5zebd", "signature lines",
     ["convert_h5zeb_to_h5zebd(input_paths: collections.abc.Sequence[str], output_path: str, pad_value: "
      "float = 0.0, unsupervised: bool | None = None) -> None"]),
    ("io.convert_h5zeb_to_h5zebd", "body",
     "Convert one or more .h5zeb files into a .h5zebd dataset, padding to the longest scan length."),
]

# Every primitive documents its data argument but detrend and envelope, whose
# docstring is one sentence.
PP_DATA = "\nParameters\n----------\ndata : ndarray (float32)\n"

PREPROCESSING_TEXTS = [
    ("preprocessing.lp", "signature lines",
     ["def lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) -> "
      "numpy.typing.NDArray[numpy.float32]"]),
    ("preprocessing.lp", "paragraph", (2, "Butterworth low-pass filter.")),
    ("preprocessing.lp", "body has", (PP_DATA,)),
    ("preprocessing.bp", "signature lines",
     ["def bp(data: numpy.typing.NDArray[numpy.float32], cutoff_low: float, cutoff_high: float, fs: float) -> "
      "numpy.typing.NDArray[numpy.float32]"]),
    ("preprocessing.bp", "paragraph", (2, "Butterworth band-pass filter.")),
    ("preprocessing.bp", "body has", (PP_DATA,)),
    ("preprocessing.normalize", "signature lines",
     ["def normalize(data: numpy.typing.NDArray[numpy.float32], mode: str = 'minmax') -> "
      "numpy.typing.NDArray[numpy.float32]"]),
    ("preprocessing.normalize", "paragraph", (2, "Normalize each signal with 'max', 'zscore' or 'minmax'.")),
    ("preprocessing.normalize", "body has", (PP_DATA,)),
    ("preprocessing.savgol", "signature lines",
     ["def savgol(data: numpy.typing.NDArray[numpy.float32], window_length: int = 5, polyorder: int = 2) -> "
      "numpy.typing.NDArray[numpy.float32]"]),
    ("preprocessing.savgol", "paragraph", (2, "Savitzky-Golay smoothing filter.")),
    ("preprocessing.savgol", "body has", (PP_DATA,)),
    ("preprocessing.medfilt", "signature lines",
     ["def medfilt(data: numpy.typing.NDArray[numpy.float32], kernel_size: int = 3) -> "
      "numpy.typing.NDArray[numpy.float32]"]),
    ("preprocessing.medfilt", "paragraph", (2, "Median filter with an odd kernel size.")),
    ("preprocessing.medfilt", "body has", (PP_DATA,)),
    ("preprocessing.gate", "signature lines",
     ["def gate(data: numpy.typing.NDArray[numpy.float32], start: int = 0, end: int = 0) -> "
      "numpy.typing.NDArray[numpy.float32]"]),
    ("preprocessing.gate", "body has", (PP_DATA,)),
    ("preprocessing.detrend", "signature lines",
     ["def detrend(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"]),
    ("preprocessing.detrend", "body", "Remove a linear trend from every signal."),
    ("preprocessing.envelope", "signature lines",
     ["def envelope(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"]),
    ("preprocessing.envelope", "body", "Hilbert envelope of every signal."),
    ("preprocessing.moving_average", "signature lines",
     ["def moving_average(data: numpy.typing.NDArray[numpy.float32], window: int = 5) -> "
      "numpy.typing.NDArray[numpy.float32]"]),
    ("preprocessing.moving_average", "paragraph", (2, "Moving-average smoothing with the given window size.")),
    ("preprocessing.moving_average", "body has", (PP_DATA,)),
]

# Every function documents its parameters but spectral_flatness, whose
# docstring is one sentence.
PARAMETERS = "\nParameters\n----------\n"

UTILS_TEXTS = [
    ("utils.kurt", "signature lines",
     ["def kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"]),
    ("utils.kurt", "body starts",
     "Kurtosis of each signal (rows of ``data``).\n\nPearson kurtosis (bias-corrected = False, "
     "fisher = False), matching ``scipy.stats.kurtosis(..., fisher=False)``." + "\n\nParameters\n----------\n"),
    ("utils.kurt", "body has", (PARAMETERS,)),
    ("utils.time_index", "signature lines",
     ["def time_index(tzero: float, delta_t: float, num: int) -> numpy.typing.NDArray[numpy.float64]"]),
    ("utils.time_index", "body has", (PARAMETERS,)),
    ("utils.fft_spec", "signature lines",
     ["def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
      "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"]),
    ("utils.fft_spec", "body starts",
     "Magnitude spectrum and frequencies of a single signal." + "\n\nParameters\n----------\n"),
    ("utils.fft_spec", "body has", (PARAMETERS, "\nReturns\n-------\n(magnitude, freqs) : tuple of ndarray\n")),
    ("utils.spectral_entropy", "signature lines",
     ["def spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> "
      "numpy.typing.NDArray[numpy.float64]"]),
    ("utils.spectral_entropy", "body starts",
     "Spectral entropy per row of a PSD matrix.\n\nNormalised Shannon entropy along the last "
     "axis; silent rows return 0." + "\n\nParameters\n----------\n"),
    ("utils.spectral_entropy", "body has", (PARAMETERS,)),
    ("utils.spectral_flatness", "signature lines",
     ["def spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> "
      "numpy.typing.NDArray[numpy.float64]"]),
    ("utils.spectral_flatness", "body", "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix."),
    ("utils.spectral_centroid", "signature lines",
     ["def spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], psd: "
      "numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"]),
    ("utils.spectral_centroid", "body starts",
     "Weighted mean frequency per row of a PSD matrix; silent rows return 0." + "\n\nParameters\n----------\n"),
    ("utils.spectral_centroid", "body has", (PARAMETERS,)),
    ("utils.spectral_energy_ratio", "signature lines",
     ["def spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], psd: "
      "numpy.typing.NDArray[numpy.float32], critical_freq: float) -> "
      "numpy.typing.NDArray[numpy.float64]"]),
    ("utils.spectral_energy_ratio", "body has", (PARAMETERS, "\nRows with zero below-critical energy return 0.\n")),
]

TEXTS = (HEADER_TEXTS + LABELS_TEXTS + SCAN_TEXTS + SCAN_ANALYSIS_TEXTS + DATASET_TEXTS + IO_TEXTS
         + PREPROCESSING_TEXTS + UTILS_TEXTS)
IDS = [f"{name} {check}" for name, check, _ in TEXTS]
assert len(set(IDS)) == len(IDS), "a member and check appear twice"


def member_of(name):
    member = _tarvik
    for part in name.split("."):
        member = getattr(member, part)
    return member


@pytest.mark.parametrize("name, check, expected", TEXTS, ids=IDS)
def test_text(name, check, expected):
    CHECKS[check](member_of(name), expected)
