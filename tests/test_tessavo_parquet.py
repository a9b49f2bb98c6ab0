import os
import re

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tessavo
from tessavo import _store
from tessavo._demo import DemoStore
from tessavo._intraday import _demo_frame
from tessavo._parquet import ParquetStore, _write

A, B, IDX = "000001.XSHE", "600000.XSHG", "000300.XSHG"
FIELDS = ["pe_ratio", "market_cap", "walfare_payable", "revenue"]


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    demo = DemoStore(today="2011-06-01")
    path = tmp_path_factory.mktemp("market")
    _write(demo, path, fields=FIELDS, intraday=([IDX, A], "2011-05-30", "2011-05-31"))
    return demo, path


@pytest.fixture
def restore():
    saved = (_store._current, _store._factory)
    yield
    _store._current, _store._factory = saved


def _calls(ids):
    client = tessavo.client.get_client()
    return [
        lambda: tessavo.get_trading_dates("2011-01-01", "2011-03-01"),
        lambda: tessavo.get_previous_trading_date("2011-02-09"),
        lambda: tessavo.trading_date_offset("2011-03-01", -20),
        lambda: tessavo.get_price(ids, "2010-06-01", "2011-05-31",
                                  fields=["open", "close", "high", "low", "volume",
                                          "total_turnover", "num_trades"],
                                  adjust_type="post_volume", expect_df=True),
        lambda: tessavo.get_price(ids, "2010-06-01", "2011-05-31", fields="close",
                                  adjust_type="pre"),
        lambda: tessavo.get_price(ids, "2010-06-01", "2011-05-31", fields=["close", "volume"],
                                  adjust_type="none", skip_suspended=True, expect_df=True),
        lambda: tessavo.get_price(A, "2030-01-01", "2030-01-02", fields="volume"),
        lambda: tessavo.get_price(IDX, start_date="2011-05-30", end_date="2011-05-31",
                                  frequency="1m", fields=["close"], expect_df=True),
        lambda: tessavo.get_price([IDX, A], start_date="2011-05-31", end_date="2011-05-31",
                                  frequency="tick", fields=["last", "volume"], expect_df=True),
        lambda: tessavo.get_factor(ids, FIELDS, "2010-06-01", "2011-05-31", expect_df=True),
        lambda: tessavo.get_factor(ids, "close", "2010-06-01", "2011-05-31", expect_df=True),
        lambda: tessavo.get_factor(ids, "pe_ratio", "2011-01-04", "2011-02-28",
                                   universe=IDX, expect_df=True),
        lambda: tessavo.get_style_factor_exposure(ids, "2011-01-04", "2011-05-31"),
        lambda: tessavo.all_instruments("CS"),
        lambda: tessavo.all_instruments("CS", date="2010-12-31"),
        lambda: tessavo.instruments([A, IDX, "nope"]),
        lambda: tessavo.index_components(IDX, start_date="2010-12-01", end_date="2011-01-10"),
        lambda: tessavo.index_components(IDX, "2011-01-04"),
        lambda: [tessavo.get_instrument_industry(ids, source=s, date="2011-01-04")
                 for s in ["sws", "citics", "citics_2019", "jy"]],
        lambda: client.execute("get_st_days", ids, 20100104, 20110531),
        lambda: client.execute("get_suspended_days", ids, 20100104, 20110531),
        lambda: client.execute("__internal__index_components", index_name=IDX,
                               start_date=20100101, end_date=20110531),
        lambda: pd.DataFrame(client.execute("__internal__zx2019_industry")),
        lambda: pd.DataFrame(client.execute("__internal__shenwan_industry")),
        # defaults, single codes and the other adjustments
        lambda: tessavo.index_components(IDX),
        lambda: tessavo.get_instrument_industry(ids, source="sws"),
        lambda: tessavo.instruments(IDX),
        lambda: tessavo.get_price(A, "2011-05-31", "2011-05-31", fields="volume"),
        lambda: tessavo.get_price(ids[:3], "2011-01-04", "2011-02-04"),
        lambda: tessavo.get_price(ids, "2011-01-04", "2011-02-04", fields=["close", "volume"],
                                  adjust_type="pre_volume", expect_df=True),
        lambda: tessavo.get_style_factor_exposure(ids, "2011-01-04", "2011-01-10",
                                                  ["size", "beta"]),
        lambda: tessavo.get_latest_trading_date(),
        lambda: tessavo.get_next_trading_date("2011-05-31", 5),
    ]


