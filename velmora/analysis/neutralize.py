"""Neutralization of one cross-section by least squares on its exposures."""
import pandas as pd
import numpy as np

from velmora.analysis.trimvel import calc_residuals
from velmora.exception import InvalidArgument

# the methods that regress on log market caps, and on style exposures
_MARKET_METHODS = ("market", "industry_market")
_STYLE_METHODS = ("style", "industry_style")
_METHODS = _MARKET_METHODS + ("industry",) + _STYLE_METHODS


def _label_codes(tags):
    """(codes, labels) of the industry labels ``tags``: labels sorted (in order of
    first appearance when they cannot be sorted), codes their positions, -1 for
    a missing label."""
    values = list(tags)
    # NaN equals nothing, so it labels no industry; nor do None and NA
    known = [t is not None and t is not pd.NA and t == t for t in values]
    distinct = {t for t, ok in zip(values, known) if ok}
    try:
        labels = sorted(distinct)
    except TypeError:
        labels = list(dict.fromkeys(t for t, ok in zip(values, known) if ok))
    position = {label: k for k, label in enumerate(labels)}
    codes = [position[t] if ok else -1 for t, ok in zip(values, known)]
    return np.array(codes, dtype=np.intp), labels


def _columns(data):
    values = np.asarray(data, dtype=float)
    return values[:, None] if values.ndim == 1 else values


def _residuals(values, method, codes=None, data=None):
    """Residuals of ``neutralize`` on arrays: ``values`` (n,), ``codes`` the
    industry label codes of ``_label_codes``, ``data`` the exposures (n,) or
    (n, k). Industry dummies come in label order; without them the fit takes a
    constant column, as log caps and style exposures are far from centred."""
    n = len(values)
    if method in _MARKET_METHODS:
        with np.errstate(divide="ignore"):
            exposures = np.log(_columns(data))
    elif method in _STYLE_METHODS:
        exposures = _columns(data)
    else:
        exposures = np.empty((n, 0))
    if method.startswith("industry"):
        present = np.unique(codes[codes >= 0])
        extra = codes[:, None] == present[None, :]
    else:
        extra = np.ones((n, 1))
    x = np.hstack([exposures, extra]).astype(float)
    y = np.array(values, dtype=float)
    # an infinite value (the log of a zero cap) cannot take part in the fit
    y[np.isinf(y)] = np.nan
    x[np.isinf(x)] = np.nan
    return calc_residuals(y[None, :], x[None, :, :])[0]


def _known(method):
    """Whether ``method`` names a neutralization; None and "none" leave the values as they are."""
    return method is None or (isinstance(method, str) and (method == "none" or method in _METHODS))


def neutralize(series, method, industry_tag=None, data=None):
    if not _known(method):
        raise InvalidArgument("invalid neutralization method: {!r}. valid methods: {}".format(
            method, [None, "none"] + list(_METHODS)))
    if industry_tag is not None:
        industry_tag = industry_tag.reindex(series.index)
    if data is not None:
        data = data.reindex(series.index)
    if method not in _METHODS:
        return series.copy()
    codes = _label_codes(industry_tag)[0] if method.startswith("industry") else None
    if method != "industry":
        # a missing data argument fails here, on its first use
        data = data.to_numpy()
    return pd.Series(_residuals(series.to_numpy(dtype=float), method, codes, data), index=series.index)
