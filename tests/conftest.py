"""Fixtures shared by the test files that run on the demo market."""
import pandas as pd
import pytest

DEMO_INDEX = "000300.XSHG"


@pytest.fixture(scope="session")
def demo_panel():
    """A stretch of the demo market that holds every kind of instrument.

    Forty days ending a week before the latest trading date, over a block of
    codes, the latest listings (first traded days inside the stretch), codes
    with days without trading, a code requested twice and a code the market
    does not know. ``universe`` is an index whose members change.
    """
    import tessavo

    latest = tessavo.get_latest_trading_date()
    end = pd.Timestamp(tessavo.get_previous_trading_date(latest, 5))
    start = pd.Timestamp(tessavo.trading_date_offset(end, -40))
    listed = tessavo.all_instruments("CS", date=end)
    codes = sorted(listed.order_book_id)
    recent = list(listed.sort_values("listed_date").order_book_id[-6:])
    px = tessavo.get_price(codes[40:200], start, end, frequency="1d", adjust_type="post_volume",
                           fields=["volume"], expect_df=True)
    volume = px["volume"].unstack("order_book_id")
    halted = [ob for ob in volume.columns if (volume[ob].fillna(0) <= 0).any()][:4]
    ids = list(dict.fromkeys(codes[:40] + recent + halted))
    ids = ids + [ids[3], "999999.XSHE"]
    return dict(start=start, end=end, ids=ids, recent=recent, halted=halted, universe=DEMO_INDEX)