def _same(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            _same(a[k], b[k])
    elif isinstance(a, list) and a and isinstance(a[0], (pd.DataFrame, dict)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            _same(x, y)
    else:
        assert a == b


def test_round_trip_gives_equal_answers(stores, restore):
    demo, path = stores
    ids = list(demo.ids)
    _store.use(lambda: demo)
    expected = [call() for call in _calls(ids)]
    tessavo.init(path)
    assert isinstance(_store.current(), ParquetStore)
    got = [call() for call in _calls(ids)]
    for k, (a, b) in enumerate(zip(expected, got)):
        assert (a is None) == (b is None), k
        if a is not None:
            _same(a, b)
    assert set(tessavo.get_all_factor_names()) >= set(FIELDS)
    with pytest.raises(ValueError, match="unknown factor"):
        tessavo.get_factor(ids, "ebit", "2011-01-04", "2011-01-05")
    tessavo.init()
    assert isinstance(_store.current(), DemoStore)


def _copy(src, dst, drop_table=None, drop_column=None):
    os.makedirs(dst)
    for name in os.listdir(src):
        table = name[:-len(".parquet")]
        if table == drop_table and drop_column is None:
            continue
        data = pq.read_table(os.path.join(src, name))
        if table == drop_table:
            data = data.drop_columns([drop_column])
        pq.write_table(data, os.path.join(dst, name))


@pytest.mark.parametrize("table, column, call, message", [
    ("daily_bars", None, None, "daily_bars.parquet does not exist"),
    ("instruments", "symbol", None, "instruments.parquet: missing column 'symbol'"),
    ("daily_bars", "adj_factor", None, "daily_bars.parquet: missing column 'adj_factor'"),
    ("styles", None, lambda: tessavo.get_style_factor_exposure([A], "2011-01-04", "2011-01-04"),
     "styles.parquet does not exist"),
    ("industries", "version", lambda: tessavo.get_instrument_industry([A], source="sws",
                                                                       date="2011-01-04"),
     "industries.parquet: missing column 'version'"),
    ("st_days", None, lambda: tessavo.client.get_client().execute(
        "get_st_days", [A], 20110104, 20110104), "st_days.parquet does not exist"),
    ("factors", None, lambda: tessavo.get_factor([A], "pe_ratio", "2011-01-04", "2011-01-04"),
     "factors.parquet does not exist"),
    ("minute_bars", None, lambda: tessavo.get_price(IDX, "2011-05-30", "2011-05-30",
                                                    frequency="1m", fields="close"),
     "minute_bars.parquet does not exist"),
])
def test_missing_tables_and_columns_are_named(stores, restore, tmp_path, table, column, call,
                                              message):
    _, path = stores
    broken = tmp_path / "broken"
    _copy(path, broken, table, column)
    with pytest.raises((FileNotFoundError, ValueError), match=message.replace(".", r"\.")):
        tessavo.init(broken)
        call()


def test_init_refuses_a_missing_directory(restore, tmp_path):
    with pytest.raises(FileNotFoundError):
        tessavo.init(tmp_path / "nowhere")


def test_instrument_dates_may_be_dates_or_null(stores, restore, tmp_path):
    _, path = stores
    typed = tmp_path / "typed"
    _copy(path, typed)
    table = pd.read_parquet(typed / "instruments.parquet")
    listed = pd.to_datetime(table.listed_date.where(table.listed_date != "2999-12-31"))
    gone = pd.to_datetime(table.de_listed_date.where(table.de_listed_date != "0000-00-00"))
    table = table.assign(listed_date=listed.dt.date, de_listed_date=gone.dt.date)
    table.to_parquet(typed / "instruments.parquet", index=False)
    tessavo.init(path)
    expected = tessavo.all_instruments("CS", date="2011-01-04")
    tessavo.init(typed)
    got = tessavo.all_instruments("CS", date="2011-01-04")
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)
    assert (tessavo.all_instruments("CS").listed_date == "2999-12-31").any()


def _listing_dates_in(form):
    """Listing and de-listing dates written in ``form``, but "2999-12-31" and "0000-00-00"."""
    def change(frame):
        for col in ("listed_date", "de_listed_date"):
            kept = frame[col].isin(["2999-12-31", "0000-00-00"])
            days = pd.to_datetime(frame[col].where(~kept))
            frame[col] = frame[col].where(kept, days.dt.strftime(form))
        return frame
    return change


@pytest.mark.parametrize("form", ["%Y%m%d", "%Y/%m/%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d 09:30:00"])
def test_listing_dates_that_name_one_day_are_read_as_that_day(stores, restore, tmp_path, form):
    # (a time of day is dropped, as from a timestamp)
    _, path = stores
    gone = tmp_path / "gone"
    _copy(path, gone)
    _rewrite(gone, "instruments", _instrument("de_listed_date", "2011-03-01"))

    def ask():
        return [tessavo.all_instruments(), tessavo.all_instruments("CS", date="2011-02-28"),
                tessavo.all_instruments("CS", date="2011-03-01")]

    tessavo.init(gone)
    expected = ask()
    other = tmp_path / "other"
    _copy(gone, other)
    _rewrite(other, "instruments", _listing_dates_in(form))
    assert pd.read_parquet(other / "instruments.parquet").de_listed_date.iloc[0] != "2011-03-01"
    tessavo.init(other)
    for a, b in zip(expected, ask()):
        _same(a, b)
    assert (tessavo.instruments(A).listed_date, tessavo.instruments(A).de_listed_date) == (
        "2008-08-28", "2011-03-01")


@pytest.mark.parametrize("text, day", [
    ("2008.8.28", "2008-08-28"),
    # a zoned text is read on the exchange's clock
    ("2008-08-27T20:00:00-05:00", "2008-08-28"),
    ("2008-08-28T07:00:00+08:00", "2008-08-28"),
    ("2008-08-28T23:30:00Z", "2008-08-29"),
    ("2008-02-30", None), ("28/08/2008", None), ("2008-08-28 soon", None),
])
def test_a_listing_text_names_its_day_year_first(text, day):
    from tessavo._dates import text_day
    assert text_day(text) == (None if day is None else np.datetime64(day, "D"))


def test_sws_versions_written_as_whole_numbers_are_read(stores, restore, tmp_path):
    _, path = stores

    def ask():
        return pd.DataFrame(tessavo.client.get_client().execute("__internal__shenwan_industry"))

    tessavo.init(path)
    expected = ask()
    for k, as_text in enumerate((False, True)):
        other = tmp_path / f"other{k}"
        _copy(path, other)
        # floats (2.0), or text ("1", and "2.0" on the row changed)
        _rewrite(other, "industries", _sws_version("2.0" if as_text else 2.0, as_text))
        tessavo.init(other)
        _same(ask(), expected)


@pytest.mark.parametrize("source, call", [
    ("jy", lambda: tessavo.get_instrument_industry([A, B], source="jy", date="2011-01-04")),
    ("sws", lambda: tessavo.client.get_client().execute("__internal__shenwan_industry")),
])
def test_an_industry_source_without_records_is_named(stores, restore, tmp_path, source, call):
    _, path = stores
    partial = tmp_path / "partial"
    _copy(path, partial)
    table = pd.read_parquet(partial / "industries.parquet")
    table[table.source != source].to_parquet(partial / "industries.parquet", index=False)
    tessavo.init(partial)
    assert len(tessavo.get_instrument_industry([A, B], source="citics_2019", date="2011-01-04")) == 2
    with pytest.raises(ValueError, match=f"industries.parquet: no records of source '{source}'"):
        call()


# ---------------------------------------------------------------- own exports


def _rewrite(path, table, change):
    """Pass one table of the store at ``path`` through ``change`` (a frame in, a frame out),
    written as ``to_parquet`` writes it: an index other than 0, 1, ... goes into the file."""
    frame = change(pd.read_parquet(path / f"{table}.parquet"))
    frame.to_parquet(path / f"{table}.parquet")


def _answers():
    ids = [A, B]
    client = tessavo.client.get_client()
    return [
        tessavo.get_trading_dates("2011-01-01", "2011-02-01"),
        tessavo.get_price(ids, "2011-01-04", "2011-02-28", fields=["close", "volume"],
                          adjust_type="post_volume", expect_df=True),
        tessavo.get_factor(ids, FIELDS, "2011-01-04", "2011-02-28", expect_df=True),
        tessavo.all_instruments("CS", date="2011-01-04"),
        tessavo.index_components(IDX, "2011-01-04"),
        client.execute("get_st_days", ids, 20100104, 20110531),
        client.execute("get_suspended_days", ids, 20100104, 20110531),
        tessavo.get_instrument_industry(ids, source="citics_2019", date="2011-01-04"),
        tessavo.get_latest_trading_date(),
    ]


def _assert_same_answers(path, tmp_path, changes):
    """A copy of the store at ``path`` whose tables went through ``changes``
    ({table: change}) answers as the store does."""
    tessavo.init(path)
    expected = _answers()
    other = tmp_path / "other"
    _copy(path, other)
    for table, change in changes.items():
        _rewrite(other, table, change)
    tessavo.init(other)
    for a, b in zip(expected, _answers()):
        _same(a, b)


def _to_zone(zone):
    def change(frame):
        for col in ("date", "start_date"):
            if col in frame:
                frame[col] = pd.to_datetime(frame[col]).dt.tz_localize(zone).dt.tz_convert("UTC")
        return frame
    return change


def _to_int(frame):
    for col in ("date", "start_date", "listed_date", "de_listed_date"):
        if col not in frame:
            continue
        days = pd.to_datetime(frame[col].where(~frame[col].isin(["2999-12-31", "0000-00-00"])))
        frame[col] = days.dt.strftime("%Y%m%d").astype(float).astype("Int64")
    return frame


@pytest.mark.parametrize("change", [_to_zone("Asia/Shanghai"), _to_zone("UTC"), _to_int],
                         ids=["shanghai midnight", "utc midnight", "YYYYMMDD integers"])
def test_zoned_and_integer_dates_read_as_calendar_days(stores, restore, tmp_path, change):
    _, path = stores
    tables = [n[:-len(".parquet")] for n in os.listdir(path)]
    _assert_same_answers(path, tmp_path, {t: change for t in tables if t not in ("minute_bars", "ticks")})


def _keys_as_index(frame):
    return frame.set_index(["order_book_id", "date"])


def _conflict(frame):
    row = frame.iloc[[5]].copy()
    row.iloc[0, 2] = 12345.0
    return pd.concat([frame, row], ignore_index=True)


def _conflict_keeping_labels(frame):
    # pd.concat without ignore_index: row label 5 repeats, and to_parquet stores the
    # labels as a column of their own
    return _conflict(frame).set_axis([*range(len(frame)), 5])


def _first_date_null(frame):
    frame["date"] = frame["date"].astype(object)
    frame.loc[3, "date"] = None
    return frame


def _unknown_member(frame):
    frame.loc[2, "order_book_id"] = "999999.XSHE"
    return frame


def _null_member(frame):
    frame["order_book_id"] = frame["order_book_id"].astype(object)
    frame.loc[2, "order_book_id"] = None
    return frame


def _extra_bar_day(frame):
    row = frame.iloc[[0]].copy()
    row["date"] = pd.Timestamp("2010-01-09")  # a Saturday
    return pd.concat([frame, row], ignore_index=True)


def _renamed(frame):
    return frame.rename(columns={"date": "day"})


def _index_components_call():
    return tessavo.index_components(IDX, "2011-01-04")


def _st_call():
    return tessavo.client.get_client().execute("get_st_days", [A], 20110104, 20110131)


def _suspended_call():
    return tessavo.client.get_client().execute("get_suspended_days", [A], 20110104, 20110131)


def _factor_call():
    return tessavo.get_factor([A], "pe_ratio", "2011-01-04", "2011-01-10")


def _broken(stores, tmp_path, table, change):
    """A copy of the demo store with ``table`` rewritten by ``change``."""
    _, path = stores
    broken = tmp_path / "broken"
    _copy(path, broken)
    _rewrite(broken, table, change)
    return broken


@pytest.mark.parametrize("table, change, call, message", [
    ("daily_bars", lambda f: f.iloc[:0], None, "daily_bars.parquet: no rows"),
    ("daily_bars", _conflict, None, "daily_bars.parquet: conflicting rows for order_book_id"),
    ("factors", _conflict, _factor_call, "factors.parquet: conflicting rows for"),
    ("daily_bars", _conflict_keeping_labels, None,
     "daily_bars.parquet: conflicting rows for order_book_id"),
    ("factors", _conflict_keeping_labels, _factor_call, "factors.parquet: conflicting rows for"),
    ("daily_bars", _first_date_null, None, "daily_bars.parquet: column 'date' has 1 row without a date"),
    ("calendar", _first_date_null, None, "calendar.parquet: column 'date' has 1 row without a date"),
    ("daily_bars", _extra_bar_day, None, "daily_bars.parquet: 1 bar day is not a calendar day: 2010-01-09"),
    ("index_components", _unknown_member, _index_components_call,
     "index_components.parquet: order_book_id '999999.XSHE' is not in instruments"),
    ("index_components", _null_member, _index_components_call,
     "index_components.parquet: 1 row without an order_book_id"),
    ("st_days", _renamed, _st_call, "st_days.parquet: missing column 'date'"),
    ("suspended_days", _renamed, _suspended_call, "suspended_days.parquet: missing column 'date'"),
])
def test_malformed_tables_are_named(stores, restore, tmp_path, table, change, call, message):
    broken = _broken(stores, tmp_path, table, change)
    with pytest.raises(ValueError, match=re.escape(message)):
        tessavo.init(broken)
        call()


def test_identical_duplicate_rows_are_dropped(stores, restore, tmp_path):
    doubled = lambda f: pd.concat([f, f.iloc[::7]], ignore_index=True)  # noqa: E731
    _assert_same_answers(stores[1], tmp_path, {"daily_bars": doubled, "factors": doubled})


@pytest.mark.parametrize("change", [
    lambda f: pd.concat([f, f.iloc[::7]]),
    lambda f: f.set_axis(pd.Index(np.arange(len(f))[::-1], name="row")),
], ids=["repeated labels", "named labels"])
def test_a_written_index_that_is_no_key_is_ignored(stores, restore, tmp_path, change):
    tessavo.init(stores[1])
    names = tessavo.get_all_factor_names()
    styles = tessavo.get_style_factor_exposure([A, B], "2011-01-04", "2011-02-28")
    _assert_same_answers(stores[1], tmp_path,
                         dict.fromkeys(["daily_bars", "factors", "styles"], change))
    assert tessavo.get_all_factor_names() == names
    _same(tessavo.get_style_factor_exposure([A, B], "2011-01-04", "2011-02-28"), styles)


@pytest.mark.parametrize("table", ["daily_bars", "factors"])
def test_keys_written_as_an_index_are_read_as_columns(stores, restore, tmp_path, table):
    _assert_same_answers(stores[1], tmp_path, {table: _keys_as_index})


@pytest.mark.parametrize("table, call", [
    ("calendar", None), ("daily_bars", None), ("index_components", _index_components_call),
    ("factors", _factor_call),
])
def test_a_damaged_file_is_named(stores, restore, tmp_path, table, call):
    _, path = stores
    broken = tmp_path / "broken"
    _copy(path, broken)
    data = (broken / f"{table}.parquet").read_bytes()
    (broken / f"{table}.parquet").write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError, match=re.escape(f"{table}.parquet: not a readable Parquet file")):
        tessavo.init(broken)
        call()


