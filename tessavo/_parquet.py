"""A store reading a directory of Parquet tables (schema in the README)."""
import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
from pandas.tseries.api import guess_datetime_format

from tessavo._dates import EXCHANGE_TZ, text_day
from tessavo._store import BAR_FIELDS, STYLE_FACTORS
from tessavo._tables import _Store, _count

SCHEMA = {
    "calendar": ("date",),
    "instruments": ("order_book_id", "symbol", "type", "exchange", "listed_date",
                    "de_listed_date"),
    "daily_bars": ("order_book_id", "date") + BAR_FIELDS + ("adj_factor",),
    "factors": ("order_book_id", "date"),
    "styles": ("order_book_id", "date"),
    "industries": ("source", "order_book_id", "start_date", "first_industry_code",
                   "first_industry_name", "version"),
    "index_components": ("index_code", "date", "order_book_id"),
    "st_days": ("order_book_id", "date"),
    "suspended_days": ("order_book_id", "date"),
    "minute_bars": ("order_book_id", "datetime", "open", "close", "high", "low", "volume",
                    "total_turnover"),
    "ticks": ("order_book_id", "datetime", "last", "volume", "total_turnover"),
}
REQUIRED = ("calendar", "instruments", "daily_bars")
INSTRUMENT_TYPES = ("CS", "INDX")
# the first day of a stock not yet listed, as the listing bounds hold it
NOT_LISTED = np.datetime64("2262-01-01", "D")
# what a bar cannot hold: (test of the values, what they then are), in the order
# tested after the infinite values no column may hold
IMPOSSIBLE = {
    **dict.fromkeys(("open", "close", "high", "low", "last"), ((lambda v: v <= 0, "0 or below"),)),
    "volume": ((lambda v: v < 0, "below 0"),),
    "adj_factor": ((np.isnan, "missing"), (lambda v: v <= 0, "0 or below")),
}
INTRADAY = ("minute_bars", "ticks")
# tables whose rows carry values: a key may repeat only with the same values
VALUED = ("daily_bars", "factors", "styles") + INTRADAY
# texts a numeric column may hold for a missing value
MISSING_TEXTS = frozenset(("", "nan", "NaN", "NAN"))
# texts pandas passes over when it takes the format of text stamps from the first
NOT_STAMPS = frozenset(("", "NaT", "nat", "NAT", "nan", "NaN", "NAN", "now", "today"))
# rows of an intraday table read at a time while looking for its first stamp
FIRST_STAMP_ROWS = 1024


