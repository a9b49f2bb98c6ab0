"""Argument validators: dates read as every call of the client reads them."""
from tessavo._dates import to_day

__all__ = ["ensure_date_int", "to_day"]


def ensure_date_int(date):
    """``date`` (str, date, datetime, Timestamp or int YYYYMMDD) as an int YYYYMMDD."""
    day = to_day(date).astype(object)
    return day.year * 10000 + day.month * 100 + day.day
