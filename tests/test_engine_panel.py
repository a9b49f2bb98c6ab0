"""The panel's native moves (traded days, gather, placement, compaction) against plain numpy.

Values are only moved, so every result must equal the numpy form bit for bit:
signed zeros and NaN payloads included.
"""
import numpy as np
import pytest

from velmora._core import panel as native

NDAYS = 23
NAN_PAYLOAD = np.array([0x7FF8_0000_0000_0ABC], dtype=np.int64).view(np.float64)[0]


def _volume(layout):
    """Volumes dates x columns: a column per pattern of traded days (NaN, zero
    and negative volumes are days without trading)."""
    rng = np.random.default_rng(7)
    columns = {
        "every day": np.ones(NDAYS),
        "one day": np.where(np.arange(NDAYS) == 11, 5.0, 0.0),
        "first and last": np.where(np.isin(np.arange(NDAYS), [0, NDAYS - 1]), 1.0, np.nan),
        "gaps": np.where(rng.random(NDAYS) < 0.35, -1.0, 3.0),
        "never": np.zeros(NDAYS),
        "listed late": np.where(np.arange(NDAYS) >= 17, 2.0, np.nan),
        "alternating": np.where(np.arange(NDAYS) % 2 == 0, 1.0, -0.0),
    }
    matrix = np.column_stack(list(columns.values()))
    return _laid_out(matrix, layout), list(columns)


def _laid_out(matrix, layout):
    if layout == "F":
        return np.asfortranarray(matrix)
    if layout == "C":
        return np.ascontiguousarray(matrix)
    # every other row and column of a larger matrix, read backwards in time
    big = np.full((2 * matrix.shape[0], 2 * matrix.shape[1]), 99.0)
    big[1::2, ::2] = matrix[::-1]
    return big[::-2, ::2]


def _values(shape, layout):
    rng = np.random.default_rng(3)
    v = rng.normal(size=shape) + np.where(rng.random(shape) < 0.2, 1e9, 0.0)
    v[rng.random(shape) < 0.15] = np.nan
    v[rng.random(shape) < 0.1] = -0.0
    v[rng.random(shape) < 0.1] = 0.0
    v[rng.random(shape) < 0.05] = np.inf
    v[rng.random(shape) < 0.05] = NAN_PAYLOAD
    return _laid_out(v, layout)


def _rows(volume, cols):
    return [np.flatnonzero(volume[:, c] > 0) if c >= 0 else np.array([], dtype=np.int64) for c in cols]


def _bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


def _equal_bits(got, want):
    assert got.shape == want.shape
    np.testing.assert_array_equal(_bits(got), _bits(want))


LAYOUTS = ["F", "C", "strided"]
# requested columns: repeated, missing (-1), unordered
COLS = [0, 3, 3, -1, 1, 6, 2, 5, 0]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_traded_days_are_the_rows_with_volume(layout):
    volume, _ = _volume(layout)
    cols = np.array(COLS + [4])
    days = native.traded(volume, cols)
    want = _rows(volume, cols)
    assert days.ndays == NDAYS
    np.testing.assert_array_equal(days.counts, [len(r) for r in want])
    np.testing.assert_array_equal(days.rows, np.concatenate(want))
    again = native.Traded(np.concatenate(want), [len(r) for r in want], NDAYS)
    np.testing.assert_array_equal(again.rows, days.rows)
    np.testing.assert_array_equal(again.counts, days.counts)


def _traded(layout, cols=COLS):
    volume, _ = _volume(layout)
    cols = np.array(cols)
    keep = np.array([c >= 0 and (volume[:, c] > 0).any() for c in cols])
    # the panel's instruments: those with traded days
    days = native.traded(volume, cols).select(keep)
    return days, _rows(volume, cols[keep]), keep


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("skip", [0, 1])
def test_gather_reads_each_column_on_its_traded_days(layout, skip):
    days, rows, _ = _traded("F")
    values = _values((NDAYS, 9), layout)
    # a column per instrument: repeated, missing (-1) and shuffled
    cols = np.array([2, -1, 2, 8, 0, 5, 1, -1][:len(rows)])
    got = native.gather(values, cols, days, skip)
    want = np.concatenate([values[r[skip:], c] if c >= 0 else np.full(len(r) - skip, np.nan)
                           for r, c in zip(rows, cols)])
    _equal_bits(got, want)


