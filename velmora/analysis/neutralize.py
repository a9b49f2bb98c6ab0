"""Neutralization of one cross-section by least squares on its exposures."""
import pandas as pd
import numpy as np

from velmora.analysis.trimvel import calc_residuals


def _residuals(series, exog):
    """Least-squares residuals of ``series`` on the columns of ``exog`` (n x k),
    NaN where the value or a regressor is missing or infinite."""
    y = series.to_numpy(dtype=float, copy=True)
    x = np.array(exog, dtype=float)
    # an infinite value (the log of a zero cap) cannot take part in the fit
    y[np.isinf(y)] = np.nan
    x[np.isinf(x)] = np.nan
    return pd.Series(calc_residuals(y[None, :], x[None, :, :])[0], index=series.index)


def neutralize(series, method, industry_tag=None, data=None):
    if industry_tag is not None:
        industry_tag = industry_tag.reindex(series.index)
    if data is not None:
        data = data.reindex(series.index)

    def _get_industry_df():
        labels = list(set(industry_tag))
        # One 0/1 column per label; an untagged row is all 0 (NaN equals nothing).
        tags = industry_tag.to_numpy(dtype=object)
        return np.column_stack([tags == label for label in labels] or [np.zeros(len(tags))])

    def _columns(frame):
        values = np.asarray(frame, dtype=float)
        return values[:, None] if values.ndim == 1 else values

    def _log(frame):
        with np.errstate(divide="ignore"):
            return _columns(frame.apply(np.log))

    # Without industry dummies the fit takes a constant column: log caps and
    # style exposures are far from centred.
    const = np.ones((len(series), 1))
    if method == "market":
        exog = np.hstack([_log(data), const])
    elif method == "industry_market":
        exog = np.hstack([_log(data), _get_industry_df()])
    elif method == "industry":
        exog = _get_industry_df()
    elif method == "style":
        exog = np.hstack([_columns(data), const])
    elif method == "industry_style":
        exog = np.hstack([_columns(data), _get_industry_df()])
    else:
        return series.copy()
    return _residuals(series, exog)
