import numpy as np
import pandas as pd
from functools import partial
from numbers import Real as _Real

from velmora.interface import (AbstractFactor, _OPERATORS, _operator_name, _not_a_factor, _check_flags,
                               _whole_count)
from velmora._frames import float_frame, float_values, one_float_block
from velmora._memo import Memo, store_stamp

__all__ = [
    "RANK",
    "SCALE",
    "DEMEAN",
    "CS_ZSCORE",
    "QUANTILE",
    "TOP",
    "BOTTOM",
    "INDUSTRY_NEUTRALIZE",
    "CS_REGRESSION_RESIDUAL",
    "CS_FILLNA",
    "SYMMETRIC_ORTH",
]


class CrossSectionalFactor(AbstractFactor):
    def __hash__(self):
        return id(self)

    def execute(self, *frames):
        raise NotImplementedError

    @property
    def sub_factors(self):
        raise NotImplementedError

    @property
    def expr(self):
        return self

    @property
    def dependencies(self):
        return [self]


def _check_sub_factors(func, factors, named, rest=None):
    """Refuses a sub-factor that is no factor, naming the operator of ``func``
    (of its function, for a partial) and the argument: one of ``named``, then
    ``rest`` indexed. The error is the one reading its shift gave."""
    for i, factor in enumerate(factors):
        if not isinstance(factor, AbstractFactor):
            name = named[i] if i < len(named) else "{}[{}]".format(rest, i - len(named))
            raise AttributeError(_not_a_factor(_operator_name(getattr(func, "func", func)), name, factor))


class UnaryCrossSectionalFactor(CrossSectionalFactor):
    def __init__(self, func, factor, *args, **kwargs):
        _check_sub_factors(func, [factor], ["factor"])
        self._func = func
        self._factor = factor
        self._args = args
        self._kwargs = kwargs

    def __repr__(self):
        return "CrossSectional({}, {!r})".format(self._func.__name__, self._factor)

    def execute(self, *frames):
        return self._func(*frames, *self._args, **dict(self._kwargs))

    @property
    def sub_factors(self):
        return [self._factor]

    @property
    def shift(self):
        return self._factor.shift


def _finite_only(df):
    # Row statistics skip infinities the way they skip NaN.
    return df.replace([np.inf, -np.inf], np.nan)


def _native_rank(df, kwargs, pct=True):
    # pandas' own ranks, bit for bit, for the float frames the engine hands over
    if set(kwargs) - {"method", "ascending"}:
        return None
    method = kwargs.get("method", "average")
    ascending = kwargs.get("ascending", True)
    if method not in ("average", "min", "max", "first", "dense") or type(ascending) is not bool:
        return None
    values = float_values(df)
    if values is None:
        return None
    from velmora._core import cross_section

    values = cross_section.rank(values, method, ascending, pct)
    return float_frame(values, df.index, df.columns)


def rank(df, **kwargs):
    ranked = _native_rank(df, kwargs)
    if ranked is not None:
        return ranked
    return df.rank(axis=1, pct=True, **kwargs)


def RANK(factor, method="average", ascending=True):
    """
    截面排名，返回百分比排名 (0, 1]。

    :param factor: 因子
    :param method: 相同值的排名方式：average, min, max, first, dense
    :param ascending: 是否升序
    """
    if method not in ("average", "min", "max", "first", "dense"):
        raise ValueError(
            "invalid method value({}), valid: {}".format(method, "first, min, max, average, dense")
        )
    if not isinstance(ascending, bool):
        raise ValueError("invalid ascending value({}), should be True/False".format(ascending))
    return UnaryCrossSectionalFactor(rank, factor, method=method, ascending=ascending)


def _stored_by_instrument(df):
    # The values (dates x instruments) of a frame held as one float64 block
    # stored instrument after instrument, as the engine's frames are; pandas
    # sums such a block's rows in column order.
    if type(df) is not pd.DataFrame or df.shape[0] < 6 or not df.shape[1]:
        return None
    block = one_float_block(df)
    if block is None or not block.flags.c_contiguous:
        return None
    return block.T


def _same_bits(a, b):
    nan = np.isnan(a)
    return np.array_equal(nan, np.isnan(b)) and np.array_equal(a[~nan].view(np.int64), b[~nan].view(np.int64))