def test_a_calendar_too_short_for_the_look_back_is_named(stores, restore, tmp_path):
    from velmora.engine_v2 import execute_factor
    from velmora.leaf import Factor
    from velmora.rolling import MA

    _, path = stores
    short = tmp_path / "short"
    _copy(path, short)
    _rewrite(short, "calendar", lambda f: f[(f.date >= "2010-01-04") & (f.date <= "2011-12-30")])
    tessavo.init(short)
    close = Factor("close")
    with pytest.raises(ValueError, match=re.escape(
            "needs 130 trading days before 2010-03-01 for the look-back; "
            "the calendar starts at 2010-01-04")):
        execute_factor(MA(close, 5), [A, B], "2010-03-01", "2010-03-31")
    # a factor without look-back reads from the calendar's first day
    assert len(execute_factor(close * 1, [A, B], "2010-01-04", "2010-01-29")) == 20


def test_a_store_read_again_answers_from_its_rewritten_tables(stores, restore, tmp_path):
    _, path = stores
    store = tmp_path / "store"
    _copy(path, store)

    def ask():
        return (tessavo.get_trading_dates("2011-01-01", "2011-01-31"),
                tessavo.index_components(IDX, start_date="2011-01-04", end_date="2011-01-31"))

    def ask_small():
        return (tessavo.all_instruments("CS", date="2011-01-04"),
                tessavo.get_price(A, "2011-01-04", "2011-01-04", fields="volume"))

    tessavo.init()
    demo_dates = tessavo.get_trading_dates("2011-01-01", "2011-01-31")
    tessavo.init(store)
    dates, span = ask()
    assert ask() == (dates, span)
    instruments, volume = ask_small()
    member = span[dates[-1]][0]
    saturday = pd.Timestamp("2011-01-08")
    _rewrite(store, "calendar", lambda f: pd.concat(
        [f, f.iloc[[0]].assign(date=saturday)], ignore_index=True))
    _rewrite(store, "index_components", lambda f: f[f.order_book_id != member])
    _rewrite(store, "instruments", lambda f: f.assign(symbol=f.symbol + "X"))
    _rewrite(store, "daily_bars", lambda f: f.assign(volume=f.volume * 2))
    tessavo.init(store)
    new_dates, new_span = ask()
    assert new_dates == sorted(dates + [saturday])
    assert list(new_span) == new_dates[1:]
    assert new_span[saturday] == [c for c in span[dates[3]] if c != member]
    assert all(member not in v for v in new_span.values())
    new_instruments, new_volume = ask_small()
    assert (new_instruments.symbol == instruments.symbol + "X").all()
    pd.testing.assert_series_equal(new_volume, volume * 2)
    # another store: its own answers again
    tessavo.init()
    assert tessavo.get_trading_dates("2011-01-01", "2011-01-31") == demo_dates == dates