def test_select_keeps_the_flagged_instruments():
    days, rows, keep = _traded("F")
    flags = np.arange(len(rows)) % 2 == 0
    picked = days.select(flags)
    np.testing.assert_array_equal(picked.rows, np.concatenate([r for r, f in zip(rows, flags) if f]))
    np.testing.assert_array_equal(picked.counts, [len(r) for r, f in zip(rows, flags) if f])


@pytest.mark.parametrize("lo, n", [(0, NDAYS), (0, 0), (5, 10), (11, 1), (17, NDAYS - 17), (NDAYS, 0)])
def test_window_keeps_the_traded_days_within_the_rows(lo, n):
    days, rows, _ = _traded("F")
    window, before = days.window(lo, n)
    inside = [r[(r >= lo) & (r < lo + n)] - lo for r in rows]
    assert window.ndays == n
    np.testing.assert_array_equal(window.counts, [len(r) for r in inside])
    np.testing.assert_array_equal(window.rows, np.concatenate(inside))
    np.testing.assert_array_equal(before, [(r < lo).sum() for r in rows])


def _panel(rows, k):
    """A panel of segments of len(r) - k[j] values, and its boundaries."""
    lengths = [len(r) - kj for r, kj in zip(rows, k)]
    data = _values((sum(lengths),), "F")
    return data, np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)


@pytest.mark.parametrize("consumed", ["none", "some", "all"])
def test_place_puts_each_segment_on_the_last_traded_days(consumed):
    days, rows, _ = _traded("F")
    k = {"none": [0] * len(rows),
         "some": [min(len(r) - 1, j % 3) for j, r in enumerate(rows)],
         "all": [len(r) for r in rows]}[consumed]
    data, starts = _panel(rows, k)
    which = np.array([3, -1, 0, 3, len(rows) - 1, 1, -1, 2])  # repeated and unknown codes
    got = native.place(data, starts, days, which)
    assert got.flags.f_contiguous and got.shape == (NDAYS, len(which))
    want = np.full((NDAYS, len(which)), np.nan)
    for c, j in enumerate(which):
        if j >= 0:
            seg = data[starts[j]:starts[j + 1]]
            want[rows[j][len(rows[j]) - len(seg):], c] = seg
    _equal_bits(got, want)


def _read_in_place(rows, k, seed=0):
    """A larger panel whose segments of len(r) - k[j] values sit at begins[j],
    apart and out of order, with the starts of the same segments laid one
    after the other, and those segments."""
    rng = np.random.default_rng(seed)
    lengths = [len(r) - kj for r, kj in zip(rows, k)]
    base = _values((sum(lengths) + 7 * len(lengths) + 3,), "F")
    order = rng.permutation(len(lengths))
    begins = np.zeros(len(lengths), dtype=np.int64)
    at = 3
    for j in order:
        begins[j] = at
        at += lengths[j] + 7
    starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    return base, begins, starts, [base[b:b + n] for b, n in zip(begins, lengths)]


def test_compact_lays_segments_read_in_place_one_after_the_other():
    rows = [np.arange(n) for n in (5, 1, 0, 9, 4)]
    base, begins, starts, segments = _read_in_place(rows, [0, 0, 0, 2, 4])
    _equal_bits(native.compact(base, starts, begins), np.concatenate(segments))


def test_place_reads_segments_in_place():
    days, rows, _ = _traded("F")
    k = [min(len(r) - 1, j % 3) for j, r in enumerate(rows)]
    base, begins, starts, segments = _read_in_place(rows, k, 1)
    which = np.array([3, -1, 0, 3, len(rows) - 1, 1, 2])
    got = native.place(base, starts, days, which, begins)
    _equal_bits(got, native.place(np.concatenate(segments), starts, days, which))


