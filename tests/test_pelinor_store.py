"""One-call factor analysis on Parquet stores written to disk."""
import shutil

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

import tessavo
from tessavo._demo import DemoStore
from tessavo._parquet import _write
from velmora.analysis import pelinor
from velmora.analysis.feluspa import AnalysisDataSource

from test_pelinor_demo import _assert_same_result
from test_store_switch import restore  # noqa: F401  (the fixture: the store in use before the test)


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """The same market twice: with the calendar on into the future, and with a
    calendar that ends at the last bar, as history bought or exported does."""
    future = tmp_path_factory.mktemp("future")
    _write(DemoStore(today="2011-06-01"), future, fields=["market_cap"], styles=False)
    history = tmp_path_factory.mktemp("history")
    shutil.copytree(future, history, dirs_exist_ok=True)
    last_bar = pq.read_table(history / "daily_bars.parquet", columns=["date"]).column("date").to_pandas().max()
    calendar = pq.read_table(history / "calendar.parquet").to_pandas()
    calendar[calendar["date"] <= last_bar].to_parquet(history / "calendar.parquet")
    return {"future": future, "history": history, "last_bar": pd.Timestamp(last_bar)}


def _run(path, end):
    tessavo.init(path)
    dates = pd.DatetimeIndex(tessavo.get_trading_dates("2011-03-01", end))
    codes = sorted(tessavo.all_instruments("CS", date=dates[0]).order_book_id)[:60]
    rng = np.random.default_rng(5)
    factor = pd.DataFrame(rng.standard_normal((len(dates), len(codes))), index=dates, columns=codes)
    return pelinor.factor_analysis(factor, AnalysisDataSource(), 1, neutralization="industry_market",
                                   benchmark="000300.XSHG")


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_a_calendar_that_ends_at_the_last_bar_runs_as_one_that_goes_on(stores, restore):
    last_bar = stores["last_bar"]
    assert tessavo.get_calendar()[-1] > np.datetime64(last_bar, "D")    # the demo market goes on
    history = _run(stores["history"], last_bar)
    assert tessavo.get_calendar()[-1] == np.datetime64(last_bar, "D")
    # the frame's last date, the last bar, ends the last holding period
    day_before = tessavo.get_previous_trading_date(last_bar)
    assert history.total_return.index[-1] == last_bar and history.ic.index[-1] == day_before
    # where the calendar goes on, the frame's last date is tested: it ends a day earlier
    _assert_same_result(history, _run(stores["future"], day_before))