# one entry: whether the native row statistics are proven
_NORMALISE_PROVEN = Memo(1)


def _normalise_proven():
    # Whether this pandas computes the row statistics as the native kernel
    # does: checked once on a frame whose sums depend on the order.
    proven = _NORMALISE_PROVEN.get("rows")
    if proven is None:
        rng = np.random.default_rng(17)
        x = rng.standard_normal((8, 40)) * 10.0 ** rng.uniform(-3, 3, (8, 40))
        x[1, 3], x[2, 5], x[3] = np.nan, -np.inf, 1e9 + rng.standard_normal(40)
        x[4, :] = -0.0
        df = pd.DataFrame(x)
        proven = True
        for how, pandas_road in (("scale", _scale_rows), ("demean", _demean_rows), ("zscore", _zscore_rows)):
            native = _native_normalise(df, how, 1, check=False)
            proven &= native is not None and _same_bits(native.to_numpy(), pandas_road(df).to_numpy())
        _NORMALISE_PROVEN.put("rows", proven)
    return proven


def _native_normalise(df, how, to, check=True):
    # the pandas road's result, bit for bit, or None where it is not proven
    if type(to) not in (int, float) or (type(to) is int and abs(to) > 2 ** 53):
        return None
    values = _stored_by_instrument(df)
    if values is None or (check and not _normalise_proven()):
        return None
    from velmora._core import cross_section

    out, overflow = cross_section.normalise(values, how, float(to))
    if overflow:
        # pandas warns about it: let pandas compute
        return None
    return float_frame(out, df.index, df.columns)


def _scale_rows(df, to=1):
    total = _finite_only(df).abs().sum(axis=1)
    return df.divide(total, axis="index") * to


def scale(df, to=1):
    scaled = _native_normalise(df, "scale", to)
    if scaled is not None:
        return scaled
    return _scale_rows(df, to)


def SCALE(factor, to=1):
    """
    截面缩放，使每日各股票因子值的绝对值之和等于 to。
    """
    if to <= 0:
        raise ValueError("scale target should be greater than 0")
    return UnaryCrossSectionalFactor(scale, factor, to=to)


def _demean_rows(df):
    mean = _finite_only(df).mean(axis=1)
    return df.subtract(mean, axis="index")


def demean(df):
    centred = _native_normalise(df, "demean", 1)
    if centred is not None:
        return centred
    return _demean_rows(df)


def DEMEAN(factor):
    """
    截面去均值。
    """
    return UnaryCrossSectionalFactor(demean, factor)


def _zscore_rows(df):
    finite = _finite_only(df)
    deviation = df.subtract(finite.mean(axis=1), axis="index")
    return deviation.divide(finite.std(axis=1), axis="index")


def zscore(df):
    scores = _native_normalise(df, "zscore", 1)
    if scores is not None:
        return scores
    return _zscore_rows(df)


def CS_ZSCORE(factor):
    """
    截面标准化：减去截面均值，除以截面标准差。
    """
    return UnaryCrossSectionalFactor(zscore, factor)


def _edges_coincide(s, bins):
    # The cut's own edges, duplicates dropped: fewer than bins + 1 of them
    # means the values cannot be split into that many groups.
    try:
        edges = pd.qcut(s, bins, labels=False, retbins=True, duplicates="drop")[1]
    except (ValueError, TypeError):
        return False
    return len(edges) < bins + 1


def cut_wrapper(s, bins, labels):
    if s.isna().all():
        return pd.Series(np.nan, index=s.index, dtype=float)
    try:
        return pd.qcut(s, bins, labels)
    except ValueError:
        # Values that cannot be split into distinct groups (one value, all
        # equal, ties, infinite edges) give no group numbers on that date.
        if _edges_coincide(s, bins):
            return pd.Series(np.nan, index=s.index, dtype=float)
        raise


_OWN_CUT_WRAPPER = cut_wrapper


def _qcut_probabilities(bins):
    # qcut's quantiles for an integer count, rounded up where not exact
    quantiles = np.linspace(0, 1, bins + 1)
    np.putmask(quantiles, bins * quantiles != np.arange(bins + 1), np.nextafter(quantiles, 1))
    return quantiles