@pytest.mark.parametrize("layout", ["C", "F", "transposed", "one row repeated", "every other"])
def test_place_drops_where_asked(layout):
    days, rows, _ = _traded("F")
    data, starts = _panel(rows, [0] * len(rows))
    which = np.array([3, -1, 0, 3, len(rows) - 1, 1, 2])
    keep = np.random.default_rng(4).random((NDAYS, len(which))) < 0.7
    drop = {"C": np.ascontiguousarray(~keep),
            "F": np.asfortranarray(~keep),
            "transposed": np.ascontiguousarray((~keep).T).T,
            "one row repeated": np.broadcast_to(~keep[:1], keep.shape),
            "every other": np.repeat(~keep, 2, axis=1)[:, ::2]}[layout]
    got = native.place(data, starts, days, which, drop=drop)
    want = native.place(data, starts, days, which)
    np.copyto(want, np.nan, where=drop)
    _equal_bits(got, want)


@pytest.mark.parametrize("drop", [np.zeros((NDAYS, 2), dtype=bool), np.zeros((NDAYS - 1, 3), dtype=bool),
                                  np.zeros((NDAYS, 3)), [[False] * 3] * NDAYS])
def test_place_refuses_a_drop_of_another_shape_or_kind(drop):
    days, rows, _ = _traded("F")
    data, starts = _panel(rows, [0] * len(rows))
    with pytest.raises(ValueError, match="drop must be"):
        native.place(data, starts, days, np.array([0, 1, 2]), drop=drop)


_DAYS = native.Traded(np.array([0, 1, 4, 2]), np.array([3, 1]), 5)
_DATA = np.zeros(4)
_STARTS = np.array([0, 3, 4])


@pytest.mark.parametrize("call, message", [
    (lambda: native.Traded(np.array([1, 0]), np.array([2]), 5), "increasing"),
    (lambda: native.Traded(np.array([0, 5]), np.array([2]), 5), "increasing"),
    (lambda: native.Traded(np.array([-1]), np.array([1]), 5), "increasing"),
    (lambda: native.Traded(np.array([0, 1]), np.array([1]), 5), "add up"),
    (lambda: native.Traded(np.array([0, 1]), np.array([3]), 5), "add up"),
    (lambda: native.Traded(np.array([0]), np.array([-1, 2]), 5), "add up|negative"),
    (lambda: native.traded(np.ones((5, 2)), np.array([0, 2])), "column number"),
    (lambda: native.gather(np.ones((5, 2)), np.array([0, -2]), _DAYS, 0), "column number"),
    (lambda: native.gather(np.ones((5, 2)), np.array([0]), _DAYS, 0), "one column number"),
    (lambda: native.gather(np.ones((4, 2)), np.array([0, 1]), _DAYS, 0), "one row per date"),
    (lambda: native.gather(np.ones((5, 2)), np.array([0, 1]), _DAYS, 2), "skip"),
    (lambda: native.gather(np.ones((5, 2), dtype=np.float32), np.array([0, 1]), _DAYS, 0), "float64"),
    (lambda: native.place(_DATA, np.array([0, 2, 4]), _DAYS, np.array([0])), "longer"),
    (lambda: native.place(_DATA, np.array([0, 3, 5]), _DAYS, np.array([0])), "cover"),
    (lambda: native.place(_DATA, _STARTS, _DAYS, np.array([2])), "segment number"),
    (lambda: native.place(np.zeros(8)[::2], _STARTS, _DAYS, np.array([0])), "contiguous"),
    (lambda: native.compact(_DATA, np.array([0, 3, 2, 4]), np.array([0, 0, 0])), "decrease"),
    (lambda: native.compact(_DATA, np.array([], dtype=np.int64), np.array([], dtype=np.int64)), "one start"),
    (lambda: _DAYS.window(3, 3), "outside the dates"),
    (lambda: _DAYS.window(-1, 2), "outside the dates"),
    (lambda: native.compact(_DATA, _STARTS, np.array([0, 4])), "outside"),
    (lambda: native.compact(_DATA, _STARTS, np.array([-1, 3])), "outside"),
    (lambda: native.compact(_DATA, _STARTS, np.array([0])), "one begin"),
    (lambda: native.place(_DATA, _STARTS, _DAYS, np.array([0]), np.array([2, 0])), "outside"),
])
def test_bad_layouts_are_refused(call, message):
    with pytest.raises((ValueError, TypeError), match=message):
        call()