class ParquetStore(_Store):
    def __init__(self, path):
        super().__init__()
        path = os.fspath(path)
        if not os.path.isdir(path):
            raise FileNotFoundError(f"no such directory: {path!r}")
        self.path = path
        for table in REQUIRED:
            self._schema(table)
        cal = self._read("calendar", ["date"])["date"]
        self.calendar = np.unique(self._days("calendar", cal))
        inst = self._read("instruments", list(SCHEMA["instruments"]))
        for col, missing in (("listed_date", "2999-12-31"), ("de_listed_date", "0000-00-00")):
            texts = _date_texts(inst[col], f"{self._file('instruments')}: column {col!r}")
            if col == "listed_date":
                # no listing date: an index is listed from its first bar, which cannot
                # contradict it; a stock is one not yet listed, so without bars
                self._no_listed_date = np.array([v is None for v in texts], dtype=bool)
            inst[col] = [missing if v is None else v for v in texts]
        self.instruments = inst.reset_index(drop=True)
        if self.instruments["order_book_id"].duplicated().any():
            raise ValueError(f"{self._file('instruments')}: order_book_id repeats")
        self._check_types()
        self.ids = self.instruments["order_book_id"].to_numpy(dtype=object)
        self._is_index = (self.instruments["type"] == "INDX").to_numpy()
        keys = self._read("daily_bars", ["order_book_id", "date"])
        if keys.empty:
            raise ValueError(f"{self._file('daily_bars')}: no rows")
        bar_days = np.unique(self._days("daily_bars", keys["date"], ids=keys["order_book_id"]))
        stray = np.setdiff1d(bar_days, self.calendar)
        if len(stray):
            raise ValueError(f"{self._file('daily_bars')}: {_count(len(stray), 'bar day')} "
                             f"{'is not a calendar day' if len(stray) == 1 else 'are not calendar days'}"
                             f": {', '.join(str(d) for d in stray[:5])}")
        self.days = bar_days
        self._finish_axes()
        self._bar_cells = self._cells("daily_bars", keys)
        listed = np.zeros((len(self.days), len(self.ids)), dtype=bool)
        listed[self._bar_cells[0], self._bar_cells[1]] = True
        self._listed = listed
        self._check_listing()

    # files ---------------------------------------------------------------------
    def _file(self, table):
        return os.path.join(self.path, table + ".parquet")

    def _open(self, table):
        """The table's file, opened (its footer read) once its columns are checked."""
        name = self._file(table)
        if not os.path.exists(name):
            raise FileNotFoundError(f"missing table {table!r}: {name} does not exist")
        try:
            file = pq.ParquetFile(name)
        except (pa.ArrowException, OSError) as error:
            raise ValueError(f"{name}: not a readable Parquet file ({error})") from None
        for col in SCHEMA[table]:
            if col not in file.schema_arrow.names:
                file.close()
                raise ValueError(f"{name}: missing column {col!r}")
        return file

    def _schema(self, table):
        with self._open(table) as file:
            return file.schema_arrow

    def _columns(self, table):
        """The stored columns of a table, less an index the frame was written with
        that is none of its keys (``pd.concat`` without ``ignore_index`` gives one)."""
        schema = self._schema(table)
        written = (schema.pandas_metadata or {}).get("index_columns", ())
        ignored = {c for c in written if isinstance(c, str)} - set(SCHEMA[table])
        return [c for c in schema.names if c not in ignored]

    def _read(self, table, columns):
        schema = self._schema(table)
        for col in columns:
            if col not in schema.names:
                raise ValueError(f"{self._file(table)}: missing column {col!r}")
        try:
            return _frame(pq.read_table(self._file(table), columns=list(columns)), columns)
        except (pa.ArrowException, OSError) as error:
            raise ValueError(f"{self._file(table)}: not a readable Parquet file ({error})") from None

    def _days(self, table, values, column="date", ids=None):
        return _days(values, f"{self._file(table)}: column {column!r}", ids)

    def _codes(self, table, ids):
        """Positions of a table's order_book_ids in ``ids``; null or unknown codes fail."""
        missing = ids.isna()
        if missing.any():
            raise ValueError(f"{self._file(table)}: {_count(int(missing.sum()), 'row')} "
                             f"without an order_book_id")
        codes = ids.map(self.pos)
        if codes.isna().any():
            bad = ids[codes.isna()].iloc[0]
            raise ValueError(f"{self._file(table)}: order_book_id {bad!r} is not in instruments")
        return codes.to_numpy(dtype=np.intp)

    def _cells(self, table, keys):
        """(row, col) positions of a long table's (order_book_id, date) keys."""
        codes = self._codes(table, keys["order_book_id"])
        days = self._days(table, keys["date"], ids=keys["order_book_id"])
        if table in VALUED:
            self._check_repeats(table, codes, days)
        rows = np.searchsorted(self.days, days)
        ok = (rows < len(self.days))
        ok[ok] = self.days[rows[ok]] == days[ok]
        return rows[ok], codes[ok], ok

    def _check_repeats(self, table, codes, days):
        """A repeated (order_book_id, date) must repeat its whole row."""
        key = pd.Series(days.astype(np.int64) * len(self.ids) + codes)
        repeated = key.duplicated(keep=False).to_numpy()
        if not repeated.any():
            return
        keys = pd.DataFrame({"code": codes, "day": days})
        columns = [c for c in self._columns(table) if c not in ("order_book_id", "date")]
        rows = self._read(table, columns)[repeated].reset_index(drop=True)
        rows = pd.concat([keys[repeated].reset_index(drop=True), rows], axis=1).drop_duplicates()
        clash = rows.duplicated(["code", "day"])
        if clash.any():
            first = rows[clash].iloc[0]
            raise ValueError(f"{self._file(table)}: conflicting rows for order_book_id "
                             f"{self.ids[first['code']]!r} on {pd.Timestamp(first['day']):%Y-%m-%d}")

    # values that cannot be right ---------------------------------------------------
    def _check_types(self):
        inst = self.instruments
        bad = ~inst["type"].isin(INSTRUMENT_TYPES).to_numpy()
        if bad.any():
            first = inst[bad].iloc[0]
            value = "missing" if pd.isna(first["type"]) else repr(first["type"])
            raise ValueError(f"{self._file('instruments')}: column 'type' is {value} "
                             f"for order_book_id {first['order_book_id']!r}, not \"CS\" or "
                             f"\"INDX\" ({_count(int(bad.sum()), 'row')})")

    def _check_listing(self):
        """Listing dates that contradict each other or the bars; bars on and after
        a de-listing date stay (the analysis leaves them out itself)."""
        first, last = self.listing_bounds()
        inst = self.instruments

        def refuse(bad, what, then):
            k = np.flatnonzero(bad)[0]
            raise ValueError(
                f"{self._file('instruments')}: column {what} for {_count(int(bad.sum()), 'instrument')}, "
                f"the first order_book_id {self.ids[k]!r}: listed {inst['listed_date'].iat[k]}, {then(k)}")

        # a stock not yet listed ("2999-12-31") has no order of dates to break
        gone_early = (first < NOT_LISTED) & (last < first)
        if gone_early.any():
            refuse(gone_early, "'de_listed_date' is before 'listed_date'",
                   lambda k: f"de-listed {inst['de_listed_date'].iat[k]}")
        first_bar = self.days[self._listed.argmax(axis=0)]
        traded = self._listed.any(axis=0)
        undated = traded & self._no_listed_date & ~self._is_index
        if undated.any():
            k = np.flatnonzero(undated)[0]
            raise ValueError(
                f"{self._file('instruments')}: column 'listed_date' is missing for "
                f"{_count(int(undated.sum()), 'stock')} with bars in daily_bars, the first "
                f"order_book_id {self.ids[k]!r} (first bar on {first_bar[k]}): only an index "
                f"may leave its listing date out")
        early = traded & (first_bar < first) & ~self._no_listed_date
        if early.any():
            refuse(early, "'listed_date' is after the first bar in daily_bars",
                   lambda k: f"first bar on {first_bar[k]}")

    def _numbers(self, table, column, values=None):
        """A column as floats (``values``, when read already, its type checked); a
        value that is no number is named with its row. Texts that read as missing
        ("nan", "") are NaN."""
        if values is None:
            self._check_number_type(table, column, self._schema(table))
            values = self._read(table, [column])[column]
        floats, bad = _floats(values)
        if floats is not None:
            return floats
        if not bad.any():
            raise ValueError(self._not_numeric(table, column))
        k, code, when = self._first_row(table, bad)
        raise ValueError(self._not_a_number(int(bad.sum()), table, column, code, when,
                                            values.astype(object).iat[k]))

    def _not_numeric(self, table, column, kind="object"):
        return f"{self._file(table)}: column {column!r} is not numeric ({kind})"

    def _check_number_type(self, table, column, schema):
        """Refuse a column of numbers stored as truth values, dates, times or
        durations, which would read as numbers that mean nothing."""
        for field in schema:
            if field.name == column and _not_numbers(field.type):
                raise ValueError(self._not_numeric(table, column, field.type))

    def _not_a_number(self, count, table, column, code, when, value):
        return (f"{self._file(table)}: column {column!r} holds {value!r}, not a number "
                f"({_count(count, 'row')}, the first for order_book_id {code!r} on {when})")

    def _first_row(self, table, bad):
        """(position, order_book_id, day) of the earliest flagged row (by day, then
        instrument), so the row named does not depend on the file's order."""
        keys = self._read(table, ["order_book_id", "date"])
        at = np.flatnonzero(bad)
        when = _days(keys["date"].iloc[at], f"{self._file(table)}: column 'date'")
        codes = keys["order_book_id"].iloc[at]
        j = np.lexsort((codes.map(self.pos).fillna(-1).to_numpy(), when))[0]
        return at[j], codes.iat[j], when[j]

    def _check_values(self, table, column, values):
        """``values``: a numeric column of ``table``, one per row of the file."""
        for test, what in _value_tests(table, column):
            bad = test(values)
            if bad.any():
                k, code, when = self._first_row(table, bad)
                raise ValueError(self._impossible(int(bad.sum()), table, column, what, code,
                                                  when, values[k]))

    def _impossible(self, count, table, column, what, code, when, value):
        return (f"{self._file(table)}: column {column!r} is {what} on {_count(count, 'row')}, "
                f"the first for order_book_id {code!r} on {when}"
                + ("" if what == "missing" else f" ({float(value)!r})"))

    def _panel(self, table, column, cells=None):
        if cells is None:
            cells = self._cached(("cells", table), lambda: self._cells(
                table, self._read(table, ["order_book_id", "date"])))
        rows, cols, ok = cells
        values = self._numbers(table, column)
        if table == "daily_bars" and column == "adj_factor":
            # an index is not adjusted: its bars may leave the factor out (every
            # bar row is on a day of the panel, so ``cols`` holds each row's code)
            index_rows = np.isnan(values) & self._is_index[cols]
            if index_rows.any():
                values = np.where(index_rows, 1.0, values)
        self._check_values(table, column, values)
        out = np.full((len(self.days), len(self.ids)), np.nan)
        out[rows, cols] = values[ok]
        return out

    def _flags(self, table):
        keys = self._read(table, ["order_book_id", "date"])
        rows, cols, _ = self._cells(table, keys)
        out = np.zeros((len(self.days), len(self.ids)), dtype=bool)
        out[rows, cols] = True
        return out

    # store hooks ----------------------------------------------------------------
    def _load_bar(self, field):
        if field == "adj_factor":
            raise KeyError(field)
        return self._panel("daily_bars", field, self._bar_cells)

    def _load_adj_factor(self):
        adj = self._panel("daily_bars", "adj_factor", self._bar_cells)
        # carry the factor over days without a bar so any day can be adjusted
        adj = pd.DataFrame(adj).ffill().bfill().fillna(1.0).to_numpy()
        return adj

    def factor_names(self):
        names = set(self._columns("factors")) if os.path.exists(
            self._file("factors")) else set()
        return frozenset((names - {"order_book_id", "date"}) | set(BAR_FIELDS))

    def explain_unknown_factor(self, error):
        if not os.path.exists(self._file("factors")):
            raise FileNotFoundError(
                f"missing table 'factors': {self._file('factors')} does not exist ({error})")

    def _load_factor(self, name):
        if name in BAR_FIELDS:
            return self.bar(name)
        return self._panel("factors", name)

    def _load_style(self, name):
        if name not in STYLE_FACTORS:
            raise KeyError(name)
        return self._panel("styles", name)

    def _load_st(self):
        return self._flags("st_days")

    def _load_suspended(self):
        return self._flags("suspended_days")

    def _load_index(self, code):
        table = self._cached(("index_table",), self._read_index_components)
        rows = table[table["index_code"] == code]
        if rows.empty:
            return None
        dates = self._days("index_components", rows["date"])
        eff = np.unique(dates)
        members = [np.sort(rows["order_book_id"].to_numpy(dtype=object)[dates == d])
                   for d in eff]
        return eff, members

    def _read_index_components(self):
        table = self._read("index_components", ["index_code", "date", "order_book_id"])
        self._codes("index_components", table["order_book_id"])
        return table

    def _load_industry(self, source):
        table = self._cached(("industry_table",), self._read_industries)
        out = table[table["source"] == source].drop(columns="source")
        if out.empty:
            raise ValueError(f"{self._file('industries')}: no records of source {source!r}")
        # day-resolution stamps, as every other date the client answers with
        start = self._days("industries", out["start_date"], "start_date").astype("datetime64[s]")
        out = out.assign(start_date=start)
        out = out.sort_values(["order_book_id", "start_date"], kind="stable").reset_index(drop=True)
        if source != "sws":
            return out.drop(columns="version")
        # a version is a whole number, written as one (1, 1.0) or as text ("1")
        self._check_number_type("industries", "version", self._schema("industries"))
        version, bad = _floats(out["version"])
        if version is not None:
            bad = ~(np.isfinite(version) & (version % 1 == 0))
        if bad.any():
            k = np.flatnonzero(bad)[0]
            raise ValueError(f"{self._file('industries')}: column 'version' holds "
                             f"{out['version'].astype(object).iat[k]!r}, not a version number, for "
                             f"order_book_id {out['order_book_id'].iat[k]!r} from "
                             f"{out['start_date'].iat[k]:%Y-%m-%d} ("
                             f"{_count(int(bad.sum()), 'row')} of source 'sws')")
        return out.assign(version=version.astype(np.int64))

    def _read_industries(self):
        table = self._read("industries", list(SCHEMA["industries"]))
        self._codes("industries", table["order_book_id"])
        return table

    def intraday_table(self, table, codes, start, end, fields):
        """Rows of ``minute_bars`` or ``ticks`` for ``codes`` between two days, read
        from the file: only their codes, and only their days where the reader can
        tell them. The rows read are checked the first time a query reads them."""
        stored, text_format, naive = self._cached(("intraday", table),
                                                  lambda: self._intraday_layout(table))
        lo = pd.Timestamp(start)
        hi = pd.Timestamp(end) + pd.Timedelta(days=1)
        # the stamps a read covers: the query's days where they go to the reader
        span = (lo, hi) if naive else (pd.Timestamp.min, pd.Timestamp.max)
        new = self._unchecked(table, codes, span)
        columns = ["order_book_id", "datetime", *(SCHEMA[table][2:] if new else fields)]
        filters = [("order_book_id", "in", pa.array(list(codes), pa.string()))]
        if naive:
            # naive stamps are served as stored: the bounds can go to the reader
            filters += [("datetime", ">=", lo), ("datetime", "<", hi)]
        try:
            data = _frame(pq.read_table(self._file(table), columns=columns, filters=filters),
                          columns)
        except (pa.ArrowException, OSError) as error:
            raise ValueError(f"{self._file(table)}: not a readable Parquet file ({error})") from None
        if new:
            self._check_intraday(table, data[data["order_book_id"].isin(new)], stored,
                                 text_format)
            self._checked(table, new, span)
        data = self._intraday_rows(table, data[["order_book_id", "datetime", *fields]], stored,
                                   text_format)
        stamps = data["datetime"].to_numpy()
        keep = (stamps >= np.datetime64(lo, "ns")) & (stamps < np.datetime64(hi, "ns"))
        # identical repeats are read once
        data = data[keep].drop_duplicates(["order_book_id", "datetime"])
        return data.reset_index(drop=True)

    def _unchecked(self, table, codes, span):
        """The codes among ``codes`` whose rows stamped in ``span`` are not all checked."""
        done = self._cached(("intraday checked", table), dict)
        lo, hi = span
        return [c for c in dict.fromkeys(codes)
                if not any(a <= lo and hi <= b for a, b in done.get(c, ()))]

    def _checked(self, table, codes, span):
        """Note that the rows of ``codes`` stamped in ``span`` passed the check."""
        done = self._cached(("intraday checked", table), dict)
        with self._lock:
            for code in codes:
                spans = sorted([*done.get(code, ()), span])
                merged = [spans[0]]
                for a, b in spans[1:]:
                    if a <= merged[-1][1]:
                        merged[-1] = (merged[-1][0], max(merged[-1][1], b))
                    else:
                        merged.append((a, b))
                done[code] = tuple(merged)

    def _intraday_rows(self, table, frame, stored, text_format):
        """Rows read from an intraday table as they are served: stamps naive on the
        exchange's clock, numbers as floats, the integer columns in ``stored`` as
        they are stored."""
        where = f"{self._file(table)}: column 'datetime'"
        stamps = _stamps(frame["datetime"], where, text_format)
        out = {"order_book_id": frame["order_book_id"].to_numpy(dtype=object),
               "datetime": stamps.dt.as_unit("ns").to_numpy()}
        for col in frame.columns[2:]:
            values = frame[col]
            out[col] = values.to_numpy() if col in stored else self._numbers(table, col, values)
        return pd.DataFrame(out)

    def _intraday_layout(self, table):
        """What serving an intraday table takes from the whole file, read from its
        metadata: rows without a code or a stamp, and codes not in instruments
        where the row groups' statistics show them (their smallest and largest
        code); the integer columns served as stored (those without a null in the
        file); the format of text stamps, the first stamp's; whether stamps are
        naive timestamps, whose days a query gives to the reader."""
        name = self._file(table)
        columns = list(SCHEMA[table])
        # a missing file or column is named before any read
        with self._open(table) as file:
            schema = file.schema_arrow
            stamp = schema.field("datetime").type
            for col in columns[2:]:
                self._check_number_type(table, col, schema)
            try:
                nulls = _nulls(file, "order_book_id")
                if nulls:
                    raise ValueError(f"{name}: {_count(nulls, 'row')} without an order_book_id")
                for code in _ends(file, "order_book_id"):
                    if code not in self.pos:
                        raise ValueError(f"{name}: order_book_id {code!r} is not in instruments")
                nulls = _nulls(file, "datetime")
                if nulls:
                    raise ValueError(f"{name}: column 'datetime' has {_count(nulls, 'row')} "
                                     f"without a stamp")
                # an integer column is read as floats wherever it holds a null
                empty = _frame(schema.empty_table(), columns)
                stored = frozenset(
                    c for c in columns[2:] if empty[c].dtype.kind in "iu" and (
                        isinstance(empty[c].dtype, pd.api.extensions.ExtensionDtype)
                        or not _nulls(file, c)))
                text_format = None
                if not pa.types.is_timestamp(stamp):
                    for batch in file.iter_batches(batch_size=FIRST_STAMP_ROWS,
                                                   columns=["datetime"]):
                        text_format = _text_format(
                            _frame(pa.Table.from_batches([batch]), ["datetime"])["datetime"])
                        if text_format is not None:
                            break
            except (pa.ArrowException, OSError) as error:
                raise ValueError(f"{name}: not a readable Parquet file ({error})") from None
        return stored, text_format, pa.types.is_timestamp(stamp) and stamp.tz is None

    def _check_intraday(self, table, frame, stored, text_format):
        """Check rows read from an intraday table as daily_bars is checked: codes
        known to instruments, each row stamped on a day its instrument has a bar in
        daily_bars, values that can be right, no conflicting repeats. The first
        fault in that order is raised, with its count over ``frame``; the row named
        is the first by stamp, then instrument."""
        name = self._file(table)
        where = f"{name}: column 'datetime'"
        frame = frame.reset_index(drop=True)
        ids = frame["order_book_id"]
        code = ids.map(self.pos)
        unknown = code.isna().to_numpy()
        if unknown.any():
            raise ValueError(f"{name}: order_book_id {ids[unknown].iat[0]!r} is not in instruments")
        code = code.to_numpy(dtype=np.intp)
        when = _stamps(frame["datetime"], where, text_format).dt.as_unit("ns").to_numpy()
        missing = np.isnat(when)
        if missing.any():
            raise ValueError(f"{where} has {_count(int(missing.sum()), 'row')} without a stamp")
        order = np.lexsort((code, when))

        def refuse(bad, message):
            """Raise ``message(count, j)`` on the first ``bad`` row ``j``, if any."""
            if bad.any():
                j = order[bad[order]][0]
                raise ValueError(message(int(bad.sum()), j))

        def at(j):
            return f"order_book_id {ids.iat[j]!r} on {pd.Timestamp(when[j])}"

        days = when.astype("datetime64[D]")
        row = np.minimum(np.searchsorted(self.days, days), len(self.days) - 1)
        # a day without the instrument's daily bar has no adjustment factor of its own
        refuse(self.days[row] != days, lambda k, j: (
            f"{where} is on a day without daily bars on {_count(k, 'row')}, the first for {at(j)}"))
        refuse(~self._listed[row, code], lambda k, j: (
            f"{where} is on a day without a bar of its order_book_id in daily_bars on "
            f"{_count(k, 'row')}, the first for {at(j)}"))
        for col in frame.columns[2:]:
            values = frame[col]
            floats, bad = _floats(values)
            if floats is None:
                refuse(bad, lambda k, j: self._not_a_number(
                    k, table, col, ids.iat[j], pd.Timestamp(when[j]), values.astype(object).iat[j]))
                raise ValueError(self._not_numeric(table, col))
            for test, what in _value_tests(table, col):
                refuse(test(floats), lambda k, j: self._impossible(
                    k, table, col, what, ids.iat[j], pd.Timestamp(when[j]), floats[j]))
        # a repeated (order_book_id, datetime) must repeat its whole row
        repeated = pd.DataFrame({"code": code, "when": when}).duplicated(keep=False).to_numpy()
        if repeated.any():
            rows = self._intraday_rows(table, frame[repeated], stored, text_format)
            rows = rows.drop_duplicates()
            clash = rows.duplicated(["order_book_id", "datetime"])
            if clash.any():
                first = rows[clash].sort_values(["datetime", "order_book_id"]).iloc[0]
                raise ValueError(f"{name}: conflicting rows for order_book_id "
                                 f"{first['order_book_id']!r} at {first['datetime']}")


