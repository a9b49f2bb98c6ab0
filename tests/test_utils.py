"""The engine's tree helpers in velmora.utils."""
import pytest

from velmora.fix import FixedFactor
from velmora.func import EMA_CN, REF, SMA_CN, ZELVO
from velmora.interface import UserDefinedLeafFactor
from velmora.leaf import Factor
from velmora.manteru import RANK, CS_REGRESSION_RESIDUAL, UnaryCrossSectionalFactor
from velmora.utils import get_fixed_order_book_ids, get_leaves, is_manteru, leaves_and_fixed_codes, use_zelvo

CLOSE, OPEN, VOL, PE = Factor("close"), Factor("open"), Factor("volume"), Factor("pe_ratio")
USER = UserDefinedLeafFactor("u", lambda *a: None)


@pytest.mark.parametrize("make, expected", [
    (lambda: CLOSE, [CLOSE]),
    (lambda: CLOSE / OPEN + CLOSE, [CLOSE, OPEN]),
    (lambda: 1 + REF(PE, 3) * USER, [PE, USER]),
    (lambda: RANK(CLOSE * VOL) - OPEN, [CLOSE, VOL, OPEN]),
    (lambda: CS_REGRESSION_RESIDUAL(CLOSE, RANK(PE), OPEN), [CLOSE, PE, OPEN]),
    (lambda: FixedFactor(CLOSE / VOL, "000300.XSHG") + PE, [CLOSE, VOL, PE]),
    (lambda: FixedFactor(RANK(OPEN), "A") * FixedFactor(USER, "B"), [OPEN, USER]),
])
def test_get_leaves(make, expected):
    leaves = get_leaves(make())
    assert sorted(map(repr, leaves)) == sorted(map(repr, expected))
    # each leaf once, and the collection can be walked again
    assert len(leaves) == len(set(leaves)) == len(list(leaves))


@pytest.mark.parametrize("make, expected", [
    (lambda: CLOSE, False),
    (lambda: REF(CLOSE, 3) + 1, False),
    (lambda: EMA_CN(CLOSE, 12), True),
    (lambda: SMA_CN(REF(CLOSE, 1), 3, 1) - CLOSE, True),
    (lambda: ZELVO(CLOSE, VOL / (VOL + 1)), True),
    (lambda: FixedFactor(EMA_CN(CLOSE, 5), "A") + REF(CLOSE, 2), True),
    (lambda: RANK(EMA_CN(CLOSE, 5)) + REF(CLOSE, 2), True),
    (lambda: RANK(REF(CLOSE, 5)), False),
    # a cross-section met twice, the kernel in a later branch only
    (lambda: (lambda r: r * r + RANK(r + EMA_CN(CLOSE, 5)))(RANK(CLOSE)), True),
    (lambda: (lambda r: r * FixedFactor(r, "A") - r)(RANK(REF(CLOSE, 5))), False),
])
def test_use_zelvo(make, expected):
    assert use_zelvo(make()) is expected


def test_is_manteru():
    rank = RANK(CLOSE)
    assert is_manteru(rank)
    assert is_manteru(UnaryCrossSectionalFactor(lambda df: df, CLOSE))
    assert is_manteru(CS_REGRESSION_RESIDUAL(CLOSE, OPEN))
    for node in (CLOSE, rank + 1, FixedFactor(rank, "A"), 1.0):
        assert not is_manteru(node)


@pytest.mark.parametrize("make, requested, expected", [
    (lambda: CLOSE, ["A"], []),
    (lambda: FixedFactor(CLOSE, "X") + FixedFactor(OPEN, "Y"), ["A"], ["X", "Y"]),
    (lambda: FixedFactor(CLOSE, "X") - FixedFactor(OPEN, "X"), ["A"], ["X"]),
    (lambda: FixedFactor(CLOSE, "A") / CLOSE, ["A", "B"], []),
    (lambda: RANK(CLOSE - FixedFactor(CLOSE, "X")), ["A"], ["X"]),
])
def test_get_fixed_order_book_ids(make, requested, expected):
    out = get_fixed_order_book_ids(make(), requested)
    assert isinstance(out, list)
    assert sorted(out) == sorted(expected)


@pytest.mark.parametrize("make, leaves, codes", [
    (lambda: CLOSE / OPEN + CLOSE, [CLOSE, OPEN], []),
    (lambda: FixedFactor(CLOSE, "X") * FixedFactor(RANK(OPEN - FixedFactor(VOL, "Y")), "X") + PE,
     [CLOSE, OPEN, VOL, PE], ["X", "Y"]),
    (lambda: FixedFactor(FixedFactor(USER, "Y"), "X") - REF(PE, 2), [USER, PE], ["X", "Y"]),
])
def test_leaves_and_fixed_codes_in_one_walk(make, leaves, codes):
    tree = make()
    got_leaves, got_codes = leaves_and_fixed_codes(tree)
    assert sorted(map(repr, got_leaves)) == sorted(map(repr, leaves)) and len(got_leaves) == len(leaves)
    assert sorted(got_codes) == codes
    assert get_leaves(tree) == got_leaves
    assert get_fixed_order_book_ids(tree, ["Y", "A"]) == [c for c in got_codes if c != "Y"]