# operands of the element-wise arithmetic: every pairing of these, then noise
NASTY = np.array([np.nan, NAN_PAYLOAD, np.inf, -np.inf, 0.0, -0.0, 5e-324, -2.2e-308, 1e-300, 1e308, -1e308,
                  1.7976931348623157e308, 1.0, -1.0, 3.0, 0.1, 1e9 + 0.3, -7.5e-10])
# scalars beside a panel: floats, numpy's float64, and Python ints as numpy converts them
SCALARS = [0.0, -0.0, 3.0, 1e-310, 1e308, np.inf, np.nan, np.float64(0.1), float(2 ** 53 + 1),
           float(10 ** 20 + 1), float(-(2 ** 64) + 3)]
ARITH = {"add": np.add, "subtract": np.subtract, "multiply": np.multiply, "divide": np.divide}


def _pairings(n_noise):
    a, b = (x.ravel() for x in np.meshgrid(NASTY, NASTY))
    rng = np.random.default_rng(11)
    noise = rng.normal(size=(2, n_noise)) * 10.0 ** rng.integers(-310, 308, size=(2, n_noise))
    return np.concatenate([a, noise[0]]), np.concatenate([b, noise[1]])


def _numpy_kinds(func, *args):
    """numpy's error bits (1 divide, 2 overflow, 4 underflow, 8 invalid) raised by func(*args)."""
    texts = set()
    with np.errstate(all="call", call=lambda text, flag: texts.add(text)):
        func(*args)
    kinds = {"divide by zero": 1, "overflow": 2, "underflow": 4, "invalid value": 8}
    return sum(bit for text, bit in kinds.items() if text in texts)


def _same_as_numpy(got, bits, func, *args):
    with np.errstate(all="ignore"):
        want = func(*args)
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    # every bit but a NaN's payload: signed zeros, infinities, subnormals
    np.testing.assert_array_equal(_bits(got)[~nan], _bits(want)[~nan])
    # numpy's exceptions are reported (the plan reruns numpy on them)
    want_bits = _numpy_kinds(func, *args)
    assert want_bits & bits == want_bits


@pytest.mark.parametrize("op", list(ARITH))
@pytest.mark.parametrize("n_noise", [0, 3 * (1 << 14) + 5], ids=["small", "chunks"])
def test_arith_between_panels_is_numpy_bit_for_bit(op, n_noise):
    a, b = _pairings(n_noise)
    got, bits = native._test_arith(op, a, b)
    assert got.dtype == np.float64 and got.shape == a.shape
    _same_as_numpy(got, bits, ARITH[op], a, b)


@pytest.mark.parametrize("op", list(ARITH))
@pytest.mark.parametrize("scalar", SCALARS, ids=repr)
def test_arith_with_a_scalar_on_either_side_is_numpy_bit_for_bit(op, scalar):
    a, _ = _pairings(3 * (1 << 14) + 5)
    for args in ((a, scalar), (scalar, a)):
        got, bits = native._test_arith(op, *args)
        _same_as_numpy(got, bits, ARITH[op], *args)


@pytest.mark.parametrize("op", list(ARITH))
def test_arith_on_plain_values_raises_nothing(op):
    a = np.random.default_rng(5).uniform(0.5, 2.0, size=100_000)
    assert native._test_arith(op, a, a[::-1].copy())[1] == 0
    assert native._test_arith(op, 1.5, a)[1] == 0


@pytest.mark.parametrize("op", list(ARITH))
@pytest.mark.parametrize("scalar", [None, "a", "b"])
def test_arith_reads_segments_in_place(op, scalar):
    # segments of nasty pairings, each operand's apart and in its own order
    a, b = _pairings(5000)
    rows = [np.arange(n) for n in (len(a) - 4000, 1, 0, 1500, 2499)]
    _, a_begins, starts, _ = _read_in_place(rows, [0] * 5, 2)
    _, b_begins, _, _ = _read_in_place(rows, [0] * 5, 3)
    a_base, b_base = np.full(a_begins.max() + len(a), 7.0), np.full(b_begins.max() + len(b), -3.0)
    for base, begins, values in ((a_base, a_begins, a), (b_base, b_begins, b)):
        for j in range(len(rows)):
            base[begins[j]:begins[j] + starts[j + 1] - starts[j]] = values[starts[j]:starts[j + 1]]
    x, y = (1e-310 if scalar == "a" else a_base), (0.0 if scalar == "b" else b_base)
    got, bits = native._test_arith(op, x, y, starts, None if scalar == "a" else a_begins,
                             None if scalar == "b" else b_begins)
    want_args = (1e-310 if scalar == "a" else a[:starts[-1]], 0.0 if scalar == "b" else b[:starts[-1]])
    _same_as_numpy(got, bits, ARITH[op], *want_args)