def _bars_by_instrument(store, ids, start, end, fields, adjust_type, skip_suspended):
    """get_price(..., expect_df=True) instrument by instrument from the store's tables."""
    days = store.days
    lo, hi = np.searchsorted(days, np.datetime64(start), "left"), np.searchsorted(days, np.datetime64(end), "right")
    adj = store.adj_factor()
    parts = []
    for code in dict.fromkeys(ids):
        if code not in store.pos:
            continue
        k = store.pos[code]
        keep = store.listed()[lo:hi, k].copy()
        if skip_suspended:
            keep &= ~store.suspended()[lo:hi, k]
        t = np.arange(lo, hi)[keep]
        factor = adj[t, k] / adj[-1, k] if adjust_type.startswith("pre") else adj[t, k]
        columns = {}
        for field in fields:
            values = store.bar(field)[t, k]
            if adjust_type == "none" or field in ("total_turnover", "num_trades"):
                columns[field] = values
            elif field == "volume":
                columns[field] = values / factor if adjust_type.endswith("_volume") else values
            else:
                columns[field] = values * factor
        index = pd.MultiIndex.from_arrays([[code] * len(t), store.day_index[t]], names=["order_book_id", "date"])
        parts.append(pd.DataFrame(columns, index=index))
    return pd.concat(parts)


@pytest.mark.parametrize("source", ["demo", "parquet"])
@pytest.mark.parametrize("fields, adjust_type, skip_suspended", [
    (["open", "close", "high", "low", "volume", "total_turnover", "num_trades"], "post_volume", False),
    (["close", "volume"], "pre_volume", True),
    (["volume", "open"], "pre", False),
    (["close", "num_trades"], "post", True),
    (["open", "volume"], "none", False),
    (["high"], "post", False),
])
def test_get_price_reads_each_cell_as_the_tables_hold_it(stores, restore, source, fields, adjust_type,
                                                          skip_suspended):
    demo, path = stores
    if source == "demo":
        _store.use(lambda: demo)
    else:
        tessavo.init(path)
    store = _store.current()
    ids = [B, A, "000002.XSHE", IDX, "nope", A] + list(store.ids[40:60])
    got = tessavo.get_price(ids, "2010-03-01", "2011-05-31", fields=fields, adjust_type=adjust_type,
                            skip_suspended=skip_suspended, expect_df=True)
    expected = _bars_by_instrument(store, ids, "2010-03-01", "2011-05-31", fields, adjust_type, skip_suspended)
    pd.testing.assert_frame_equal(got, expected, check_exact=True, check_index_type=False)


# ---------------------------------------------------------------- values that cannot be right


def _cells(column, value, at=((A, "2011-01-05"), (B, "2011-01-04"))):
    """Set ``column`` to ``value`` on the rows keyed ``at`` and reverse the file, so the
    row named first (the earliest day) is not the file's first."""
    def change(frame):
        if isinstance(value, str):
            # numbers as text, which read as numbers, but for the rows changed
            frame[column] = frame[column].astype(str)
        day = pd.to_datetime(frame["date"])
        for code, d in at:
            rows = (frame["order_book_id"] == code) & (day == d)
            assert rows.sum() == 1
            frame.loc[rows, column] = value
        return frame.iloc[::-1]
    return change


def _instrument(column, value, code=A):
    def change(frame):
        frame.loc[frame["order_book_id"] == code, column] = value
        return frame
    return change


def _post_close():
    return tessavo.get_price([A, B], "2011-01-04", "2011-01-10", fields="close",
                             adjust_type="post")


def _bar_call(field):
    return lambda: tessavo.get_price([A, B], "2011-01-04", "2011-01-10", fields=field,
                                     adjust_type="none")


def _industry_call():
    return tessavo.get_instrument_industry([A], source="citics_2019", date="2011-01-04")


def _style_call():
    return tessavo.get_style_factor_exposure([A, B], "2011-01-04", "2011-01-10")


def _market_cap_call():
    return tessavo.get_factor([A, B], "market_cap", "2011-01-04", "2011-01-10")


def _missing_texts_beside(column, value):
    """``column`` as text with two missing values written "nan" and "" before the
    row holding ``value``."""
    missing = (_cells(column, "nan", at=((A, "2011-01-04"),)),
               _cells(column, "", at=((B, "2011-01-04"),)),
               _cells(column, value, at=((A, "2011-01-06"),)))

    def change(frame):
        for step in missing:
            frame = step(frame)
        return frame
    return change


def _sws_version(value, as_text=True):
    def change(frame):
        # versions written as text (or as floats), which read as numbers, but for
        # the row changed
        frame["version"] = [None if pd.isna(v) else str(v) if as_text else float(v)
                            for v in frame["version"]]
        rows = (frame["source"] == "sws") & (frame["order_book_id"] == A)
        frame.loc[rows[rows].index[1], "version"] = value
        return frame
    return change


_FIRST = "2 rows, the first for order_book_id '600000.XSHG' on 2011-01-04"


