import os
import subprocess
import sys

import pytest

import velmora
import velmora.leaf as leaf
from velmora.interface import LeafFactor
from velmora.leaf import Factor, Fundamentals, Pricing, _Factor

# fresh interpreters run from the tests' folder, on the package under test
_TESTS = os.path.dirname(os.path.abspath(__file__))
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))

PRICING = (
    "open", "close", "high", "low", "volume", "total_turnover",
)

FUNDAMENTALS = (
    "num_trades", "pe_ratio", "pb_ratio", "market_cap", "a_share_market_val",
    "a_share_market_val_2", "ev", "ev_2", "ev_to_ebit", "dividend_yield", "pe_ratio_1",
    "peg_ratio", "ps_ratio", "ebitda", "invested_capital", "fcff", "fcfe",
    "depreciation_and_amortization", "adjusted_return_on_equity_average",
    "annual_return_on_equity", "annual_return_on_asset", "annual_return_on_asset_net_profit",
    "debt_to_equity_ratio", "equity_to_debt_ratio", "equity_to_interest_bearing_debt",
    "inc_revenue", "du_asset_turnover_ratio", "earnings_per_share",
    "fully_diluted_earnings_per_share", "diluted_earnings_per_share",
    "adjusted_earnings_per_share", "adjusted_fully_diluted_earnings_per_share",
    "adjusted_diluted_earnings_per_share", "book_value_per_share", "operating_cash_flow_per_share",
    "operating_total_revenue_per_share", "operating_revenue_per_share",
    "capital_reserve_per_share", "earned_reserve_per_share", "undistributed_profit_per_share",
    "retained_earnings_per_share", "cash_flow_from_operations_per_share", "ebit_per_share",
    "free_cash_flow_company_per_share", "free_cash_flow_equity_per_share", "dividend_per_share",
    "return_on_equity", "return_on_equity_weighted_average", "return_on_equity_diluted",
    "adjusted_return_on_equity_weighted_average", "adjusted_return_on_equity_diluted",
    "return_on_asset", "return_on_asset_net_profit", "return_on_invested_capital",
    "net_profit_margin", "gross_profit_margin", "cost_to_sales", "net_profit_to_revenue",
    "profit_from_operation_to_revenue", "ebit_to_revenue", "expense_to_revenue",
    "operating_profit_to_profit_before_tax", "invesment_profit_to_profit_before_tax",
    "non_operating_profit_to_profit_before_tax", "income_tax_to_profit_before_tax",
    "adjusted_profit_to_total_profit", "debt_to_asset_ratio", "equity_multiplier",
    "current_asset_to_total_asset", "non_current_asset_to_total_asset",
    "interest_bearing_debt_to_capital", "current_debt_to_total_debt",
    "non_current_debt_to_total_debt", "current_ratio", "quick_ratio", "super_quick_ratio",
    "ebit_to_debt", "ocf_to_debt", "ocf_to_interest_bearing_debt", "ocf_to_current_ratio",
    "ocf_to_net_debt", "time_interest_earned_ratio", "account_payable_turnover_rate",
    "account_payable_turnover_days", "account_receivable_turnover_days", "inventory_turnover",
    "account_receivable_turnover_rate", "current_asset_turnover", "fixed_asset_turnover",
    "total_asset_turnover", "inc_earnings_per_share", "inc_diluted_earnings_per_share",
    "inc_operating_revenue", "inc_gross_profit", "inc_profit_before_tax", "inc_net_profit",
    "inc_adjusted_net_profit", "inc_cash_from_operations", "inc_return_on_equity",
    "inc_book_per_share", "inc_total_asset", "du_return_on_equity", "du_equity_multiplier",
    "du_profit_margin", "du_return_on_sales", "non_recurring_profit_and_loss",
    "adjusted_net_profit", "ebit", "working_capital", "net_working_capital", "retained_earnings",
    "interest_bearing_debt", "net_debt", "non_interest_bearing_current_debt",
    "non_interest_bearing_non_current_debt", "non_operating_net_profit", "other_operating_income",
    "inventory_shrinkage", "operating_expense", "investment_income", "subsidy_income",
    "pnl_adjustment", "profit_from_ma", "retained_profit_at_beginning",
    "profit_available_for_distribution", "statutory_welfare_reserve",
    "staff_incentive_welfare_reserve", "profit_available_for_owner_distribution",
    "preferred_stock_dividends", "ordinary_stock_dividends", "revenue", "operating_revenue",
    "sales_discount", "total_expense", "cost_of_goods_sold", "sales_tax", "gross_profit",
    "selling_expense", "ga_expense", "financing_expense", "exchange_gains_or_losses",
    "asset_depreciation", "profit_from_operation", "non_operating_revenue",
    "non_operating_expense", "disposal_loss_on_asset", "profit_before_tax", "income_tax",
    "unrealised_investment_losses", "income_tax_refund", "net_profit", "net_profit_parent_company",
    "enterprise_expansion_reserve", "other_surplus_reserve", "basic_earnings_per_share",
    "other_income", "total_income", "total_income_parent_company", "total_income_minority", "cash",
    "financial_asset_held_for_trading", "cash_equivalent", "bill_receivable",
    "devidend_receivable", "interest_receivable", "bad_debt_reserve", "prepayment",
    "subsidy_receivable", "prepaid_tax", "inventory", "deferred_expense", "contract_work",
    "long_term_debt_due_one_year", "non_current_debt_due_one_year", "other_current_assets",
    "current_assets", "financial_asset_available_for_sale", "financial_asset_hold_to_maturity",
    "real_estate_investment", "long_term_equity_investment", "long_term_receivables",
    "net_long_term_equity_investment", "engineer_material", "construction_in_progress",
    "fixed_asset_to_be_disposed", "capitalized_biological_assets", "oil_and_gas_assets",
    "intangible_assets", "impairment_intangible_assets", "goodwill", "long_term_deferred_expenses",
    "deferred_income_tax_assets", "other_non_current_assets", "non_current_assets", "total_assets",
    "short_term_loans", "financial_liabilities", "notes_payable", "accts_payable",
    "advance_from_customers", "proxy_sale_revenue", "payroll_payable", "dividend_payable",
    "tax_payable", "interest_payable", "other_fees_payable", "other_payable", "short_term_debt",
    "accrued_expense", "estimated_liabilities", "deferred_income", "other_current_liabilities",
    "current_liabilities", "long_term_loans", "bond_payable", "long_term_payable",
    "grants_received", "deferred_income_tax_liabilities", "other_non_current_liabilities",
    "non_current_liabilities", "total_liabilities", "paid_in_capital", "investment_refund",
    "capital_reserve", "surplus_reserve", "unrealised_investment_loss", "undistributed_profit",
    "equity_parent_company", "total_equity", "minority_interest", "total_equity_and_liabilities",
    "provision", "deferred_revenue", "current_investment", "current_investment_reserve",
    "net_current_investment", "accts_receivable", "other_accts_receivable", "net_accts_receivable",
    "other_receivables", "inventory_depreciation_reserve", "net_inventory",
    "long_term_debt_investment", "other_long_term_investment", "long_term_investment",
    "provision_long_term_investment", "net_long_term_debt_investment", "net_long_term_investment",
    "cost_fixed_assets", "accumulated_depreciation", "net_val_fixed_assets",
    "depreciation_reserve", "net_fixed_assets", "total_fixed_assets", "deferred_charges",
    "other_long_term_assets", "total_intangible_and_other_assets", "walfare_payable",
    "internal_accts_payable", "long_term_liabilities_due_one_year", "housing_revolving_funds",
    "other_long_term_liabilities", "long_term_liabilities", "statutory_reserve", "rental_cash",
    "refunds_of_vat", "refunds_of_other_taxes", "cash_paid_for_rental",
    "cash_received_from_disposal_of_investment", "cash_received_from_dividend",
    "cash_received_from_interest", "cash_paid_for_asset", "cash_received_from_equity_investors",
    "cash_received_from_debt_investors", "cash_received_from_sales_of_goods", "refunds_of_taxes",
    "cash_from_other_operating_activities", "cash_from_operating_activities",
    "cash_paid_for_goods_and_services", "cash_paid_for_employee", "cash_paid_for_taxes",
    "cash_paid_for_other_operation_activities", "cash_paid_for_operation_activities",
    "cash_flow_from_operating_activities", "cash_received_from_disposal_of_asset",
    "cash_received_from_other_investment_activities", "cash_received_from_investment_activities",
    "cash_paid_to_acquire_investment", "cash_paid_for_other_investment_activities",
    "cash_paid_for_investment_activities", "cash_flow_from_investing_activities",
    "cash_received_from_investors", "cash_received_from_financial_institution_borrows",
    "cash_received_from_other_financing_activities", "cash_received_from_financing_activities",
    "cash_paid_for_debt", "cash_paid_for_dividend_and_interest",
    "cash_paid_for_other_financing_activities", "cash_paid_to_financing_activities",
    "cash_flow_from_financing_activities", "capital",
)