@pytest.mark.parametrize("op", list(ARITH))
def test_arith_by_segments_keeps_the_nan_numpy_keeps_where_two_meet(op):
    # numpy's loops keep one NaN or the other by the pair's place in the array
    # (whole vectors, then the last values): segment by segment, the walk's
    # call on each instrument's values decides
    lengths = [1, 7, 8, 9, 17, 31, 100, 1000]
    starts = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    rng = np.random.default_rng(12)
    values = np.array([np.nan, -np.nan, NAN_PAYLOAD, np.inf, -np.inf, 0.0, 1.0])
    a, b = rng.choice(values, starts[-1]), rng.choice(values, starts[-1])
    for x, y in ((a, b), (a, -np.nan), (NAN_PAYLOAD, b)):
        got, _ = native._test_arith(op, x, y, starts)
        pieces = [[v if np.ndim(v) == 0 else v[s:e] for v in (x, y)] for s, e in zip(starts[:-1], starts[1:])]
        with np.errstate(all="ignore"):
            want = np.concatenate([ARITH[op](*piece) for piece in pieces])
        _equal_bits(got, want)


@pytest.mark.parametrize("call, message", [
    (lambda: native._test_arith("add", _DATA, _DATA, None, np.array([0, 3])), "starts"),
    (lambda: native._test_arith("add", _DATA, _DATA, _STARTS, np.array([2, 3])), "outside"),
    (lambda: native._test_arith("add", _DATA, np.zeros(3), _STARTS), "cover"),
    (lambda: native._test_arith("power", _DATA, _DATA), "unknown operation"),
    (lambda: native._test_arith("add", 1.0, 2.0), "at least one array"),
    (lambda: native._test_arith("add", _DATA, np.zeros(3)), "same length"),
    (lambda: native._test_arith("add", _DATA, 2), "float or a float64 array"),
    (lambda: native._test_arith("add", _DATA, np.zeros(4, dtype=np.float32)), "float64"),
    (lambda: native._test_arith("add", np.zeros(8)[::2], _DATA), "contiguous"),
    (lambda: native._test_arith("add", np.zeros((2, 2)), 1.0), "1-D"),
])
def test_bad_arith_operands_are_refused(call, message):
    with pytest.raises((ValueError, TypeError), match=message):
        call()


def test_a_batch_gives_what_the_same_calls_give_one_by_one():
    # a gather, arithmetic on its result (read in place too), and a placement
    # of that, run segment by segment in one batch
    days, rows, _ = _traded("F")
    m = len(rows)
    values = _values((NDAYS, 9), "C")
    cols = np.array([2, -1, 2, 8, 0, 5, 1, -1][:m])
    skip = 0
    starts = np.concatenate([[0], np.cumsum([len(r) - skip for r in rows])]).astype(np.int64)
    trimmed = np.concatenate([[0], np.cumsum([len(r) - skip - 1 for r in rows])]).astype(np.int64)
    begins = starts[:-1] + 1
    which = np.array([3, -1, 0, 3, m - 1, 1, 2])
    drop = np.random.default_rng(9).random((NDAYS, len(which))) < 0.2

    gathered = native.gather(values, cols, days, skip)
    ratio, ratio_bits = native._test_arith("divide", 1.0, gathered, starts)
    product, product_bits = native._test_arith("multiply", ratio, ratio, trimmed, begins, starts[:-1])
    placed = native.place(product, trimmed, days, which, drop=drop)

    batch = native.Batch(m)
    g = batch.gather(values, cols, days, skip)
    r, first = batch.arith("divide", 1.0, g, starts)
    p, second = batch.arith("multiply", r, r, trimmed, begins, starts[:-1])
    out = batch.place(p, trimmed, days, which, drop=drop)
    assert (first, second, len(batch)) == (1, 2, 4)
    flags = batch.run()
    assert len(batch) == 0 and flags.shape == (4, m)
    for got, want in ((g, gathered), (r, ratio), (p, product), (out, placed)):
        _equal_bits(got, want)
    assert out.flags.f_contiguous
    # each step's exceptions, segment by segment
    assert np.bitwise_or.reduce(flags[1]) == ratio_bits and np.bitwise_or.reduce(flags[2]) == product_bits
    assert not flags[[0, 3]].any()
    assert ratio_bits & 1  # 1 / 0.0 divides by zero