@pytest.mark.parametrize("table, change, call, message", [
    # an adjustment missing from its ex-date on, 0, or below 0
    ("daily_bars", _cells("adj_factor", np.nan), _post_close,
     f"daily_bars.parquet: column 'adj_factor' is missing on {_FIRST}"),
    ("daily_bars", _cells("adj_factor", 0.0), _post_close,
     f"daily_bars.parquet: column 'adj_factor' is 0 or below on {_FIRST} (0.0)"),
    ("daily_bars", _cells("adj_factor", -2.0), _post_close,
     f"daily_bars.parquet: column 'adj_factor' is 0 or below on {_FIRST} (-2.0)"),
    ("daily_bars", _cells("close", 0.0), _bar_call("close"),
     f"daily_bars.parquet: column 'close' is 0 or below on {_FIRST} (0.0)"),
    ("daily_bars", _cells("low", -1.5), _bar_call("low"),
     f"daily_bars.parquet: column 'low' is 0 or below on {_FIRST} (-1.5)"),
    ("daily_bars", _cells("open", 0.0), _bar_call("open"),
     "daily_bars.parquet: column 'open' is 0 or below"),
    ("daily_bars", _cells("high", -3.0), _bar_call("high"),
     "daily_bars.parquet: column 'high' is 0 or below"),
    ("daily_bars", _cells("volume", -100.0), _bar_call("volume"),
     f"daily_bars.parquet: column 'volume' is below 0 on {_FIRST} (-100.0)"),
    # the same error as the other keyed tables
    ("industries", _instrument("order_book_id", "000001.SZ"), _industry_call,
     "industries.parquet: order_book_id '000001.SZ' is not in instruments"),
    # one text in a numeric column: the table, the column, the value and its row
    ("daily_bars", _cells("close", "n/a"), _bar_call("close"),
     f"daily_bars.parquet: column 'close' holds 'n/a', not a number ({_FIRST})"),
    ("factors", _cells("pe_ratio", "n/a"), _factor_call,
     f"factors.parquet: column 'pe_ratio' holds 'n/a', not a number ({_FIRST})"),
    ("styles", _cells("beta", "-"), lambda: tessavo.get_style_factor_exposure(
        [A], "2011-01-04", "2011-01-04"), "styles.parquet: column 'beta' holds '-'"),
    # texts that read as missing are missing: the error names the one value that is no number
    ("daily_bars", _missing_texts_beside("close", "n/a"), _bar_call("close"),
     "daily_bars.parquet: column 'close' holds 'n/a', not a number (1 row, the first for "
     "order_book_id '000001.XSHE' on 2011-01-06)"),
    ("factors", _missing_texts_beside("pe_ratio", "n/a"), _factor_call,
     "factors.parquet: column 'pe_ratio' holds 'n/a', not a number (1 row, the first for "
     "order_book_id '000001.XSHE' on 2011-01-06)"),
    # infinite values, in every valued table
    ("daily_bars", _cells("adj_factor", np.inf), _post_close,
     f"daily_bars.parquet: column 'adj_factor' is infinite on {_FIRST} (inf)"),
    ("daily_bars", _cells("close", np.inf), _bar_call("close"),
     f"daily_bars.parquet: column 'close' is infinite on {_FIRST} (inf)"),
    ("daily_bars", _cells("low", -np.inf), _bar_call("low"),
     f"daily_bars.parquet: column 'low' is infinite on {_FIRST} (-inf)"),
    ("daily_bars", _cells("volume", np.inf), _bar_call("volume"),
     f"daily_bars.parquet: column 'volume' is infinite on {_FIRST} (inf)"),
    ("daily_bars", _cells("total_turnover", -np.inf), _bar_call("total_turnover"),
     f"daily_bars.parquet: column 'total_turnover' is infinite on {_FIRST} (-inf)"),
    ("daily_bars", _cells("close", "inf"), _bar_call("close"),
     f"daily_bars.parquet: column 'close' is infinite on {_FIRST} (inf)"),
    ("factors", _cells("market_cap", np.inf), _market_cap_call,
     f"factors.parquet: column 'market_cap' is infinite on {_FIRST} (inf)"),
    ("styles", _cells("beta", -np.inf), _style_call,
     f"styles.parquet: column 'beta' is infinite on {_FIRST} (-inf)"),
    # dates and versions that cannot be read: the file, the column, the value, the code
    ("instruments", _instrument("listed_date", "2015/13/45"), None,
     "instruments.parquet: column 'listed_date' holds '2015/13/45', not a date, for "
     "order_book_id '000001.XSHE' (1 row)"),
    ("instruments", _instrument("de_listed_date", "soon"), None,
     "instruments.parquet: column 'de_listed_date' holds 'soon', not a date, for "
     "order_book_id '000001.XSHE' (1 row)"),
    ("industries", _sws_version("v2"), lambda: tessavo.get_instrument_industry(
        [A], source="sws", date="2015-01-05"),
     "industries.parquet: column 'version' holds 'v2', not a version number, for "
     "order_book_id '000001.XSHE' from "),
    ("industries", _sws_version(1.5, as_text=False), lambda: tessavo.get_instrument_industry(
        [A], source="sws", date="2015-01-05"),
     "industries.parquet: column 'version' holds 1.5, not a version number, for "
     "order_book_id '000001.XSHE' from 2014-01-02 (1 row of source 'sws')"),
    ("industries", _sws_version("2.5"), lambda: tessavo.get_instrument_industry(
        [A], source="sws", date="2015-01-05"),
     "industries.parquet: column 'version' holds '2.5', not a version number"),
    # a listing date that names no one day
    ("instruments", _instrument("listed_date", "2008"), None,
     "instruments.parquet: column 'listed_date' holds '2008', not a date, for "
     "order_book_id '000001.XSHE' (1 row)"),
    # day first or month first: it reads as two days
    ("instruments", _instrument("listed_date", "05/08/2008"), None,
     "instruments.parquet: column 'listed_date' holds '05/08/2008', not a date, for "
     "order_book_id '000001.XSHE' (1 row)"),
    ("instruments", _instrument("de_listed_date", "today"), None,
     "instruments.parquet: column 'de_listed_date' holds 'today', not a date, for "
     "order_book_id '000001.XSHE' (1 row)"),
    # a stock with bars needs its listing date; only an index may leave it out
    *[("instruments", _instrument("listed_date", missing), None,
       "instruments.parquet: column 'listed_date' is missing for 1 stock with bars in "
       "daily_bars, the first order_book_id '000001.XSHE' (first bar on 2010-01-04): only an "
       "index may leave its listing date out") for missing in (None, "")],
    # a key date written as text that reads as no date
    ("daily_bars", _cells("date", "soon", at=((A, "2011-01-05"),)), None,
     "daily_bars.parquet: column 'date' holds 'soon', not a date, for order_book_id '000001.XSHE' "
     "(1 row)"),
    ("factors", _cells("date", "2011-13-45", at=((B, "2011-01-04"),)), _factor_call,
     "factors.parquet: column 'date' holds '2011-13-45', not a date, for order_book_id '600000.XSHG' "
     "(1 row)"),
    # instruments that contradict themselves or the bars, refused by init
    ("instruments", _instrument("de_listed_date", "2008-08-27"), None,
     "instruments.parquet: column 'de_listed_date' is before 'listed_date' for 1 instrument, "
     "the first order_book_id '000001.XSHE': listed 2008-08-28, de-listed 2008-08-27"),
    ("instruments", _instrument("listed_date", "2999-12-31"), None,
     "instruments.parquet: column 'listed_date' is after the first bar in daily_bars for "
     "1 instrument, the first order_book_id '000001.XSHE': listed 2999-12-31, "
     "first bar on 2010-01-04"),
    ("instruments", _instrument("listed_date", "2010-06-01"), None,
     "column 'listed_date' is after the first bar in daily_bars for 1 instrument"),
    ("instruments", _instrument("type", "cs"), None,
     "instruments.parquet: column 'type' is 'cs' for order_book_id '000001.XSHE', "
     "not \"CS\" or \"INDX\" (1 row)"),
    ("instruments", _instrument("type", None), None,
     "column 'type' is missing for order_book_id '000001.XSHE'"),
])
def test_values_that_cannot_be_right_are_named(stores, restore, tmp_path, table, change, call,
                                               message):
    broken = _broken(stores, tmp_path, table, change)
    with pytest.raises(ValueError, match=re.escape(message)):
        tessavo.init(broken)
        call()
    # the first read failed: the next one fails alike, never serving the values
    if call is not None:
        with pytest.raises(ValueError, match=re.escape(message)):
            call()


def _missing_as_text(frame):
    """pe_ratio as text, its missing values written "nan" and "" by turns."""
    texts = np.array([str(v) for v in frame["pe_ratio"]], dtype=object)
    missing = np.flatnonzero(texts == "nan")
    assert len(missing) > 2
    texts[missing[::2]] = ""
    return frame.assign(pe_ratio=texts)


def test_values_the_store_may_hold_are_read_as_before(stores, restore, tmp_path):
    _, path = stores
    tessavo.init(path)
    later = tessavo.get_price([A], "2011-03-01", "2011-05-31", fields="close", adjust_type="post")
    assert len(later) > 0
    # numbers written as text are numbers
    _assert_same_answers(path, tmp_path, {
        "daily_bars": lambda f: f.assign(volume=f["volume"].astype(str),
                                         adj_factor=f["adj_factor"].astype(str)),
        "factors": lambda f: f.assign(pe_ratio=f["pe_ratio"].astype(str)),
    })
    # texts that read as missing are missing, as NaN is
    _assert_same_answers(path, tmp_path / "texts", {"factors": _missing_as_text})
    # bars on and after a de-listing date stay readable
    gone = tmp_path / "gone"
    _copy(path, gone)
    _rewrite(gone, "instruments", _instrument("de_listed_date", "2011-03-01"))
    tessavo.init(gone)
    assert tessavo.instruments(A).de_listed_date == "2011-03-01"
    pd.testing.assert_frame_equal(tessavo.get_price([A], "2011-03-01", "2011-05-31",
                                                    fields="close", adjust_type="post"), later)


def _index_bars():
    return [tessavo.get_price(IDX, "2010-06-01", "2011-05-31", fields=["close", "volume"],
                              adjust_type=adjust, expect_df=True)
            for adjust in ("post", "pre_volume", "none")]


