"""tessavo: the market-data client.

A deterministic demo A-share market serves every call by default;
``tessavo.init(path)`` switches to a directory of Parquet tables.
"""
from tessavo._calendar import (
    get_latest_trading_date,
    get_next_trading_date,
    get_previous_trading_date,
    get_trading_dates,
    trading_date_offset,
)
