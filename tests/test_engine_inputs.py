"""What execute_factor says about its inputs before it evaluates: codes the
data client does not know, a start date after the end date, a factor that is
not an expression; and codes requested more than once."""
import warnings

import numpy as np
import pandas as pd
import pytest

import tessavo
from tessavo._demo import DemoStore
from tessavo._parquet import _write
from test_engine_fakes import FakeMarket
from test_store_switch import restore  # noqa: F401  (the fixture: the store in use before the test)
from velmora.analysis import pelinor
from velmora.analysis.feluspa import AnalysisDataSource
from velmora.engine_v2 import _plan, execute_factor
from velmora.fix import FIX
from velmora.leaf import Factor
from velmora.manteru import CS_ZSCORE, RANK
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


@pytest.mark.parametrize("factor, shown", [
    ("close", "got 'close' of type str (for the field, pass Factor(\"close\"))"),
    (5, "got 5 of type int"),
    (None, "got None of type NoneType"),
])
def test_a_factor_that_is_not_an_expression_is_refused_before_any_work(market, factor, shown):
    with pytest.raises(TypeError) as error:
        execute_factor(factor, ["A", "B"], market.dates[2], market.dates[8])
    assert str(error.value) == ('factor must be a factor expression such as Factor("close") or '
                                'MA(Factor("close"), 5), ' + shown)
    assert market.calls == []


@pytest.fixture(scope="module")
def members_and_others(window):
    start, end, _ = window
    members = sorted(tessavo.index_components("000300.XSHG", end))
    others = [ob for ob in sorted(tessavo.all_instruments("CS", date=end).order_book_id) if ob not in members]
    return start, end, members[:6] + others[:3]


CROSS_SECTIONS = {
    "rank": lambda codes: RANK(CLOSE),
    "z-score of a window": lambda codes: CS_ZSCORE(CLOSE / MA(CLOSE, 3)),
    "rank fixed to one code": lambda codes: FIX(RANK(CLOSE), codes[1]) + CLOSE * 0,
}


@pytest.mark.parametrize("universe", [None, "000300.XSHG"])
@pytest.mark.parametrize("name", list(CROSS_SECTIONS))
def test_a_repeated_code_counts_once_in_every_cross_section(members_and_others, name, universe):
    start, end, codes = members_and_others
    factor = CROSS_SECTIONS[name](codes)
    once = execute_factor(factor, codes, start, end, universe=universe)
    assert once.notna().sum().sum() >= 5 * len(once)
    # three codes again, members and not, in another order: their columns repeat the first ones
    request = codes + [codes[7], codes[4], codes[1]]
    got = execute_factor(factor, request, start, end, universe=universe)
    assert list(got.columns) == request
    pd.testing.assert_frame_equal(got, once[request])



def test_a_bar_row_without_close_or_volume(tmp_path, restore):
    """A traded row without a close is a traded day whose value is NaN; a row
    without a volume is a day without trading; the analysis carries the close."""
    _write(DemoStore(today="2011-06-01"), tmp_path, fields=[], styles=False)
    bars = pd.read_parquet(tmp_path / "daily_bars.parquet")
    code = sorted(bars.order_book_id[bars.volume > 0].unique())[0]
    row = bars.order_book_id == code
    days = pd.DatetimeIndex(bars.date[row & (bars.volume > 0)].sort_values())[-30:]
    no_close, no_volume = days[10], days[20]
    bars.loc[row & (bars.date == no_close), "close"] = np.nan
    bars.loc[row & (bars.date == no_volume), "volume"] = np.nan
    bars.to_parquet(tmp_path / "daily_bars.parquet")
    tessavo.init(tmp_path)
    closes = tessavo.get_price(code, days[0], days[-1], fields="close", adjust_type="post")

    close = execute_factor(CLOSE, [code], days[5], days[-1])[code]
    ma = execute_factor(MA(CLOSE, 3), [code], days[5], days[-1])[code]
    np.testing.assert_array_equal(close.drop(no_volume), closes.loc[days[5]:].drop(no_volume))
    assert np.isnan(close[no_close]) and np.isnan(close[no_volume])
    # the row without a close counts in the windows that hold it ...
    assert ma.loc[no_close:days[12]].isna().all() and not np.isnan(ma[days[13]])
    # ... the row without a volume is skipped by them
    assert np.isnan(ma[no_volume])
    assert ma[days[21]] == pytest.approx(closes[[days[18], days[19], days[21]]].mean(), rel=1e-15)

    prices = AnalysisDataSource().get_close_price([code], days[5], days[-1])
    returns = pelinor._period_returns(prices, days[8:13], -1)[code]
    assert returns[days[9]] == 0.0      # to the day without a close: the last close carried
    assert returns[days[10]] == pytest.approx(closes[days[11]] / closes[days[9]] - 1, rel=1e-12)
