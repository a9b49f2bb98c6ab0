"""Argument validators: dates read as every call of the client reads them, and yes/no arguments."""
import numpy as np

from tessavo._dates import to_day

__all__ = ["ensure_date_int", "to_day"]


def ensure_date_int(date):
    """``date`` (str, date, datetime, Timestamp or int YYYYMMDD) as an int YYYYMMDD."""
    day = to_day(date).astype(object)
    return day.year * 10000 + day.month * 100 + day.day


def _check_flags(**flags):
    """Refuse a yes/no argument that is not True or False (numpy's booleans
    pass): the text "False" or a number would be read by its truth."""
    for name, value in flags.items():
        if not isinstance(value, (bool, np.bool_)):
            raise TypeError("{}: expect True or False, got {!r}".format(name, value))