@pytest.mark.parametrize("table, change, listed", [
    ("instruments", _instrument("listed_date", None, code=IDX), "2999-12-31"),
    ("daily_bars", lambda f: f.assign(adj_factor=f["adj_factor"].where(f["order_book_id"] != IDX)),
     "2005-01-04"),
], ids=["no listing date", "no adj_factor"])
def test_an_index_may_leave_out_its_listing_date_and_adjustment(stores, restore, tmp_path, table,
                                                                 change, listed):
    # (a stock's missing adj_factor stays refused: see the table above)
    tessavo.init(stores[1])
    expected = _index_bars()
    tessavo.init(_broken(stores, tmp_path, table, change))
    for a, b in zip(expected, _index_bars()):
        _same(a, b)
    assert tessavo.instruments(IDX).listed_date == listed


# ---------------------------------------------------------------- minute bars and ticks

MINUTE = ["open", "close", "high", "low", "volume", "total_turnover"]
# a stock not yet listed in the demo market: no bars
NOT_LISTED = "301006.XSHE"


def _intraday_answers():
    # one day first, then both: a query reads days checked and days not
    return [tessavo.get_price([A], start_date="2011-05-31", end_date="2011-05-31",
                              frequency="1m", fields=MINUTE, adjust_type="none", expect_df=True)
            ] + [tessavo.get_price([A, IDX], start_date="2011-05-30", end_date="2011-05-31",
                                   frequency="1m", fields=MINUTE, adjust_type=adjust,
                                   expect_df=True)
                 for adjust in ("none", "pre", "post_volume")] + [
        tessavo.get_price([IDX, A], start_date="2011-05-31", end_date="2011-05-31",
                          frequency="tick", fields=["last", "volume"], adjust_type=adjust,
                          expect_df=True)
        for adjust in ("none", "post")]


def _stamps_in(zone):
    def change(frame):
        frame["datetime"] = frame["datetime"].dt.tz_localize("Asia/Shanghai").dt.tz_convert(zone)
        return frame
    return change


def _stamps_as_text(frame):
    frame["datetime"] = frame["datetime"].dt.strftime("%Y-%m-%d %H:%M:%S")
    return frame


def _values_as_text(frame):
    for col in frame.columns[2:]:
        frame[col] = frame[col].astype(str)
    return frame


def _in_groups(path, table, rows, statistics=True):
    """Rewrite a table of the store at ``path`` in row groups of ``rows`` rows."""
    name = path / f"{table}.parquet"
    pq.write_table(pq.read_table(name), name, row_group_size=rows, write_statistics=statistics)


@pytest.mark.parametrize("change", [
    _stamps_in("Asia/Shanghai"), _stamps_in("UTC"), _stamps_as_text, _values_as_text,
    lambda f: pd.concat([f, f.iloc[::5]], ignore_index=True).iloc[::-1],
], ids=["shanghai stamps", "utc stamps", "text stamps", "text values", "identical repeats"])
@pytest.mark.parametrize("group_rows", [None, 150], ids=["one row group", "row groups"])
def test_intraday_tables_read_as_the_daily_bars_are(stores, restore, tmp_path, change,
                                                    group_rows):
    _, path = stores
    tessavo.init(path)
    expected = _intraday_answers()
    other = tmp_path / "other"
    _copy(path, other)
    for table in ("minute_bars", "ticks"):
        _rewrite(other, table, change)
        if group_rows:
            _in_groups(other, table, group_rows)
    tessavo.init(other)
    for a, b in zip(expected, _intraday_answers()):
        _same(a, b)


def test_intraday_rows_on_a_day_with_a_bar_of_volume_0_are_served(stores, restore, tmp_path):
    # a day of suspension written as the README says, with its bar: its minutes are served
    _, path = stores
    tessavo.init(path)
    expected = _intraday_answers()

    def halted(frame):
        frame.loc[(frame["order_book_id"] == A) & (frame["date"] == "2011-05-30"), "volume"] = 0.0
        return frame

    tessavo.init(_broken(stores, tmp_path, "daily_bars", halted))
    assert tessavo.get_price(A, "2011-05-30", "2011-05-30", fields="volume").iloc[0] == 0
    for a, b in zip(expected, _intraday_answers()):
        _same(a, b)


def _at(column, value, stamp="2011-05-30 09:31:00", code=A):
    """Set ``column`` to ``value`` on the row of ``code`` at ``stamp``, and reverse the file."""
    def change(frame):
        if isinstance(value, str):
            frame[column] = frame[column].astype(str)
        if value is None:
            frame[column] = frame[column].astype(object)
        rows = (frame["order_book_id"] == code) & (frame["datetime"] == pd.Timestamp(stamp))
        assert rows.sum() == 1
        frame.loc[rows, column] = value
        return frame.iloc[::-1]
    return change


def _moved_to(day):
    """A copy of the fourth row, at its time of day on ``day``."""
    def change(frame):
        row = frame.iloc[[3]].copy()
        stamp = row["datetime"].iloc[0]
        row["datetime"] = pd.Timestamp(day) + (stamp - stamp.normalize())
        return pd.concat([frame, row], ignore_index=True)
    return change


def _copied_to(code, day):
    """A copy of the rows of 000001.XSHE on ``day``, as rows of ``code``."""
    def change(frame):
        rows = frame[(frame["order_book_id"] == A) & (frame["datetime"].dt.normalize() == day)]
        return pd.concat([frame, rows.assign(order_book_id=code)], ignore_index=True)
    return change


def _without_bar(code, day):
    """daily_bars without the row of ``code`` on ``day``."""
    def change(frame):
        return frame[~((frame["order_book_id"] == code) & (frame["date"] == day))]
    return change


def _repeated_with_another_close(frame):
    row = frame.iloc[[3]].copy()
    row["close"] = row["close"] + 1.0
    return pd.concat([frame, row], ignore_index=True)


def _minute_call(adjust_type="pre", start="2011-05-30", codes=(A, IDX)):
    return lambda: tessavo.get_price(list(codes), start_date=start, end_date="2011-05-31",
                                     frequency="1m", fields=["close", "volume"],
                                     adjust_type=adjust_type, expect_df=True)


def _tick_call(end="2011-05-31"):
    return lambda: tessavo.get_price([A, IDX], start_date="2011-05-30", end_date=end,
                                     frequency="tick", fields=["last"], adjust_type="none",
                                     expect_df=True)


_AT = "1 row, the first for order_book_id '000001.XSHE' on 2011-05-30 09:31:00"
_TICK_AT = "1 row, the first for order_book_id '000001.XSHE' on 2011-05-30 09:30:03"


