"""The raw query client: a fixed table of named queries."""
from tessavo import _api, _store


def _index_components(index_name, start_date, end_date):
    return _api._index_change_records(_store.current(), index_name, start_date, end_date)


def _st_days(order_book_ids, start_date, end_date):
    store = _store.current()
    return _api._status_days(store, store.st(), order_book_ids, start_date, end_date)


def _suspended_days(order_book_ids, start_date, end_date):
    store = _store.current()
    return _api._status_days(store, store.suspended(), order_book_ids, start_date, end_date)


def _zx2019_industry():
    return _api._industry_records(_store.current(), "citics_2019", "first_industry_name")


def _shenwan_industry():
    return _api._industry_records(_store.current(), "sws", "index_name")


_QUERIES = {
    "__internal__index_components": _index_components,
    "get_st_days": _st_days,
    "get_suspended_days": _suspended_days,
    "__internal__zx2019_industry": _zx2019_industry,
    "__internal__shenwan_industry": _shenwan_industry,
}


class _Client:
    """Runs the named queries of the active store."""

    def execute(self, method, *args, **kwargs):
        """Run the query ``method`` with its arguments.

        "__internal__index_components"(index_name, start_date, end_date): records
        {"trade_date", "index_name", "component_ids"} of the index's
        compositions that take effect in the range, ascending.
        "get_st_days" / "get_suspended_days"(order_book_ids, start_date, end_date):
        {code: [int YYYYMMDD days flagged in the range]} for every code.
        "__internal__zx2019_industry"(), "__internal__shenwan_industry"(): every
        industry membership record of that classification.
        """
        query = _QUERIES.get(method) if isinstance(method, str) else None
        if query is None:
            raise ValueError(f"unknown query {method!r}; known queries: {sorted(_QUERIES)}")
        return query(*args, **kwargs)


_client = _Client()


def get_client():
    """The raw query client."""
    return _client