def _column_at(file, column):
    """The position of ``column`` among the columns of a Parquet file's row groups."""
    schema = file.metadata.schema
    return [schema.column(i).path for i in range(len(schema))].index(column)


def _stats(file, column):
    """(row group, statistics of ``column`` there, or None where they do not tell its
    nulls and its smallest and largest value) for each row group of ``file``."""
    at = _column_at(file, column)
    for g in range(file.metadata.num_row_groups):
        stats = file.metadata.row_group(g).column(at).statistics
        told = stats is not None and stats.has_null_count and (
            stats.has_min_max or stats.num_values == 0)
        yield g, stats if told else None


def _nulls(file, column):
    """The count of nulls in ``column``: from the row groups' statistics, or from
    the row groups read where they have none."""
    return sum(file.read_row_group(g, columns=[column]).column(0).null_count if stats is None
               else stats.null_count for g, stats in _stats(file, column))


def _ends(file, column):
    """The smallest and largest value of ``column`` in each row group, from its
    statistics; every value of a row group without them, read."""
    for g, stats in _stats(file, column):
        if stats is None:
            values = file.read_row_group(g, columns=[column]).column(0)
            yield from pc.unique(values).drop_null().to_pylist()
        elif stats.has_min_max:
            yield from (stats.min, stats.max)