@pytest.mark.parametrize("table, change, call, message", [
    ("minute_bars", _at("close", -5.0), _minute_call(),
     f"minute_bars.parquet: column 'close' is 0 or below on {_AT} (-5.0)"),
    ("minute_bars", _at("high", np.inf), _minute_call("none"),
     f"minute_bars.parquet: column 'high' is infinite on {_AT} (inf)"),
    ("minute_bars", _at("volume", -100.0), _minute_call("none"),
     f"minute_bars.parquet: column 'volume' is below 0 on {_AT} (-100.0)"),
    ("minute_bars", _at("close", "n/a"), _minute_call("post"),
     f"minute_bars.parquet: column 'close' holds 'n/a', not a number ({_AT})"),
    ("ticks", _at("last", 0.0, "2011-05-30 09:30:03"), _tick_call(),
     f"ticks.parquet: column 'last' is 0 or below on {_TICK_AT} (0.0)"),
    ("ticks", _at("total_turnover", -np.inf, "2011-05-30 09:30:03"), _tick_call(),
     f"ticks.parquet: column 'total_turnover' is infinite on {_TICK_AT} (-inf)"),
    ("minute_bars", _repeated_with_another_close, _minute_call("none"),
     "minute_bars.parquet: conflicting rows for order_book_id '000300.XSHG' at 2011-05-30 09:34:00"),
    ("minute_bars", _moved_to("2011-05-28"), _minute_call("none", start="2011-05-27"),
     "minute_bars.parquet: column 'datetime' is on a day without daily bars on 1 row, the first "
     "for order_book_id '000300.XSHG' on 2011-05-28 09:34:00"),
    ("ticks", _moved_to("2011-06-01"), _tick_call("2011-06-01"),
     "ticks.parquet: column 'datetime' is on a day without daily bars on 1 row, the first "
     "for order_book_id '000300.XSHG' on 2011-06-01 09:30:12"),
    # a day with daily bars, but none of the row's own instrument: before its first bar
    # (a stock not yet listed), or a day it has no bar (a suspension written without one)
    ("minute_bars", _copied_to(NOT_LISTED, "2011-05-30"), _minute_call(codes=[NOT_LISTED]),
     "minute_bars.parquet: column 'datetime' is on a day without a bar of its order_book_id in "
     f"daily_bars on 240 rows, the first for order_book_id {NOT_LISTED!r} on 2011-05-30 09:31:00"),
    ("daily_bars", _without_bar(A, "2011-05-31"), _minute_call("none"),
     "minute_bars.parquet: column 'datetime' is on a day without a bar of its order_book_id in "
     "daily_bars on 240 rows, the first for order_book_id '000001.XSHE' on 2011-05-31 09:31:00"),
    ("ticks", _at("datetime", None, "2011-05-30 09:30:03"), _tick_call(),
     "ticks.parquet: column 'datetime' has 1 row without a stamp"),
    ("minute_bars", _at("order_book_id", None), _minute_call("none"),
     "minute_bars.parquet: 1 row without an order_book_id"),
    ("minute_bars", _at("order_book_id", "000001.SZ"), _minute_call("none"),
     "minute_bars.parquet: order_book_id '000001.SZ' is not in instruments"),
])
def test_intraday_values_that_cannot_be_right_are_named(stores, restore, tmp_path, table, change,
                                                        call, message):
    tessavo.init(_broken(stores, tmp_path, table, change))
    for _ in range(2):
        with pytest.raises(ValueError, match=re.escape(message)):
            call()


def _as_bool_with_nulls(values):
    flags = (values > 0).astype(object).mask(values.isna(), None)
    flags.iloc[0] = None
    return flags


# stored types that pandas reads as numbers, though they hold none
_NOT_NUMBERS = {
    "bool": lambda v: v.notna(),
    "bool with nulls": _as_bool_with_nulls,
    "timestamp[ns]": lambda v: (pd.Timestamp("2011-01-04")
                                + pd.to_timedelta(v % 1e5, unit="s")).dt.as_unit("ns"),
    "duration[ns]": lambda v: pd.to_timedelta(v % 1e5, unit="s").dt.as_unit("ns"),
}


def _stored_as(column, kind):
    def change(frame):
        frame[column] = _NOT_NUMBERS[kind](frame[column].astype(float))
        return frame
    return change


@pytest.mark.parametrize("kind", list(_NOT_NUMBERS))
@pytest.mark.parametrize("table, column, call", [
    *[("daily_bars", f, _bar_call(f)) for f in ("open", "close", "high", "low", "volume",
                                                "total_turnover", "num_trades")],
    ("daily_bars", "adj_factor", _post_close),
    ("factors", "pe_ratio", _factor_call),
    ("factors", "market_cap", _market_cap_call),
    ("styles", "beta", _style_call),
    ("minute_bars", "close", _minute_call("none")),
    ("minute_bars", "volume", _minute_call("none")),
    ("ticks", "last", _tick_call()),
    ("ticks", "total_turnover", _tick_call()),
    ("industries", "version", lambda: tessavo.get_instrument_industry(
        [A], source="sws", date="2015-01-05")),
])
def test_a_column_of_numbers_stored_as_another_type_is_named(stores, restore, tmp_path, table,
                                                             column, call, kind):
    tessavo.init(_broken(stores, tmp_path, table, _stored_as(column, kind)))
    stored = "bool" if kind == "bool with nulls" else kind
    message = f"{table}.parquet: column {column!r} is not numeric ({stored})"
    for _ in range(2):
        with pytest.raises(ValueError, match=re.escape(message)):
            call()


def test_intraday_queries_read_only_their_rows(stores, restore, monkeypatch):
    _, path = stores
    tessavo.init(path)
    read = []

    def table_spy(read_rows):
        def call(source, *args, **kwargs):
            data = read_rows(source, *args, **kwargs)
            # the file itself, or an open one (only intraday tables are opened so)
            if not isinstance(source, (str, os.PathLike)) or "minute_bars" in str(source):
                read.extend(data.column("order_book_id").to_pylist()
                            if "order_book_id" in data.column_names else ["?"] * data.num_rows)
            return data
        return call

    def batch_spy(read_batches):
        def call(*args, **kwargs):
            for batch in read_batches(*args, **kwargs):
                read.extend(batch.column("order_book_id").to_pylist()
                            if "order_book_id" in batch.schema.names else ["?"] * batch.num_rows)
                yield batch
        return call

    monkeypatch.setattr(pq, "read_table", table_spy(pq.read_table))
    for name in ("read", "read_row_group", "read_row_groups"):
        monkeypatch.setattr(pq.ParquetFile, name, table_spy(getattr(pq.ParquetFile, name)))
    monkeypatch.setattr(pq.ParquetFile, "iter_batches", batch_spy(pq.ParquetFile.iter_batches))
    for day in ("2011-05-30", "2011-05-31"):
        read.clear()
        data = tessavo.get_price(IDX, start_date=day, end_date=day, frequency="1m",
                                 fields=["close"], expect_df=True)
        assert len(data) == 240
        # the first query of a day checks the rows it reads, and reads no others
        assert read == [IDX] * 240


def _each(*changes):
    def change(frame):
        for one in changes:
            frame = one(frame)
        return frame
    return change


def _stamps_as_text_from(row, form):
    """Stamps as text, written in ``form`` from row ``row`` of the file on."""
    def change(frame):
        texts = frame["datetime"].dt.strftime("%Y-%m-%d %H:%M:%S")
        texts.iloc[row:] = frame["datetime"].iloc[row:].dt.strftime(form)
        frame["datetime"] = texts
        return frame
    return change


def _minutes(codes, start, end):
    return tessavo.get_price(codes, start_date=start, end_date=end, frequency="1m",
                             fields=["close", "volume"], adjust_type="none", expect_df=True)


