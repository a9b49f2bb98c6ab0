"""What execute_factor says about its inputs before it evaluates: codes the
data client does not know, and a start date after the end date."""
import warnings

import pandas as pd
import pytest

import tessavo
from test_engine_fakes import FakeMarket
from velmora.engine_v2 import _plan, execute_factor
from velmora.leaf import Factor
from velmora.rolling import MA

CLOSE = Factor("close")


@pytest.fixture(scope="module")
def window():
    end = pd.Timestamp(tessavo.get_previous_trading_date(tessavo.get_latest_trading_date(), 5))
    start = pd.Timestamp(tessavo.trading_date_offset(end, -10))
    codes = sorted(tessavo.all_instruments("CS", date=end).order_book_id)[:4]
    return start, end, codes


# the plan road, the per-instrument walk, and the named leaf the client answers alone
ROADS = {
    "plan": (MA(CLOSE, 3) / CLOSE, True),
    "walk": (MA(CLOSE, 3) / CLOSE, False),
    "named leaf": (Factor("pe_ratio"), True),
}


def _run(road, codes, start, end, monkeypatch):
    factor, planned = ROADS[road]
    monkeypatch.setattr(_plan, "ENABLED", planned)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df = execute_factor(factor, codes, start, end)
    return df, [w for w in caught if "unknown to the data client" in str(w.message)]


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("unknown, text", [
    (["000002.SZ"], "1 instrument code is unknown to the data client and has no values: 000002.SZ"),
    (["X1", "X2", "X1", "X3", "X4", "X5", "X6", "X7"],
     "7 instrument codes are unknown to the data client and have no values: X1, X2, X3, X4, X5 and 2 more"),
])
def test_unknown_codes_warn_once_at_the_callers_line(window, road, unknown, text, monkeypatch):
    start, end, codes = window
    df, caught = _run(road, codes[:2] + unknown + codes[2:], start, end, monkeypatch)
    assert [(w.category, str(w.message), w.filename) for w in caught] == [(UserWarning, text, __file__)]
    known, _ = _run(road, codes, start, end, monkeypatch)
    assert df[codes].equals(known[codes])
    if road != "named leaf":
        assert df[list(dict.fromkeys(unknown))].isna().all().all()


@pytest.mark.parametrize("road", list(ROADS))
def test_known_codes_without_data_in_the_window_draw_no_warning(window, road, monkeypatch):
    start, end, codes = window
    table = tessavo.all_instruments()
    gone = table[(table.de_listed_date != "0000-00-00") & (table.de_listed_date < "2021-01-01")]
    index = table[table.type == "INDX"]
    request = codes[:1] + [gone.order_book_id.iloc[0], index.order_book_id.iloc[0]]
    _, caught = _run(road, request, start, end, monkeypatch)
    assert caught == []


@pytest.fixture
def market(monkeypatch):
    m = FakeMarket()
    m.install(monkeypatch)
    return m


@pytest.mark.parametrize("factor", [MA(CLOSE, 3), CLOSE, Factor("pe_ratio")], ids=["look-back", "price", "named leaf"])
@pytest.mark.parametrize("start, end, text", [
    ("2020-01-20", "2020-01-06", "start_date 2020-01-20 is after end_date 2020-01-06"),
    (20200120, 20200106, "start_date 2020-01-20 is after end_date 2020-01-06"),
    (pd.Timestamp("2020-01-06 15:00"), "2020-01-06", "start_date 2020-01-06 15:00:00 is after end_date 2020-01-06"),
])
def test_a_start_after_the_end_is_refused_before_any_work(market, factor, start, end, text):
    with pytest.raises(ValueError) as error:
        execute_factor(factor, ["A", "B"], start, end)
    assert str(error.value).startswith(text)
    assert market.calls == []


def test_a_one_day_range_is_evaluated(market):
    day = market.dates[8]
    df = execute_factor(CLOSE * 1, ["A", "B"], day, day.strftime("%Y%m%d"))
    assert list(df.index) == [day]


def test_the_clients_codes_are_asked_once_per_store(market, monkeypatch):
    from tessavo import _store

    def run(codes):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            execute_factor(CLOSE * 1, codes, market.dates[2], market.dates[8])
        return [str(w.message) for w in caught if "unknown to the data client" in str(w.message)]

    assert run(["A", "D"]) == ["1 instrument code is unknown to the data client and has no values: D"]
    assert run(["A", "B"]) == []
    assert market.calls.count(("all_instruments", None, None)) == 1
    # another store may know other codes
    market.ids.append("D")
    monkeypatch.setattr(_store, "_generation", _store.generation() + 1)
    assert run(["A", "D"]) == []
    assert market.calls.count(("all_instruments", None, None)) == 2