def _frame(data, columns):
    """An Arrow table read from a file as a frame of ``columns``."""
    frame = data.to_pandas()
    # keys written as the frame's (Multi)Index come back as the index
    if any(name in columns for name in frame.index.names):
        frame = frame.reset_index()
    return frame[list(columns)]


def _not_numbers(kind):
    """Whether a stored type holds no numbers, though pandas reads it as some."""
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return pa.types.is_boolean(kind) or pa.types.is_temporal(kind) or pa.types.is_interval(kind)


def _floats(values):
    """(``values`` as floats, None), or (None, which values are no number) when
    some are; texts that read as missing ("nan", "") are NaN."""
    try:
        return values.to_numpy(dtype=float, na_value=np.nan), None
    except (ValueError, TypeError):
        pass
    values = values.astype(object)
    missing = values.isin(MISSING_TEXTS).to_numpy()
    try:
        return values.mask(missing).to_numpy(dtype=float, na_value=np.nan), None
    except (ValueError, TypeError):
        pass
    return None, ~(missing | values.map(_is_number).to_numpy(dtype=bool))


def _value_tests(table, column):
    """(test, what the values flagged are) for a numeric column of ``table``."""
    tests = ((np.isinf, "infinite"),)
    if table == "daily_bars" or table in INTRADAY:
        tests += IMPOSSIBLE.get(column, ())
    return tests