@pytest.mark.parametrize("change, faulty, message, clean", [
    # file order: 000001.XSHE on 05-31, then on 05-30, then 000300.XSHG
    (_each(_at("close", -5.0, "2011-05-31 14:00:00"), _at("close", -1.0, "2011-05-31 09:31:00",
                                                          IDX), _at("close", -5.0)),
     ([A, IDX], "2011-05-30", "2011-05-31"),
     f"column 'close' is 0 or below on 3 rows, the first for order_book_id {A!r} on "
     "2011-05-30 09:31:00 (-5.0)", ([IDX], "2011-05-30", "2011-05-30")),
    # the count and the first row are those of the rows read
    (_each(_at("close", -5.0, "2011-05-31 14:00:00"), _at("close", -1.0, "2011-05-31 09:31:00",
                                                          IDX), _at("close", -5.0)),
     ([A], "2011-05-31", "2011-05-31"),
     f"column 'close' is 0 or below on 1 row, the first for order_book_id {A!r} on "
     "2011-05-31 14:00:00 (-5.0)", ([IDX], "2011-05-30", "2011-05-30")),
    (_each(_at("close", "n/a", "2011-05-31 14:00:00"), _at("close", "n/a")),
     ([A], "2011-05-30", "2011-05-31"),
     f"column 'close' holds 'n/a', not a number (2 rows, the first for order_book_id {A!r} "
     "on 2011-05-30 09:31:00)", ([IDX], "2011-05-30", "2011-05-31")),
    (_each(_at("high", np.inf, "2011-05-31 14:00:00"), _at("close", -5.0)),
     ([A], "2011-05-31", "2011-05-31"),
     f"column 'high' is infinite on 1 row, the first for order_book_id {A!r} on "
     "2011-05-31 14:00:00 (inf)", ([IDX], "2011-05-30", "2011-05-31")),
    (_each(_moved_to("2011-06-01"), _at("volume", -100.0, "2011-05-31 14:00:00")),
     ([IDX], "2011-05-30", "2011-06-01"),
     "column 'datetime' is on a day without daily bars on 1 row, the first for order_book_id "
     "'000300.XSHG' on 2011-06-01 09:34:00", ([IDX], "2011-05-30", "2011-05-31")),
    (_each(_repeated_with_another_close, lambda f: pd.concat([f, f.iloc[500:510]],
                                                             ignore_index=True)),
     ([IDX], "2011-05-30", "2011-05-30"),
     "conflicting rows for order_book_id '000300.XSHG' at 2011-05-30 09:34:00",
     ([A], "2011-05-30", "2011-05-31")),
    # the format of text stamps is the file's first stamp's, also for rows all in another
    (_stamps_as_text_from(900, "%Y/%m/%d %H:%M:%S"), ([A], "2011-05-31", "2011-05-31"),
     "column 'datetime': not read as dates (time data \"2011/05/31 14:01:00\" doesn't match "
     "format \"%Y-%m-%d %H:%M:%S\"", ([IDX], "2011-05-30", "2011-05-31")),
])
def test_intraday_rows_are_checked_when_a_query_reads_them(stores, restore, tmp_path, change,
                                                           faulty, message, clean):
    tessavo.init(stores[1])
    expected = _minutes(*clean)
    broken = _broken(stores, tmp_path, "minute_bars", change)
    _in_groups(broken, "minute_bars", 150)
    tessavo.init(broken)
    for _ in range(2):
        # rows without a fault are served, before and after a query of faulty ones
        _same(_minutes(*clean), expected)
        with pytest.raises(ValueError, match=re.escape(f"minute_bars.parquet: {message}")):
            _minutes(*faulty)


@pytest.mark.parametrize("first, last, between", [
    # three days apart, over a weekend
    ("2011-05-27", "2011-05-31", "2011-05-30"),
    # one day apart: the checked days' spans do not meet
    ("2011-05-25", "2011-05-27", "2011-05-26"),
], ids=["three-day gap", "one-day gap"])
def test_days_between_two_checked_queries_are_checked_when_asked(stores, restore, tmp_path,
                                                                  first, last, between):
    demo, path = stores
    broken = tmp_path / "broken"
    _copy(path, broken)
    # minutes of 000001.XSHE from the first day to the last, a close of -5.0 on the day
    # between
    minutes = _demo_frame(demo, [A], first, last, "1m", MINUTE).reset_index()
    pq.write_table(pa.Table.from_pandas(_at("close", -5.0, f"{between} 09:31:00")(minutes),
                                        preserve_index=False),
                   broken / "minute_bars.parquet")
    tessavo.init(broken)
    for day in (first, last):
        assert len(_minutes([A], day, day)) == 240
    with pytest.raises(ValueError, match=re.escape(
            "minute_bars.parquet: column 'close' is 0 or below on 1 row, the first for "
            f"order_book_id {A!r} on {between} 09:31:00 (-5.0)")):
        _minutes([A], between, between)


@pytest.mark.parametrize("statistics", [True, False], ids=["statistics", "no statistics"])
@pytest.mark.parametrize("change, message", [
    (_each(_at("order_book_id", "000001.SZ", "2011-05-31 14:00:00"),
           _at("order_book_id", None, "2011-05-30 09:31:00", IDX), _at("order_book_id", None)),
     "2 rows without an order_book_id"),
    (_at("order_book_id", "000001.SZ", "2011-05-31 14:00:00"),
     "order_book_id '000001.SZ' is not in instruments"),
    (_at("datetime", None, "2011-05-31 14:00:00"), "column 'datetime' has 1 row without a stamp"),
])
def test_intraday_rows_without_a_code_or_a_stamp_stop_every_query(stores, restore, tmp_path,
                                                                  change, message, statistics):
    # told by the row groups' statistics, or read where there are none
    broken = _broken(stores, tmp_path, "minute_bars", change)
    _in_groups(broken, "minute_bars", 150, statistics)
    tessavo.init(broken)
    for codes in ([IDX], [A], [IDX]):
        with pytest.raises(ValueError, match=re.escape(f"minute_bars.parquet: {message}")):
            _minutes(codes, "2011-05-30", "2011-05-30")


def test_a_code_not_in_instruments_is_refused_to_a_query_of_it(stores, restore, tmp_path):
    # one row group, whose smallest and largest codes are known: the stray row inside
    # is found by the query that reads it
    stray = "000002.SZ"
    tessavo.init(stores[1])
    expected = _minutes([A, IDX], "2011-05-30", "2011-05-31")
    tessavo.init(_broken(stores, tmp_path, "minute_bars",
                         _at("order_book_id", stray, "2011-05-31 14:00:00")))
    with pytest.raises(ValueError, match=re.escape(
            f"minute_bars.parquet: order_book_id {stray!r} is not in instruments")):
        _minutes([stray, A], "2011-05-30", "2011-05-31")
    got = _minutes([A, IDX], "2011-05-30", "2011-05-31")
    _same(got, expected.drop((A, pd.Timestamp("2011-05-31 14:00:00"))))


def _volume_as(dtype, missing_at=None, statistics=True):
    """Volume stored as ``dtype``; pandas metadata left out, so that integers with a
    null come back as floats, as from a file written by other tools."""
    def change(path):
        frame = pd.read_parquet(path / "minute_bars.parquet")
        frame["volume"] = frame["volume"].astype(dtype)
        if missing_at is not None:
            frame.loc[(frame["order_book_id"] == A) & (frame["datetime"] == missing_at),
                      "volume"] = None
        data = pa.Table.from_pandas(frame, preserve_index=False).replace_schema_metadata(None)
        pq.write_table(data, path / "minute_bars.parquet", row_group_size=150,
                       write_statistics=statistics)
    return change


@pytest.mark.parametrize("change, volume", [
    (_volume_as("int64"), "int64"),
    # a null among 000001.XSHE's rows makes the column float for every code, with the
    # row groups' statistics or without
    (_volume_as("Int64", "2011-05-31 14:00:00"), "float64"),
    (_volume_as("Int64", "2011-05-31 14:00:00", statistics=False), "float64"),
    (_volume_as("float64"), "float64"),
])
def test_intraday_columns_keep_the_whole_file_dtype(stores, restore, tmp_path, change, volume):
    _, path = stores
    tessavo.init(path)
    expected = _intraday_answers()[1]
    other = tmp_path / "other"
    _copy(path, other)
    change(other)
    tessavo.init(other)
    for codes in ([IDX], [A, IDX]):
        data = tessavo.get_price(codes, start_date="2011-05-30", end_date="2011-05-31",
                                 frequency="1m", fields=MINUTE, adjust_type="none",
                                 expect_df=True)
        assert str(data["volume"].dtype) == volume
        want = expected.loc[codes]
        _same(want.drop(columns="volume"), data.drop(columns="volume"))
        got = data["volume"].astype(float)
        assert (got.isna() | (got == want["volume"])).all()