ODD_SPELLINGS = [
    # field key as served, common English form
    ("invesment_profit_to_profit_before_tax", "investment_profit_to_profit_before_tax"),
    ("devidend_receivable", "dividend_receivable"),
    ("walfare_payable", "welfare_payable"),
]


def _fields(catalogue):
    return [name for name in vars(catalogue) if not name.startswith("__")]


def test_field_lists():
    assert len(PRICING) == 6 and len(FUNDAMENTALS) == 301
    assert len(set(PRICING + FUNDAMENTALS)) == 307
    assert FUNDAMENTALS.index("invesment_profit_to_profit_before_tax") == 62
    assert FUNDAMENTALS.index("devidend_receivable") == 163
    assert FUNDAMENTALS.index("walfare_payable") == 257
    assert FUNDAMENTALS[-1] == "capital"


@pytest.mark.parametrize("catalogue, names", [(Pricing, PRICING), (Fundamentals, FUNDAMENTALS)])
def test_catalogue_attributes_in_order_are_the_shared_leaves(catalogue, names):
    assert _fields(catalogue) == list(names)
    for name in names:
        attr = getattr(catalogue, name)
        assert type(attr) is _Factor
        assert attr is Factor(name)
        assert attr.name == name
    assert catalogue.__doc__ is None
    assert catalogue.__bases__ == (object,)
    assert type(catalogue) is type