def test_a_batch_refuses_steps_over_other_segments():
    days, rows, _ = _traded("F")
    batch = native.Batch(len(rows) + 1)
    with pytest.raises(ValueError, match="another number of segments"):
        batch.gather(_values((NDAYS, 9), "C"), np.zeros(len(rows), dtype=np.int64), days, 0)
    with pytest.raises(ValueError, match="another number of segments"):
        batch.arith("add", _DATA, 1.0, _STARTS)
    assert len(batch) == 0 and batch.run().shape == (0, len(rows) + 1)


EACH = {"maximum": np.maximum, "minimum": np.minimum, "less": np.less, "less_equal": np.less_equal,
        "greater": np.greater, "greater_equal": np.greater_equal, "equal": np.equal, "not_equal": np.not_equal}


def _each(op, operands, begins=None, starts=None):
    if starts is None:
        starts = np.array([0, next(len(x) for x in operands if isinstance(x, np.ndarray))], dtype=np.int64)
    batch = native.Batch(len(starts) - 1)
    out = batch.each(op, tuple(operands), starts, begins or (None,) * len(operands))
    assert not batch.run().any()  # nothing to warn of
    return out


@pytest.mark.parametrize("op", list(EACH))
def test_element_wise_steps_are_numpy_bit_for_bit(op):
    # every pairing of nasty values, a scalar on either side, numpy's SIMD loops on long runs
    a, b = _pairings(3000)
    for args in ((a, b), (a, 0.0), (-0.0, b), (np.nan, b), (a, NAN_PAYLOAD)):
        got = _each(op, args)
        with np.errstate(all="raise"):
            want = EACH[op](*args)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got.view(np.uint8) if got.dtype == bool else _bits(got),
                                      want.view(np.uint8) if want.dtype == bool else _bits(want))


@pytest.mark.parametrize("op, func", [("absolute", np.absolute), ("negative", np.negative), ("sign", np.sign)])
def test_unary_steps_are_numpy_bit_for_bit(op, func):
    a, _ = _pairings(3000)
    with np.errstate(all="raise"):
        _equal_bits(_each(op, (a,)), func(a))


def test_selection_and_logical_steps_are_numpy():
    a, b = _pairings(3000)
    c, d = a < b, np.isnan(a) | (b > 0)
    for x, y in ((a, b), (a, 1.5), (-0.0, b)):
        _equal_bits(_each("where", (c, x, y)), np.where(c, x, y))
    for op, func in (("logical_and", np.logical_and), ("logical_or", np.logical_or),
                     ("logical_xor", np.logical_xor)):
        np.testing.assert_array_equal(_each(op, (c, d)), func(c, d))
    np.testing.assert_array_equal(_each("logical_not", (c,)), np.logical_not(c))
    _equal_bits(_each("to_double", (c,)), c.astype(np.float64))


def test_element_wise_steps_read_segments_in_place():
    rows = [np.arange(n) for n in (40, 1, 0, 15, 29)]
    base, begins, starts, segments = _read_in_place(rows, [0] * 5, 5)
    flags = np.concatenate(segments) > 0
    flag_base = np.zeros(len(base), dtype=bool)
    for s, at in zip(segments, begins):
        flag_base[at:at + len(s)] = s > 0
    got = _each("where", (flag_base, base, -1.0), (begins, begins, None), starts)
    _equal_bits(got, np.where(flags, np.concatenate(segments), -1.0))
    _equal_bits(_each("minimum", (base, 0.5), (begins, None), starts), np.minimum(np.concatenate(segments), 0.5))