def _text_format(values):
    """The format of text stamps, taken (as pandas takes it) from the first that
    is neither missing nor "now"; "mixed" when that one gives none or is no text.
    None while no such stamp was seen, or for stamps stored as stamps."""
    if values.dtype.kind != "O" and not pd.api.types.is_string_dtype(values):
        return None
    for value in values:
        if pd.isna(value) or isinstance(value, str) and value in NOT_STAMPS:
            continue
        if isinstance(value, str):
            return guess_datetime_format(value) or "mixed"
        return "mixed"
    return None


def _is_number(value):
    try:
        float(value)
    except (ValueError, TypeError):
        return False
    return True


def _stamps(values, where, text_format=None, ids=None):
    """A date column as naive stamps: numbers are YYYYMMDD, and timezone-aware
    stamps are read on the exchange's clock, so midnight there stays that day.
    ``text_format``: how texts are read, when not from the first of ``values``;
    ``ids``: the rows' codes, which name a value that is no date."""
    values = pd.Series(values).reset_index(drop=True)
    if values.dtype.kind in "iuf":
        numbers = values.astype("float64")
        given = numbers.notna().to_numpy()
        text = numbers.map(lambda v: f"{v:08.0f}" if v == v and v % 1 == 0 else "-")
        stamps = pd.to_datetime(text.where(given), format="%Y%m%d", errors="coerce")
        bad = given & stamps.isna().to_numpy()
        if bad.any():
            raise ValueError(f"{where}: {values[bad].tolist()[0]!r} is not a YYYYMMDD date")
        return stamps
    try:
        stamps = pd.to_datetime(values, format=text_format)
    except (ValueError, TypeError, OverflowError) as error:
        if ids is not None:
            _name_no_date(values, where, ids)
        raise ValueError(f"{where}: not read as dates ({error})") from None
    if stamps.dt.tz is not None:
        stamps = stamps.dt.tz_convert(EXCHANGE_TZ).dt.tz_localize(None)
    return stamps