# number of groups -> whether its native cuts are proven
_QUANTILE_PROVEN = Memo(64)


def _quantile_proven(bins):
    # Whether this pandas cuts as the native kernel does, checked once per
    # count on rows whose values fall on or next to the edges.
    proven = _QUANTILE_PROVEN.get(bins)
    if proven is None:
        rng = np.random.default_rng(bins)
        width = 3 * bins + 5
        rows = [np.arange(float(m)).tolist() + [np.nan] * (width - m) for m in range(1, width + 1, 1 + width // 40)]
        rows += (rng.integers(0, 4, (8, width)) * 0.1).tolist() + rng.standard_normal((8, width)).tolist()
        df = pd.DataFrame(rows)
        labels = list(range(1, bins + 1))
        native = _native_quantile(df, bins, True, check=False)
        cuts = df.apply(lambda s: _OWN_CUT_WRAPPER(s, bins, labels), axis="columns").astype(float)
        proven = _QUANTILE_PROVEN.put(bins, native is not None and _same_bits(native.to_numpy(), cuts.to_numpy()))
    return proven


def _native_quantile(df, bins, ascending, check=True):
    # the row cuts' labels, bit for bit, or None where they are not proven
    if cut_wrapper is not _OWN_CUT_WRAPPER or type(bins) is not int or bins < 2:
        return None
    values = float_values(df)
    if values is None or (check and not _quantile_proven(bins)):
        return None
    from velmora._core import cross_section

    out, unsure = cross_section.quantile(values, _qcut_probabilities(bins), bool(ascending))
    if unsure.any():
        labels = list(range(1, bins + 1))
        if not ascending:
            labels.reverse()
        for i in np.flatnonzero(unsure):
            out[i] = np.asarray(cut_wrapper(df.iloc[i], bins, labels), dtype=float)
    return float_frame(out, df.index, df.columns)


def _groups_fit(df, bins):
    """Refuses more groups than both the instruments (columns) of ``df`` and
    the default 5, which runs on any frame (groups the stocks cannot fill are
    left empty): no date can fill them, while the work grows with the count."""
    most = max(df.shape[1], 5)
    if isinstance(bins, _Real) and bins > most:
        raise ValueError("QUANTILE: bins asks for {} groups of the {} instruments of the frame: no date can fill "
                         "them; expect at most {}".format(bins, df.shape[1], most))


def quantile(df, bins=5, ascending=True):
    _groups_fit(df, bins)
    labels = list(range(1, bins + 1))
    if not ascending:
        labels.reverse()
    if len(df.index) == 0:
        return pd.DataFrame(np.empty(df.shape), index=df.index, columns=df.columns)
    groups = _native_quantile(df, bins, ascending)
    if groups is not None:
        return groups
    result = df.apply(lambda s: cut_wrapper(s, bins, labels), axis="columns")
    return result.astype(float)


def QUANTILE(factor, bins=5, ascending=True):
    """
    截面分组：按因子值把每日的股票等分为 bins 组，返回组号 (1 到 bins)。

    bins 为正整数 (numpy 整数亦可)，且不多于截面的股票数 (或默认的 5)。
    """
    if isinstance(bins, _Real) and not isinstance(bins, (bool, np.bool_)) and bins <= 0:
        raise ValueError("bins should be greater than 0, got {}".format(bins))
    bins = _whole_count(bins, "QUANTILE: bins", 1)
    _check_flags(ascending=ascending)
    return UnaryCrossSectionalFactor(quantile, factor, bins=bins, ascending=ascending)


def _mark_ranked(df, threshold, pct, ascending):
    if pct:
        threshold = threshold / 100.0
    ranks = None
    if type(pct) is bool:
        ranks = _native_rank(df, {"method": "first", "ascending": ascending}, pct)
    if ranks is None:
        ranks = df.rank(axis=1, method="first", ascending=ascending, pct=pct)
    return (ranks <= threshold).astype(np.int64)


def top(df, threshold=50, pct=False):
    return _mark_ranked(df, threshold, pct, ascending=False)


def bottom(df, threshold=50, pct=False):
    return _mark_ranked(df, threshold, pct, ascending=True)


def TOP(factor, threshold=50, pct=False):
    """
    截面因子值最大的 threshold 只股票 (pct 为真时为前 threshold%) 记为 1，其余记为 0。
    """
    _check_flags(pct=pct)
    return UnaryCrossSectionalFactor(top, factor, threshold=threshold, pct=pct)


def BOTTOM(factor, threshold=50, pct=False):
    """
    截面因子值最小的 threshold 只股票 (pct 为真时为前 threshold%) 记为 1，其余记为 0。
    """
    _check_flags(pct=pct)
    return UnaryCrossSectionalFactor(bottom, factor, threshold=threshold, pct=pct)


_INDUSTRY_SOURCES = ("sws", "citics", "citics_2019", "jy")


# (source, date, number of labels, client call) -> (labels, codes) of the latest
# questions, kept with the store: every cross-section of an evaluation, and
# every evaluation over the same instruments and dates, asks the same one
_codes_seen = Memo(16)


def _industry_codes(df, source):
    """Each column's industry group on the frame's last date (read-only)."""
    import tessavo

    date = df.index[-1]
    columns = df.columns
    ask = tessavo.get_instrument_industry
    stamp = store_stamp()
    try:
        key = (source, date, len(columns), ask)
        seen = _codes_seen.fresh(key, stamp)
    except TypeError:
        key = seen = None
    if seen is not None and (columns.is_(seen[0]) or columns.equals(seen[0])):
        return seen[1]
    # the labels as list() gives them, without iterating the index
    answer = ask(columns.tolist(), source=source, date=date)
    names = answer["first_industry_name"].reindex(columns)
    # One code per industry; instruments without an industry form one group
    # of their own.
    codes, _ = pd.factorize(names.to_numpy(dtype=object, na_value=None), use_na_sentinel=False)
    codes = codes.astype(np.int64, copy=False)
    codes.flags.writeable = False
    if key is not None:
        _codes_seen.keep(key, (columns, codes), stamp)
    return codes


def _by_industry(df, source, kernel_name):
    from velmora._core import cross_section

    codes = _industry_codes(df, source)
    if (
        kernel_name == "fill"
        and one_float_block(df) is None
        and all(isinstance(t, np.dtype) and t.kind in "biu" for t in df.dtypes)
    ):
        # Integer and boolean columns hold no missing value: nothing to fill.
        return df.copy()
    # float frames read in place (the engine's), others converted
    values = float_values(df)
    if values is None:
        values = df.to_numpy(dtype=np.float64, na_value=np.nan)
    out = getattr(cross_section, kernel_name)(values, codes)
    # a new array stored column after column, as the frame keeps it
    return float_frame(out, df.index, df.columns)


def industry_neutralize(df, source="citics_2019"):
    return _by_industry(df, source, "neutralize")


def INDUSTRY_NEUTRALIZE(factor, source="citics_2019"):
    """
    行业中性化：每日减去所属一级行业的因子均值。

    :param factor: 因子
    :param source: 行业分类来源：sws, citics, citics_2019, jy
    """
    print(">>> industry nuetralize with source = {}".format(source))
    assert source in _INDUSTRY_SOURCES
    return UnaryCrossSectionalFactor(industry_neutralize, factor, source)


class CombinedCrossSectionalFactor(CrossSectionalFactor):
    def __init__(self, func, *factors):
        _check_sub_factors(func, factors, *_SUB_FACTORS.get(getattr(func, "func", func), ([], "factors")))
        self._func = func
        self._factors = factors
        self._shift = max(f.shift for f in factors)

    @property
    def shift(self):
        return self._shift

    @property
    def sub_factors(self):
        return self._factors

    def execute(self, *frames):
        return self._func(*frames)

    def __repr__(self):
        return "CrossSectional({}, {})".format(self._func, self._factors)


def regression(Y, *X, add_const=True):
    y_values = Y.values
    x_values = [x.values for x in X]
    result = np.empty(Y.shape, dtype=np.float64)
    result.fill(np.nan)
    for i in range(len(Y)):
        mask = np.isfinite(y_values[i])
        for xv in x_values:
            mask &= np.isfinite(xv[i])
        columns = [xv[i][mask] for xv in x_values]
        if add_const:
            columns.append(np.ones(np.count_nonzero(mask)))
        x = np.vstack(columns).T
        y = y_values[i][mask]
        # Minimum-norm least squares on the design itself: the normal
        # equations square its condition number and lose the fit for
        # regressors of large scale (market values, say).
        a = np.linalg.lstsq(x, y, rcond=None)[0]
        result[i, mask] = y - np.dot(x, a)
    return pd.DataFrame(result, index=Y.index, columns=Y.columns)


def CS_REGRESSION_RESIDUAL(Y, *X, add_const=True):
    """
    截面拟合回归，返回残差。

    :param Y: 拟合目标因子
    :param X: 回归因子，至少一个
    :param add_const: 是否添加常数项：True 时求解 X·theta + C = Y，False 时求解 X·theta = Y
    :return: CombinedCrossSectionalFactor

    示例::

        >>> CS_REGRESSION_RESIDUAL(Factor('close'), Factor('open'))
        CrossSectional(functools.partial(<function regression at 0x...>, add_const=True), (Factor('close'), Factor('open')))
    """
    if not X:
        raise ValueError("CS_REGRESSION: at least one X required")
    _check_flags(add_const=add_const)
    return CombinedCrossSectionalFactor(partial(regression, add_const=add_const), Y, *X)


def fillna(df, source="citics_2019"):
    return _by_industry(df, source, "fill")


def CS_FILLNA(factor, source="citics_2019"):
    """
    行业均值填充：每日以所属一级行业的因子均值填充缺失值。

    :param factor: 因子
    :param source: 行业分类来源：sws, citics, citics_2019, jy
    """
    assert source in _INDUSTRY_SOURCES
    return UnaryCrossSectionalFactor(fillna, factor, source)


def _symmetric_orth(df):
    values = df.droplevel(0)
    x = values.to_numpy(dtype=np.float64)
    n_obs, n_inputs = x.shape
    # Too few instruments, or inputs that are not independent on this date,
    # leave the scatter matrix singular: that date has no result.
    if n_obs <= n_inputs:
        return pd.Series(np.nan, index=values.index)
    m = (n_obs - 1) * np.atleast_2d(np.cov(x.T))
    if not np.isfinite(m).all():
        return pd.Series(np.nan, index=values.index)
    d, u = np.linalg.eigh(m)
    if d[0] <= d[-1] * n_inputs * np.finfo(np.float64).eps:
        return pd.Series(np.nan, index=values.index)
    s = (u * d ** -0.5) @ u.T
    return pd.DataFrame(x @ s, index=values.index).sum(axis=1)


def symmetric_orth(*dfs):
    index = dfs[0].index
    columns = dfs[0].columns
    # a repeated instrument counts once and takes its first occurrence's values
    scores = [zscore(df.loc[:, ~df.columns.duplicated()]) for df in dfs]
    long = pd.concat(dict(enumerate(scores))).stack().unstack(level=0)
    # An infinite z-score is no value either.
    long = long[np.isfinite(long.to_numpy(dtype=np.float64)).all(axis=1)]
    if long.empty:
        return pd.DataFrame(np.nan, index=index, columns=columns)
    long.index = long.index.remove_unused_levels()
    result = long.groupby(level=0).apply(_symmetric_orth)
    if isinstance(result, pd.Series):
        result = result.unstack(level=1)
    return result.reindex(index=index, columns=columns).astype(np.float64)


def SYMMETRIC_ORTH(X1, X2, *X):
    """
    对称正交：每日对各因子做截面标准化后进行对称正交，再等权相加。

    :param X1: 因子
    :param X2: 因子
    :param X: 更多因子
    """
    return CombinedCrossSectionalFactor(symmetric_orth, X1, X2, *X)


# kernel -> the operator named in the errors about its sub-factors
_OPERATORS.update({
    rank: "RANK", scale: "SCALE", demean: "DEMEAN", zscore: "CS_ZSCORE", quantile: "QUANTILE", top: "TOP",
    bottom: "BOTTOM", industry_neutralize: "INDUSTRY_NEUTRALIZE", fillna: "CS_FILLNA",
    regression: "CS_REGRESSION_RESIDUAL", symmetric_orth: "SYMMETRIC_ORTH",
})

# the sub-factors of the combined kernels as their operators name them: the
# named ones, then the name of the rest
_SUB_FACTORS = {regression: (["Y"], "X"), symmetric_orth: (["X1", "X2"], "X")}
