"""Neutralization of one cross-section by least squares on its exposures."""
import pandas as pd
import numpy as np
import statsmodels.api as st


def neutralize(series, method, industry_tag=None, data=None):
    if industry_tag is not None:
        industry_tag = industry_tag.reindex(series.index)
    if data is not None:
        data = data.reindex(series.index)

    def _get_industry_df():
        labels = list(set(industry_tag))
        # One integer dummy column per label; an untagged row is all 0 (NaN equals nothing).
        dummies = np.zeros((len(series.index), len(labels)), dtype=int)
        for k, label in enumerate(labels):
            dummies[:, k] = (industry_tag == label).to_numpy()
        return pd.DataFrame(dummies, index=series.index, columns=labels)

    if method == "market":
        model = st.OLS(series, data.apply(np.log), missing="drop")
    elif method == "industry_market":
        model = st.OLS(series, pd.concat([data.apply(np.log), _get_industry_df()], axis=1),
                       missing="drop")
    elif method == "industry":
        model = st.OLS(series, _get_industry_df(), hasconst=False, missing="drop")
    elif method == "style":
        model = st.OLS(series, data, missing="drop")
    elif method == "industry_style":
        model = st.OLS(series, pd.concat([data, _get_industry_df()], axis=1), hasconst=False,
                       missing="drop")
    else:
        model = None
    resid = series if model is None else model.fit().resid
    return resid.reindex(series.index)