def test_fresh_import_registers_the_catalogue_in_order():
    code = (
        "import sys\n"
        "import velmora.leaf as leaf\n"
        "print(repr(list(leaf._factors)))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=_TESTS, env=dict(os.environ, PYTHONPATH=_PACKAGE_ROOT)).stdout
    assert eval(out) == list(PRICING + FUNDAMENTALS)


@pytest.mark.parametrize("catalogue, name", [
    (Pricing, "num_trades"),
    (Fundamentals, "close"),
    (Pricing, "close_unadjusted"),
] + [(Fundamentals, common) for _, common in ODD_SPELLINGS])
def test_missing_attributes(catalogue, name):
    with pytest.raises(AttributeError):
        getattr(catalogue, name)


@pytest.mark.parametrize("odd, common", ODD_SPELLINGS)
def test_odd_spellings_are_kept(odd, common):
    assert getattr(Fundamentals, odd).name == odd
    assert not hasattr(Fundamentals, common)


def test_no_unadjusted_fields_but_factor_accepts_them():
    assert not [n for n in PRICING + FUNDAMENTALS if n.endswith("_unadjusted")]
    leaf_ = Factor("close_unadjusted")
    assert leaf_.name == "close_unadjusted" and leaf_ is not Pricing.close


def test_every_field_factor_reads_is_listed_and_read_alike():
    # the client's list of fields is the one the docstring and the README point to
    import numpy as np
    import tessavo
    from velmora.engine_v2 import execute_factor
    from velmora.engine_v2.sovrika import PRICING_FACTORS

    listed = set(tessavo.get_all_factor_names())
    catalogued = {f.name for c in (Pricing, Fundamentals) for f in vars(c).values() if isinstance(f, _Factor)}
    read = {f.name for f in PRICING_FACTORS}
    assert read > {"close_unadjusted", "volume_unadjusted"}
    assert read | catalogued <= listed
    end = tessavo.get_previous_trading_date(tessavo.get_latest_trading_date(), 3)
    start = tessavo.trading_date_offset(end, -8)
    codes = ["000001.XSHE", "600000.XSHG"]
    for name in sorted(n for n in read if n.endswith("_unadjusted")):
        got = execute_factor(Factor(name), codes, start, end)
        # a day without trading is NaN in the evaluation
        served = tessavo.get_factor(codes, name, start, end).reindex_like(got).where(got.notna())
        assert got.notna().to_numpy().any()
        np.testing.assert_array_equal(got.to_numpy(), served.to_numpy(), err_msg=name)


def test_near_namesakes_are_distinct_leaves():
    a = Fundamentals.unrealised_investment_losses
    b = Fundamentals.unrealised_investment_loss
    assert a is not b
    assert (a == b) is False


def test_star_import():
    names = {}
    exec("from velmora.leaf import *", names)
    assert sorted(k for k in names if k != "__builtins__") == ["Factor", "Fundamentals", "Pricing"]
    assert leaf.__all__ == ["Pricing", "Fundamentals", "Factor"]


# ---------------------------------------------------------------- Factor

def test_factor_shares_one_object_per_name():
    assert Factor("close") is Factor(name="close") is Pricing.close
    direct = _Factor("close")
    assert direct is not Factor("close")
    assert leaf._factors["close"] is not direct
    assert "built_directly" not in leaf._factors
    _Factor("built_directly")
    assert "built_directly" not in leaf._factors
    assert direct == Factor("close") and Factor("close") == direct
    assert hash(direct) == hash(Factor("close")) == hash("close")
    assert len({direct, Factor("close")}) == 1
    assert leaf._factors["close"] is Pricing.close


@pytest.mark.parametrize("a, b, equal", [
    (Factor("close"), Factor("open"), False),
    (Factor("close"), "close", False),
    ("close", Factor("close"), False),
    (Factor("close"), LeafFactor(), False),
    (_Factor(1), _Factor(1.0), True),
])
def test_leaf_equality(a, b, equal):
    assert (a == b) is equal


def test_not_equal_builds_a_node():
    node = Factor("close") != Factor("open")
    assert repr(node) == "not_equal(Factor('close'), Factor('open'))"
    assert node.dependencies == [Factor("close"), Factor("open")]


@pytest.mark.parametrize("name, build, text", [
    ("close", Factor, "Factor('close')"),
    ("private.alpha", Factor, "Factor('private.alpha')"),
    (1, _Factor, "Factor(1)"),
])
def test_leaf_text_and_protocol(name, build, text):
    node = build(name)
    assert node.name == name
    assert repr(node) == str(node) == text
    assert node.expr is node
    assert node.dependencies == [node] and node.dependencies is not node.dependencies
    assert node.shift == 0
    assert repr(node + 1) == "add({}, 1)".format(text)


@pytest.mark.parametrize("name, shown", [
    (["close"], "['close'] of type list"),
    (5, "5 of type int"),
    (None, "None of type NoneType"),
    (b"close", "b'close' of type bytes"),
    (("close",), "('close',) of type tuple"),
])
def test_name_that_is_no_string_is_refused_and_not_stored(name, shown):
    before = dict(leaf._factors)
    with pytest.raises(TypeError) as info:
        Factor(name)
    assert str(info.value) == "Factor: a leaf is named by a string, the field name such as 'close', got " + shown
    assert leaf._factors == before


def test_get_series_passes_the_name():
    class Source:
        def get_factor(self, *args, **kwargs):
            self.call = (args, kwargs)
            return "values"

    source = Source()
    assert Fundamentals.pe_ratio.get_series(source, "000001.XSHE", "20240105", 10) == "values"
    assert source.call == (("000001.XSHE", "pe_ratio", "20240105", 10), {})
    with pytest.raises(AttributeError):
        Pricing.close.get_series(object(), "000001.XSHE", "20240105", 10)


def test_module_frame():
    public = [n for n in vars(leaf) if not n.startswith("__")]
    assert public == ["LeafFactor", "_Factor", "_factors", "Factor", "Pricing", "Fundamentals"]
    assert _Factor.__bases__ == (LeafFactor,) and _Factor.__doc__ is None
    assert [m for m in vars(_Factor) if not m.startswith("__") or m in
            ("__init__", "__hash__", "__repr__", "__eq__")] == [
        "__init__", "__hash__", "__repr__", "get_series", "__eq__"]