def _name_no_date(values, where, ids):
    """Refuse the first text (in the file's order) that reads as no date, with its
    code and the count of such rows; nothing when each reads alone (the column
    mixes formats)."""
    read = pd.to_datetime(values, format="mixed", errors="coerce")
    bad = values.notna().to_numpy() & read.isna().to_numpy() & ~values.isin(NOT_STAMPS).to_numpy()
    if bad.any():
        k = np.flatnonzero(bad)[0]
        raise ValueError(f"{where} holds {values.iat[k]!r}, not a date, for order_book_id "
                         f"{pd.Series(ids).iat[k]!r} ({_count(int(bad.sum()), 'row')})")


def _days(values, where, ids=None):
    """A key date column as datetime64[D]; every row must carry a date."""
    stamps = _stamps(values, where, ids=ids)
    missing = int(stamps.isna().sum())
    if missing:
        raise ValueError(f"{where} has {_count(missing, 'row')} without a date")
    return stamps.dt.normalize().to_numpy().astype("datetime64[D]")


def _date_texts(values, where):
    """Listing dates as "YYYY-MM-DD" texts, None where the row has none. A text
    that names no one day ("0000-00-00", "2008") stays as it is, for the listing
    bounds to read or refuse."""
    values = pd.Series(values).reset_index(drop=True)
    if values.dtype == object or pd.api.types.is_string_dtype(values):
        texts = values.map(lambda v: isinstance(v, str))
        if texts.all() or not values[~texts].notna().any():
            read = {}
            for v in values[texts].unique():
                day = text_day(v) if v else None
                read[v] = v if day is None else str(day)
            return [read[v] or None if isinstance(v, str) else None for v in values.tolist()]
    stamps = _stamps(values, where)
    return [None if v is pd.NaT else v.strftime("%Y-%m-%d") for v in stamps]


