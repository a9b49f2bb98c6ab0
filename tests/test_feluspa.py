import datetime
import inspect
import logging

import numpy as np
import pandas as pd
import pytest

import tessavo
from velmora.analysis import feluspa
from velmora.analysis.feluspa import AnalysisDataSource

A, B, C = "000001.XSHE", "000002.XSHE", "600000.XSHG"


class Recorder:
    """Stands in for client functions: records each call, answers from a table."""

    def __init__(self, monkeypatch):
        self.calls = []
        self._monkeypatch = monkeypatch

    def stub(self, name, answer, target=tessavo):
        def fake(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return answer(*args, **kwargs) if callable(answer) else answer
        self._monkeypatch.setattr(target, name, fake)


class RawClient:
    def __init__(self, answers):
        self.answers = answers
        self.calls = []

    def execute(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        return self.answers[name]


@pytest.fixture
def rec(monkeypatch):
    return Recorder(monkeypatch)


@pytest.fixture
def raw(monkeypatch):
    client = RawClient({})
    fetched = []
    monkeypatch.setattr(tessavo.client, "get_client", lambda: fetched.append(1) or client)
    client.fetched = fetched
    return client


def long_frame(field, values):
    """A client long frame indexed by (order_book_id, date)."""
    index = pd.MultiIndex.from_tuples([(c, pd.Timestamp(d)) for c, d, _ in values],
                                      names=["order_book_id", "date"])
    return pd.DataFrame({field: [v for _, _, v in values]}, index=index)


# surface ----------------------------------------------------------------------
def test_class_surface():
    assert not hasattr(feluspa, "__all__")
    assert AnalysisDataSource.__bases__ == (object,)
    own = [k for k in vars(AnalysisDataSource) if not k.startswith("_") or k in
           ("__init__", "__getattr__")]
    assert own == ["__init__", "get_trading_dates", "is_st_stock", "get_close_price",
                   "is_new_stock", "is_suspended", "get_industry_tag", "get_price_change_rate",
                   "get_combined_index_components", "get_style_factor", "get_market_cap",
                   "__getattr__"]
    for name in own:
        expect_static = name not in ("__init__", "get_industry_tag", "__getattr__")
        assert isinstance(vars(AnalysisDataSource)[name], staticmethod) == expect_static, name
        params = inspect.signature(getattr(AnalysisDataSource, name)).parameters.values()
        assert all(p.default is p.empty for p in params)
    assert vars(AnalysisDataSource()) == {}


def test_attribute_forwarding():
    ds = AnalysisDataSource()
    assert ds.index_components is tessavo.index_components
    assert ds.get_price is tessavo.get_price
    assert isinstance(ds.get_trading_dates("2020-01-01", "2020-01-10"), pd.DatetimeIndex)
    with pytest.raises(AttributeError):
        ds.no_such_client_function
    with pytest.raises(TypeError):
        AnalysisDataSource.get_industry_tag([A], "2020-01-06")


# client requests, with a stub client ----------------------------------------------
def test_trading_dates_and_close_prices(rec):
    rec.stub("get_trading_dates", [datetime.date(2020, 1, 2), datetime.date(2020, 1, 3)])
    got = AnalysisDataSource.get_trading_dates("2020-01-01", 20200105)
    assert rec.calls == [("get_trading_dates", ("2020-01-01", 20200105), {})]
    assert got.equals(pd.DatetimeIndex(["2020-01-02", "2020-01-03"]))

    rec.calls.clear()
    rec.stub("get_price", long_frame("close", [(A, "2020-01-02", 1.0), (A, "2020-01-03", 2.0),
                                               (B, "2020-01-03", 5.0)]))
    got = AnalysisDataSource.get_close_price([A, B, C], "2020-01-02", "2020-01-03")
    assert rec.calls == [("get_price", ([A, B, C], "2020-01-02", "2020-01-03"),
                          {"fields": "close", "adjust_type": "post", "expect_df": True})]
    assert list(got.columns) == [A, B] and got.columns.name == "order_book_id"
    assert got.index.name == "date"
    np.testing.assert_array_equal(got.to_numpy(), [[1.0, np.nan], [2.0, 5.0]])

    rec.stub("get_price", None)
    got = AnalysisDataSource.get_close_price([A], "2020-01-02", "2020-01-03")
    assert got.empty and got.shape == (0, 0)


def test_industry_tag(rec):
    frame = pd.DataFrame({"first_industry_code": ["X", "Y"], "first_industry_name": ["银行", "传媒"]},
                         index=pd.Index([A, B], name="order_book_id"))
    rec.stub("get_instrument_industry", frame)
    got = AnalysisDataSource().get_industry_tag([A, B], "2020-01-06")
    assert rec.calls == [("get_instrument_industry", ([A, B],),
                          {"source": "citics_2019", "date": pd.Timestamp("2020-01-06")})]
    assert type(rec.calls[0][2]["date"]) is pd.Timestamp
    assert got.name == "first_industry_name" and got.to_dict() == {A: "银行", B: "传媒"}


def test_price_change_rate_pads_missing_closes(rec):
    rec.stub("get_previous_trading_date", pd.Timestamp("2020-01-03"))
    days = pd.DatetimeIndex(["2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08"], name="date")
    closes = pd.DataFrame({A: [10.0, 11.0, np.nan, 12.1]}, index=days)
    rec.stub("get_price", closes)
    got = AnalysisDataSource.get_price_change_rate(A, "2020-01-06", "2020-01-08")
    assert rec.calls == [
        ("get_previous_trading_date", ("2020-01-06",), {}),
        ("get_price", ([A], pd.Timestamp("2020-01-03"), "2020-01-08"),
         {"fields": "close", "adjust_type": "post"}),
    ]
    assert list(got.index) == list(days[1:])
    np.testing.assert_allclose(got[A].to_numpy(), [0.1, 0.0, 0.1])
    assert np.isnan(closes.iloc[2, 0])  # the client's frame is not changed


@pytest.mark.parametrize("records, start_members, want, asked_start", [
    ([], [C, A], [A, C], True),
    ([{"trade_date": "2020-01-02", "component_ids": [B]}], [A], [B], False),
    ([{"trade_date": pd.Timestamp("2020-01-03"), "component_ids": [B, A]},
      {"trade_date": pd.Timestamp("2020-01-10"), "component_ids": [B, C]}], [A], [A, B, C], True),
    ([{"trade_date": "2020-01-03", "component_ids": [B]}], None, [B], True),
    ([], None, [], True),
])
def test_combined_index_components(rec, raw, records, start_members, want, asked_start):
    raw.answers["__internal__index_components"] = records
    rec.stub("index_components", start_members)
    got = AnalysisDataSource.get_combined_index_components("000300.XSHG", "2020-01-02",
                                                           datetime.date(2020, 1, 31))
    assert got == want
    assert raw.calls == [("__internal__index_components", (),
                          {"index_name": "000300.XSHG", "start_date": 20200102,
                           "end_date": 20200131})]
    assert list(raw.calls[0][2]) == ["index_name", "start_date", "end_date"]
    assert rec.calls == ([("index_components", ("000300.XSHG", "2020-01-02"), {})]
                         if asked_start else [])


def test_style_factor(rec, caplog):
    index = pd.MultiIndex.from_tuples([(A, pd.Timestamp("2020-01-06")),
                                       (B, pd.Timestamp("2020-01-06"))],
                                      names=["order_book_id", "date"])
    rec.stub("get_style_factor_exposure", pd.DataFrame({"beta": [1.0, 2.0]}, index=index))
    got = AnalysisDataSource.get_style_factor([A, B], "2020-01-06", ["beta"])
    assert rec.calls == [("get_style_factor_exposure", ([A, B], "2020-01-06", "2020-01-06", ["beta"]), {})]
    assert list(got.index) == [A, B] and got.index.names == ["order_book_id"]

    rec.stub("get_style_factor_exposure", None)
    with caplog.at_level(logging.WARNING):
        assert AnalysisDataSource.get_style_factor([A], "2020-01-06", ["beta"]) is None
    assert [(r.levelno, r.name, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "root", "got none style factors at date: 2020-01-06, ignore.")]


def test_market_cap(rec):
    rec.stub("get_factor", long_frame("market_cap", [(A, "2020-01-06", 3e9)]))
    got = AnalysisDataSource.get_market_cap([A], "2020-01-06")
    assert rec.calls == [("get_factor", ([A], "market_cap", "2020-01-06", "2020-01-06"),
                          {"expect_df": True})]
    assert got.name == "market_cap" and list(got.index) == [A] and got.index.nlevels == 1


# status flags ----------------------------------------------------------------
def test_st_flags(raw):
    raw.answers["get_st_days"] = {A: [20200102], B: [], C: 0, "999999.XSHE": [1]}
    got = AnalysisDataSource.is_st_stock([A, B, C, A], datetime.date(2020, 1, 2))
    assert got.dtype == bool and got.tolist() == [True, False, False, True]
    assert raw.calls == [("get_st_days", ([A, B, C, A], 20200102, 20200102), {})]
    got = AnalysisDataSource.is_st_stock(A, "2020-01-02")
    assert got.tolist() == [True] and raw.calls[-1][1][0] == [A]
    assert len(raw.fetched) == 2  # the raw client is fetched on every call
    empty = AnalysisDataSource.is_st_stock([], "2020-01-02")
    assert empty.dtype == bool and empty.shape == (0,) and (~empty).dtype == bool
    with pytest.raises(KeyError):
        AnalysisDataSource.is_st_stock(["000003.XSHE"], "2020-01-02")
    raw.answers["get_st_days"] = None
    with pytest.raises(TypeError):
        AnalysisDataSource.is_st_stock([A], "2020-01-02")


def test_suspended_flags(raw):
    raw.answers["get_suspended_days"] = {A: [20200102], B: None, "999999.XSHE": [20200102]}
    got = AnalysisDataSource.is_suspended([A, B, C, A], pd.Timestamp("2020-01-02 15:00"))
    assert got.dtype == bool and got.tolist() == [True, False, False, True]
    assert raw.calls == [("get_suspended_days", ([A, B, C, A], 20200102, 20200102), {})]
    assert AnalysisDataSource.is_suspended(A, "2020-01-02").tolist() == [True]
    assert raw.calls[-1][1][0] == [A]
    AnalysisDataSource.is_suspended([A], 20200102)  # an integer is not read as YYYYMMDD
    assert raw.calls[-1][1][1] == 19700101
    empty = AnalysisDataSource.is_suspended([], "2020-01-02")
    assert empty.dtype == bool and empty.shape == (0,)
    raw.answers["get_suspended_days"] = None
    with pytest.raises(AttributeError):
        AnalysisDataSource.is_suspended([A], "2020-01-02")


@pytest.mark.parametrize("offset, want", [
    (pd.Timedelta(0), True), (pd.Timedelta(days=179), True), (pd.Timedelta(days=180), False),
    (pd.Timedelta(days=180, hours=12), False), (pd.Timedelta(days=-3), True),
])
def test_new_stock(rec, offset, want):
    listed = pd.Timestamp("2019-03-01")
    rec.stub("instruments", lambda code: type("R", (), {"listed_date": "2019-03-01"})())
    assert AnalysisDataSource.is_new_stock(A, listed + offset) is want
    assert AnalysisDataSource.is_new_stock(A, (listed + offset).to_pydatetime()) is want
    assert rec.calls[0] == ("instruments", (A,), {})


def test_new_stock_errors(rec):
    rec.stub("instruments", None)
    with pytest.raises(AttributeError):
        AnalysisDataSource.is_new_stock(A, pd.Timestamp("2020-01-02"))
    rec.stub("instruments", lambda code: type("R", (), {"listed_date": "2019-03-01"})())
    with pytest.raises(TypeError):
        AnalysisDataSource.is_new_stock(A, "2020-01-02")


# the demo market ----------------------------------------------------------------
def test_demo_market_answers():
    ds = AnalysisDataSource()
    days = ds.get_trading_dates("2020-03-01", "2020-03-31")
    assert isinstance(days, pd.DatetimeIndex) and days.is_monotonic_increasing
    day = days[2]
    # index members, and two codes that the demo market flags on that day
    flagged = ["600030.XSHG", "000007.XSHE"]
    codes = [c for c in tessavo.index_components("000300.XSHG", day)[:40] if c not in flagged]
    codes += flagged

    close = ds.get_close_price(codes, days[0], days[-1])
    assert list(close.columns) == codes and close.columns.name == "order_book_id"
    assert list(close.index) == list(days) and close.index.name == "date"
    rets = ds.get_price_change_rate(codes, days[1], days[-1])
    assert list(rets.index) == list(days[1:])
    want = (close.ffill().iloc[1:].to_numpy() / close.ffill().iloc[:-1].to_numpy()) - 1
    np.testing.assert_allclose(rets.to_numpy(), want, rtol=1e-12)
    assert ds.get_close_price(codes, "1990-01-01", "1990-01-05").empty

    tags = ds.get_industry_tag(codes, day)
    assert tags.name == "first_industry_name" and set(tags.index) <= set(codes)
    cap = ds.get_market_cap(codes, day)
    assert cap.name == "market_cap" and cap.index.nlevels == 1 and (cap > 0).all()
    style = ds.get_style_factor(codes, day, ["beta", "size"])
    assert list(style.columns) == ["beta", "size"] and style.index.nlevels == 1

    st = ds.is_st_stock(codes, day)
    suspended = ds.is_suspended(codes, day)
    assert st.dtype == bool and suspended.dtype == bool and len(st) == len(suspended) == len(codes)
    assert st[-2] and suspended[-1]
    raw = tessavo.client.get_client()
    d = int(day.strftime("%Y%m%d"))
    assert st.tolist() == [bool(v) for v in raw.execute("get_st_days", codes, d, d).values()]
    # a suspended day has no volume in the raw bars
    volume = tessavo.get_price(codes, day, day, fields="volume", adjust_type="none")
    assert suspended.tolist() == [bool(volume.get(c, pd.Series([0])).iloc[0] == 0) for c in codes]

    combined = ds.get_combined_index_components("000300.XSHG", days[0], days[-1])
    assert combined == sorted(set(combined))
    assert set(tessavo.index_components("000300.XSHG", days[0])) <= set(combined)
    assert set(tessavo.index_components("000300.XSHG", days[-1])) <= set(combined)
    # a period before the index's first membership list gives no members, not a crash
    assert ds.get_combined_index_components("000300.XSHG", "1990-01-01", "1990-02-01") == []

    listed = pd.Timestamp(tessavo.instruments(codes[0]).listed_date)
    assert ds.is_new_stock(codes[0], listed + pd.Timedelta(days=10)) is True
    assert ds.is_new_stock(codes[0], listed + pd.Timedelta(days=400)) is False


# -- whole-run readers ----------------------------------------------------------------------
@pytest.fixture(scope="module")
def demo_span():
    end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date())
    days = pd.DatetimeIndex(tessavo.get_trading_dates(tessavo.trading_date_offset(end, -400), end))
    ids = list(tessavo.all_instruments().order_book_id)      # stocks and indices
    return days, ids + ["999999.XSHE"]                        # and a code the client lacks


@pytest.mark.parametrize("dates", [slice(None), slice(None, None, 7), slice(3, 4), slice(0, 0)],
                         ids=["daily", "weekly", "one", "none"])
@pytest.mark.parametrize("unit", ["ns", "s"])
def test_whole_run_readers_answer_as_each_date(demo_span, dates, unit):
    days, ids = demo_span
    days = days[dates].as_unit(unit)
    source = AnalysisDataSource()
    st = source._st_flags(ids, days)
    suspended = source._suspended_flags(ids, days)
    caps = source._market_caps(ids, days)
    codes, labels = source._industry_tags(ids, days)
    assert st.shape == suspended.shape == caps.shape == codes.shape == (len(days), len(ids))
    assert list(labels) == sorted(labels)
    for i, day in enumerate(days):
        np.testing.assert_array_equal(st[i], source.is_st_stock(ids, day))
        np.testing.assert_array_equal(suspended[i], source.is_suspended(ids, day))
        np.testing.assert_array_equal(caps[i], source.get_market_cap(ids, day).reindex(ids))
        tags = source.get_industry_tag(ids, day).reindex(ids)
        assert (codes[i] < 0).tolist() == tags.isna().tolist()
        assert list(labels[codes[i][codes[i] >= 0]]) == tags.dropna().tolist()
    if len(days) > 100:
        # the span holds industry changes, listings and flags
        assert len(np.unique(codes, axis=0)) > 5
        assert st.any() and suspended.any()