@pytest.mark.parametrize("call, message", [
    (lambda: _each("power", (_DATA, _DATA)), "unknown operation"),
    (lambda: _each("less", (_DATA,)), "2 operands"),
    (lambda: _each("less", (1.0, 2.0), starts=_STARTS), "at least one array"),
    (lambda: _each("where", (_DATA, _DATA, _DATA)), "bool array"),
    (lambda: _each("sign", (np.zeros(4, dtype=np.float32),)), "float64"),
    (lambda: _each("sign", (np.zeros(8)[::2],)), "contiguous"),
    (lambda: _each("less", (_DATA, np.zeros(3)), starts=_STARTS), "cover"),
    (lambda: _each("less", (_DATA, _DATA), (np.array([2, 3]), None), _STARTS), "outside"),
    (lambda: _each("less", (_DATA, 1.0), (None, np.array([0, 1])), _STARTS), "no begins"),
])
def test_bad_element_wise_operands_are_refused(call, message):
    with pytest.raises((ValueError, TypeError), match=message):
        call()


def test_results_kept_in_scratch_give_the_same_last_result():
    # a chain of element-wise steps on a gathered leaf: the middle results read
    # by later steps alone, kept in each task's scratch, never written out
    days, rows, _ = _traded("F")
    m = len(rows)
    values = _values((NDAYS, 9), "C")
    cols = np.array([2, -1, 2, 8, 0, 5, 1, -1][:m])
    starts = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
    trimmed = np.concatenate([[0], np.cumsum([len(r) - 1 for r in rows])]).astype(np.int64)
    which = np.array([3, -1, 0, 3, m - 1, 1, 2])

    def chain(scratch):
        batch = native.Batch(m)
        g = batch.gather(values, cols, days, 0)
        a, _ = batch.arith("multiply", g, 2.0, starts)
        b = batch.each("maximum", (a, -1.0), starts, (None, None))
        c, _ = batch.arith("subtract", b, b, trimmed, starts[:-1] + 1, starts[:-1])  # read in place, shifted
        out = batch.place(c, trimmed, days, which)
        return out, batch.run(scratch)

    want, want_flags = chain([])
    got, flags = chain([1, 2, 3])
    _equal_bits(got, want)
    np.testing.assert_array_equal(flags, want_flags)
    with pytest.raises(ValueError, match="numbered 4"):
        chain([4])  # the placement has no segments to keep


@pytest.mark.parametrize("zeros, want", [((), 0), ((0.0,), 1), ((-0.0,), 2), ((0.0, -0.0), 3)])
def test_zero_signs_of_the_segments_read(zeros, want):
    rows = [np.arange(n) for n in (6, 0, 9, 3)]
    base, begins, starts, segments = _read_in_place(rows, [0] * 4, 8)
    base[np.isin(base, 0.0)] = 1.0
    # zeros of both signs outside the segments are not read
    base[begins[0] - 1], base[begins[2] + 9] = 0.0, -0.0
    for z, at in zip(zeros, (begins[0] + 5, begins[3])):
        base[at] = z
    assert native.zero_signs(base, starts, begins) == want


@pytest.mark.parametrize("func, operands", [
    (np.power, ("a", 1.7)), (np.power, ("a", "b")), (np.power, (2.0, "b")), (np.log, ("a",)), (np.exp, ("a",)),
    (np.arctan2, ("a", "b")),
])
def test_numpy_loops_as_steps_give_numpy_s_values(func, operands):
    a, b = _pairings(3000)
    args = tuple({"a": a, "b": b}.get(x, x) for x in operands)
    starts = np.array([0, 1000, 1001, len(a)], dtype=np.int64)  # segments of several lengths
    batch = native.Batch(3)
    got = batch.ufunc(func, args, starts, (None,) * len(args))
    flags = np.bitwise_or.reduce(batch.run(), axis=1)[0]
    with np.errstate(all="ignore"):
        want = func(*args)
    _equal_bits(got, want)
    assert _numpy_kinds(func, *args) & ~flags == 0  # numpy's exceptions are reported


def test_a_ufunc_without_a_float_loop_is_left_to_numpy():
    batch = native.Batch(1)
    assert batch.ufunc(np.isnan, (_DATA,), _STARTS[[0, -1]], (None,)) is None
    with pytest.raises(TypeError, match="ufunc"):
        batch.ufunc(np.where, (_DATA,), _STARTS[[0, -1]], (None,))
    assert len(batch) == 0