def _write(store, path, fields=None, styles=True, intraday=None):
    """Write ``store`` as Parquet tables under ``path`` (``fields``: the factor
    columns, default every field the store serves; ``intraday``: optional
    (codes, start, end) of minute bars and ticks to include)."""
    os.makedirs(path, exist_ok=True)

    def save(table, frame):
        pq.write_table(pa.Table.from_pandas(frame, preserve_index=False),
                       os.path.join(path, table + ".parquet"))

    save("calendar", pd.DataFrame({"date": pd.DatetimeIndex(store.calendar)}))
    save("instruments", store.instruments[list(SCHEMA["instruments"])].copy())
    rows, cols = np.nonzero(store.listed())
    keys = {"order_book_id": store.ids[cols], "date": store.day_index[rows]}

    def long(values):
        return values[rows, cols]

    bars = dict(keys)
    for f in BAR_FIELDS:
        bars[f] = long(store.bar(f))
    bars["adj_factor"] = long(store.adj_factor())
    save("daily_bars", pd.DataFrame(bars))
    names = sorted(store.factor_names() - set(BAR_FIELDS)) if fields is None else list(fields)
    factors = dict(keys)
    for f in names:
        factors[f] = long(store.factor(f))
    save("factors", pd.DataFrame(factors))
    if styles:
        table = dict(keys)
        for f in STYLE_FACTORS:
            table[f] = long(store.style(f))
        save("styles", pd.DataFrame(table))
    ind = []
    from tessavo._store import INDUSTRY_SOURCES
    for source in INDUSTRY_SOURCES:
        t = store.industry_records(source).copy()
        if "version" not in t:
            t["version"] = pd.array([pd.NA] * len(t), dtype="Int64")
        t.insert(0, "source", source)
        ind.append(t[list(SCHEMA["industries"])])
    save("industries", pd.concat(ind, ignore_index=True))
    comp = []
    for code in store.instruments.loc[store.instruments["type"] == "INDX", "order_book_id"]:
        c = store.index_compositions(code)
        if c is None:
            continue
        for d, members in zip(*c):
            comp.append(pd.DataFrame({"index_code": code, "date": pd.Timestamp(d),
                                      "order_book_id": list(members)}))
    save("index_components", pd.concat(comp, ignore_index=True) if comp else
         pd.DataFrame({"index_code": [], "date": pd.DatetimeIndex([]), "order_book_id": []}))
    for table, flags in (("st_days", store.st()), ("suspended_days", store.suspended())):
        r, c = np.nonzero(flags)
        save(table, pd.DataFrame({"order_book_id": store.ids[c], "date": store.day_index[r]}))
    if intraday is not None:
        from tessavo._intraday import _demo_frame
        codes, start, end = intraday
        for table, freq in (("minute_bars", "1m"), ("ticks", "tick")):
            frame = _demo_frame(store, list(codes), start, end, freq,
                                list(SCHEMA[table][2:]))
            save(table, frame.reset_index())
