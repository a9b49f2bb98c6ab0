from collections import namedtuple
from math import inf as _inf
from numbers import Integral as _Integral

from .interface import AbstractFactor as _AbstractFactor, _operand_text
from .leaf import Factor
from .rolling import *
from .func import *
from .rolling import AVEDEV, _check_window
from .func import _average_parameters, _lag

__all__ = [
    "KDJ", "DMI", "MACD", "RSI", "BOLL", "WR", "BIAS", "ASI", "VR", "ARBR",
    "DPO", "TRIX", "BBIBOLL", "MCST", "OBOS", "LWR", "ACCER", "CYF",
    "FSL", "ADTM", "ATR", "DKX", "TAPI", "OSC", "CCI", "ROC", "MFI",
    "MARSI", "MTM", "SKD", "UDL", "CR", "MASS", "PSY", "PCNT", "CYR",
]

CLOSE = Factor("close")
OPEN = Factor("open")
HIGH = Factor("high")
LOW = Factor("low")
VOL = Factor("volume")
TURNOVER = Factor("total_turnover")
CAPITAL = Factor("capital")

# Parameter checks, made before a node is built. Each refuses what the
# operator a parameter reaches would refuse, with the same exception type,
# naming the indicator's own parameter; a numpy integer is taken as its int.


def _window(indicator, name, value):
    """A window of the rolling operators: a whole number (5.0 too) from 1 up.
    One below 1 is the ValueError its operator's evaluation would raise."""
    _check_window(indicator, value, name)
    if value < 1:
        raise ValueError("{}: {} must be at least 1 (a window of traded days), got {}".format(
            indicator, name, _operand_text(value)))
    return int(value) if isinstance(value, _Integral) else value


def _average(indicator, name, value, pole):
    """The window of a Chinese moving average (EMA_CN, SMA_CN with M = 1) or
    what it is made of: a number of at least 1, which keeps the weight in
    (0, 1], or a factor. At ``pole`` the weight divides by zero: a
    ZeroDivisionError, as the average's arithmetic raised; below 1 otherwise
    a ValueError, as the average refuses its weight."""
    _average_parameters(indicator, **{name: value})
    if isinstance(value, _AbstractFactor):
        return value
    if isinstance(value, _Integral):
        value = int(value)
    if not 1 <= value < _inf:
        error = ZeroDivisionError if value == pole else ValueError
        raise error("{}: {} must be a finite number of at least 1 (the window of a moving average), got {}".format(
            indicator, name, _operand_text(value)))
    return value


def _number(indicator, name, value):
    """A multiplier: a number (not a boolean, which would read as 1 or 0) or a factor."""
    _average_parameters(indicator, **{name: value})
    return int(value) if isinstance(value, _Integral) else value


# Formulas are kept exactly as written, operand sides and literal types
# included: they decide the node shapes and the formula texts.

KDJResult = namedtuple("KDJResult", ["K", "D", "J"])


def KDJ(N=9, M1=3, M2=3):
    """随机波动指标"""
    N, M1, M2 = _window("KDJ", "N", N), _average("KDJ", "M1", M1, 0), _average("KDJ", "M2", M2, 0)
    RSV = ((CLOSE - LLV(LOW, N)) / (HHV(HIGH, N) - LLV(LOW, N))) * 100
    K = EMA_CN(RSV, M1 * 2 - 1)
    D = EMA_CN(K, M2 * 2 - 1)
    J = (K * 3) - (D * 2)
    return KDJResult(K, D, J)


DMIResult = namedtuple("DMIResult", ["DI1", "DI2", "ADX", "ADXR"])


def DMI(M1=14, M2=6):
    """
    DMI 趋向指标
    """
    # M2 is a lag too: one below 0 is refused as a lag, as it always was
    M1, M2 = _window("DMI", "M1", M1), _window("DMI", "M2", _lag("DMI", "M2", M2))
    TR = SUM(MAX(MAX(HIGH - LOW, ABS(HIGH - REF(CLOSE, 1))), ABS(LOW - REF(CLOSE, 1))), M1)
    HD = HIGH - REF(HIGH, 1)
    LD = REF(LOW, 1) - LOW
    DMP = SUM(IF((HD > 0) & (HD > LD), HD, 0), M1)
    DMM = SUM(IF((LD > 0) & (LD > HD), LD, 0), M1)
    DI1 = (DMP * 100) / TR
    DI2 = (DMM * 100) / TR
    ADX = MA((ABS(DI2 - DI1) / (DI1 + DI2)) * 100, M2)
    ADXR = (ADX + REF(ADX, M2)) / 2
    return DMIResult(DI1, DI2, ADX, ADXR)


MACDResult = namedtuple("MACDResult", ["DIFF", "DEA", "HIST"])


def MACD(SHORT=12, LONG=26, M=9):
    """
    MACD 指数平滑移动平均线
    """
    SHORT, LONG, M = (_average("MACD", name, value, -1)
                      for name, value in (("SHORT", SHORT), ("LONG", LONG), ("M", M)))
    DIFF = EMA_CN(CLOSE, SHORT) - EMA_CN(CLOSE, LONG)
    DEA = EMA_CN(DIFF, M)
    HIST = (DIFF - DEA) * 2
    return MACDResult(DIFF, DEA, HIST)


def RSI(N=6):
    """
    RSI 相对强弱指标
    """
    N = _window("RSI", "N", N)
    LC = REF(CLOSE, 1)
    RSI = (MA(MAX(CLOSE - LC, 0), N) / MA(ABS(CLOSE - LC), N)) * 100
    return RSI


BOLLResult = namedtuple("BOLLResult", ["UPPER", "MID", "LOWER"])


def BOLL(N=20, P=2):
    """
    BOLL 布林带
    """
    N, P = _window("BOLL", "N", N), _number("BOLL", "P", P)
    MID = MA(CLOSE, N)
    UPPER = MID + (STD(CLOSE, N) * P)
    LOWER = MID - (STD(CLOSE, N) * P)
    return BOLLResult(UPPER, MID, LOWER)


def WR(N=10):
    """
    W&R 威廉指标
    """
    N = _window("WR", "N", N)
    WR = ((HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N))) * 100
    return WR


BIASResult = namedtuple("BIASResult", ["BIAS1", "BIAS2", "BIAS3"])


def BIAS(L1=5, L4=3, L5=10):
    """
    BIAS 乖离率
    """
    L1, L4, L5 = (_window("BIAS", name, value) for name, value in (("L1", L1), ("L4", L4), ("L5", L5)))
    BIAS1 = ((CLOSE - MA(CLOSE, L1)) / MA(CLOSE, L1)) * 100
    BIAS2 = ((CLOSE - MA(CLOSE, L4)) / MA(CLOSE, L4)) * 100
    BIAS3 = ((CLOSE - MA(CLOSE, L5)) / MA(CLOSE, L5)) * 100
    return BIASResult(BIAS1, BIAS2, BIAS3)


ASIResult = namedtuple("ASIResult", ["ASI", "ASIT"])


def ASI(M1=26, M2=10):
    """
    ASI 震动升降指标
    """
    M1, M2 = _window("ASI", "M1", M1), _window("ASI", "M2", M2)
    LC = REF(CLOSE, 1)
    AA = ABS(HIGH - LC)
    BB = ABS(LOW - LC)
    CC = ABS(HIGH - REF(LOW, 1))
    DD = ABS(LC - REF(OPEN, 1))
    R = IF((AA > BB) & (AA > CC), (AA + (BB / 2)) + (DD / 4),
           IF((BB > CC) & (BB > AA), (BB + (AA / 2)) + (DD / 4), CC + (DD / 4)))
    X = (((CLOSE - LC) + ((CLOSE - OPEN) / 2)) + LC) - REF(OPEN, 1)
    SI = ((X * 16) / R) * MAX(AA, BB)
    ASI = SUM(SI, M1)
    ASIT = MA(ASI, M2)
    return ASIResult(ASI, ASIT)


VRResult = namedtuple("VRResult", ["VR", "MAVR"])


def VR(M1=26, M=6):
    """
    VR容量比率
    """
    M1, M = _window("VR", "M1", M1), _window("VR", "M", M)
    LC = REF(CLOSE, 1)
    VR = (SUM(IF(CLOSE > LC, VOL, 0), M1) / SUM(IF(CLOSE <= LC, VOL, 0), M1)) * 100
    MAVR = MA(VR, M)
    return VRResult(VR, MAVR)


ARBRResult = namedtuple("ARBRResult", ["AR", "BR"])


def ARBR(M1=26):
    """
    ARBR人气意愿指标
    """
    M1 = _window("ARBR", "M1", M1)
    AR = (SUM(HIGH - OPEN, M1) / SUM(OPEN - LOW, M1)) * 100
    BR = (SUM(MAX(0, HIGH - REF(CLOSE, 1)), M1) / SUM(MAX(0, REF(CLOSE, 1) - LOW), M1)) * 100
    return ARBRResult(AR, BR)


DPOResult = namedtuple("DPOResult", ["DPO", "MADPO"])


def DPO(M1=20, M2=10, M3=6):
    """区间震荡线"""
    M1, M2, M3 = _window("DPO", "M1", M1), _lag("DPO", "M2", M2), _window("DPO", "M3", M3)
    DPO = CLOSE - REF(MA(CLOSE, M1), M2)
    MADPO = MA(DPO, M3)
    return DPOResult(DPO, MADPO)


TRIXResult = namedtuple("TRIXResult", ["TRIX", "MATRIX"])


def TRIX(M1=12, M2=20):
    """三重指数平均移动平均"""
    M1, M2 = _average("TRIX", "M1", M1, -1), _window("TRIX", "M2", M2)
    TR = EMA_CN(EMA_CN(EMA_CN(CLOSE, M1), M1), M1)
    TRIX = ((TR - REF(TR, 1)) / REF(TR, 1)) * 100
    MATRIX = MA(TRIX, M2)
    return TRIXResult(TRIX, MATRIX)


BBIBOLLResult = namedtuple("BBIBOLLResult", ["BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"])


def BBIBOLL(M1=3, M2=6, M3=12, M4=24, M=6, N=11):
    """多空指标"""
    M1, M2, M3, M4, N = (_window("BBIBOLL", name, value)
                         for name, value in (("M1", M1), ("M2", M2), ("M3", M3), ("M4", M4), ("N", N)))
    M = _number("BBIBOLL", "M", M)
    BBIBOLL = (((MA(CLOSE, M1) + MA(CLOSE, M2)) + MA(CLOSE, M3)) + MA(CLOSE, M4)) / 4
    BBIBOLL_UP = BBIBOLL + (M * STD(BBIBOLL, N))
    BBIBOLL_DOWN = BBIBOLL - (M * STD(BBIBOLL, N))
    return BBIBOLLResult(BBIBOLL, BBIBOLL_UP, BBIBOLL_DOWN)


def MCST():
    """市场成本"""
    # the volume as traded over the capital, both in shares: the weight is the
    # day's turnover as a fraction (VOL is divided by the adjustment factor, and
    # a percentage would overshoot above 1 and diverge above 2); the average
    # price stays adjusted, like the prices
    return ZELVO(TURNOVER / VOL, Factor("volume_unadjusted") / CAPITAL)


def OBOS(N=10):
    """超买超卖指标"""
    N = _window("OBOS", "N", N)
    r = SUM(IF(CLOSE > REF(CLOSE, 1), 1, -1), N)
    return r


LWRResult = namedtuple("LWRResult", ["LWR1", "LWR2"])


def LWR(N=9, M1=3, M2=3):
    """LWR威廉指标"""
    N, M1, M2 = _window("LWR", "N", N), _average("LWR", "M1", M1, 0), _average("LWR", "M2", M2, 0)
    RSV = ((HHV(HIGH, N) - CLOSE) / (HHV(HIGH, N) - LLV(LOW, N))) * 100
    LWR1 = SMA_CN(RSV, M1, 1)
    LWR2 = SMA_CN(LWR1, M2, 1)
    return LWRResult(LWR1, LWR2)


def ACCER(N=8):
    """幅度涨速"""
    N = _window("ACCER", "N", N)
    return SLOPE(CLOSE, N) / CLOSE


def CYF(N=21):
    """市场能量 CYF"""
    N = _average("CYF", "N", N, -1)
    # the day's turnover as a fraction, as in MCST
    return 100 - (100 / (1 + EMA_CN(Factor("volume_unadjusted") / CAPITAL, N)))


FSLResult = namedtuple("FSLResult", ["SWL", "SWS"])


def FSL():
    """分水岭"""
    SWL = ((EMA_CN(CLOSE, 5) * 7) + (EMA_CN(CLOSE, 10) * 3)) / 10
    # the turnover as a fraction, as in MCST
    SWS = ZELVO(EMA_CN(CLOSE, 12), MAX(1, SUM(Factor("volume_unadjusted"), 5) / (3 * CAPITAL)))
    return FSLResult(SWL, SWS)


ADTMResult = namedtuple("ADTMResult", ["ADTM", "MAADTM"])


def ADTM(N=23, M=8):
    """动态买卖气指标 ADTM"""
    N, M = _window("ADTM", "N", N), _window("ADTM", "M", M)
    DTM = IF(OPEN <= REF(OPEN, 1), 0, MAX(HIGH - OPEN, OPEN - REF(OPEN, 1)))
    DBM = IF(OPEN >= REF(OPEN, 1), 0, MAX(OPEN - LOW, OPEN - REF(OPEN, 1)))
    STM = SUM(DTM, N)
    SBM = SUM(DBM, N)
    ADTM = IF(STM > SBM, (STM - SBM) / STM, IF(EQUAL(STM, SBM), 0, (STM - SBM) / SBM))
    MAADTM = MA(ADTM, M)
    return ADTMResult(ADTM, MAADTM)


ATRResult = namedtuple("ATRResult", ["TR", "ATR"])


def ATR(N=23, M=9):
    """真实波幅 ATR"""
    N, M = _window("ATR", "N", N), _window("ATR", "M", M)
    TR = SUM(MAX(MAX(HIGH - LOW, ABS(HIGH - REF(CLOSE, 1))), ABS(LOW - REF(CLOSE, 1))), M)
    ATR = MA(TR, N)
    return ATRResult(TR, ATR)


DKXResult = namedtuple("DKXResult", ["DKX", "MADKX"])


def DKX(M=10):
    """多空线"""
    M = _window("DKX", "M", M)
    MID = ((((3 * CLOSE) + LOW) + OPEN) + HIGH) / 6
    DKX = (20 * MID + 19 * REF(MID, 1) + 18 * REF(MID, 2) + 17 * REF(MID, 3)
           + 16 * REF(MID, 4) + 15 * REF(MID, 5) + 14 * REF(MID, 6)
           + 13 * REF(MID, 7) + 12 * REF(MID, 8) + 11 * REF(MID, 9)
           + 10 * REF(MID, 10) + 9 * REF(MID, 11) + 8 * REF(MID, 12)
           + 7 * REF(MID, 13) + 6 * REF(MID, 14) + 5 * REF(MID, 15)
           + 4 * REF(MID, 16) + 3 * REF(MID, 17) + 2 * REF(MID, 18)
           + REF(MID, 19)) / 210
    MADKX = MA(DKX, M)
    return DKXResult(DKX, MADKX)


TAPIResult = namedtuple("TAPIResult", ["TAPI", "MATAPI"])


def TAPI(M=6):
    """加权指数成交值"""
    M = _window("TAPI", "M", M)
    TAPI = TURNOVER / CLOSE
    MATAPI = MA(TAPI, M)
    return TAPIResult(TAPI, MATAPI)


def OSC(N=10):
    """变动速率线"""
    N = _window("OSC", "N", N)
    OSC = 100 * (CLOSE - MA(CLOSE, N))
    return OSC


def CCI(N=14):
    """商品路径指标"""
    N = _window("CCI", "N", N)
    TYP = ((HIGH + LOW) + CLOSE) / 3
    CCI = (TYP - MA(TYP, N)) / (0.015 * AVEDEV(TYP, N))
    return CCI


def ROC(N=12):
    """变形率指标"""
    N = _lag("ROC", "N", N)
    ROC = (100 * (CLOSE - REF(CLOSE, N))) / REF(CLOSE, N)
    return ROC


def MFI(N=14):
    """资金流量指标"""
    N = _window("MFI", "N", N)
    TYP = ((HIGH + LOW) + CLOSE) / 3
    V1 = (SUM(IF(TYP > REF(TYP, 1), TYP * VOL, 0), N)
          / SUM(IF(TYP < REF(TYP, 1), TYP * VOL, 0), N))
    MFI = 100 - (100 / (1 + V1))
    return MFI


MTMResult = namedtuple("MTAResult", ["MTM", "MAMTM"])


def MTM(N=14, M=6):
    """动量线"""
    N, M = _lag("MTM", "N", N), _window("MTM", "M", M)
    MTM = CLOSE - REF(CLOSE, N)
    MAMTM = MA(MTM, M)
    return MTMResult(MTM, MAMTM)


def MARSI(N=6):
    """相对强弱平均线"""
    N = _window("MARSI", "N", _average("MARSI", "N", N, 0))
    LC = REF(CLOSE, 1)
    RSI = (SMA_CN(MAX(CLOSE - LC, 0), N, 1) / SMA_CN(ABS(CLOSE - LC), N, 1)) * 100
    MARSI = MA(RSI, N)
    return MARSI


SKDResult = namedtuple("SKDResult", ["SDK_K", "SKD_D"])


def SKD(N=9, M=3):
    """慢速随机指标"""
    N, M = _window("SKD", "N", N), _window("SKD", "M", _average("SKD", "M", M, -1))
    LOWV = LLV(LOW, N)
    HIGHV = HHV(HIGH, N)
    RSV = EMA_CN(((CLOSE - LOWV) / (HIGHV - LOWV)) * 100, M)
    SKD_K = EMA_CN(RSV, M)
    SKD_D = MA(SKD_K, M)
    return SKDResult(SKD_K, SKD_D)


UDLResult = namedtuple("UDLResult", ["UDL", "MAUDL"])


def UDL(N1=3, N2=5, N3=10, N4=20, M=6):
    """引力线"""
    N1, N2, N3, N4, M = (_window("UDL", name, value)
                         for name, value in (("N1", N1), ("N2", N2), ("N3", N3), ("N4", N4), ("M", M)))
    UDL = (((MA(CLOSE, N1) + MA(CLOSE, N2)) + MA(CLOSE, N3)) + MA(CLOSE, N4)) / 4
    MAUDL = MA(UDL, M)
    return UDLResult(UDL, MAUDL)


CRResult = namedtuple("CRResult", ["CR", "MACR1", "MACR2", "MACR3", "MACR4"])


def CR(N=26, M1=10, M2=20, M3=40, M4=62):
    """CR指标"""
    N = _window("CR", "N", N)
    averages = (("M1", M1), ("M2", M2), ("M3", M3), ("M4", M4))
    for name, value in averages:
        # each window sets a lag too: one that comes out below 0 is refused as a
        # lag, as it always was, before the window's own range
        _check_window("CR", value, name)
        _lag("CR", "the lag 1 + int({} / 2.5) of {}={}".format(name, name, value), 1 + int(value / 2.5))
    M1, M2, M3, M4 = (_window("CR", name, value) for name, value in averages)
    MID = REF(HIGH + LOW, 1) / 2
    CR = (SUM(MAX(0, HIGH - MID), N) / SUM(MAX(0, MID - LOW), N)) * 100
    MACR1 = REF(MA(CR, M1), 1 + int(M1 / 2.5))
    MACR2 = REF(MA(CR, M2), 1 + int(M2 / 2.5))
    MACR3 = REF(MA(CR, M3), 1 + int(M3 / 2.5))
    MACR4 = REF(MA(CR, M4), 1 + int(M4 / 2.5))
    return CRResult(CR, MACR1, MACR2, MACR3, MACR4)


MASSResult = namedtuple("MASSResult", ["MASS", "MAMASS"])


def MASS(N1=9, N2=25, M=6):
    """梅斯线"""
    N1, N2, M = _window("MASS", "N1", N1), _window("MASS", "N2", N2), _window("MASS", "M", M)
    MASS = SUM(MA(HIGH - LOW, N1) / MA(MA(HIGH - LOW, N1), N1), N2)
    MAMASS = MA(MASS, M)
    return MASSResult(MASS, MAMASS)


PSYResult = namedtuple("PSYResult", ["PSY", "MAPSY"])


def PSY(M=12, N=9):
    """心理线"""
    M, N = _window("PSY", "M", M), _window("PSY", "N", N)
    PSY = (COUNT(CLOSE > REF(CLOSE, 1), N) / N) * 100
    MAPSY = MA(PSY, M)
    return PSYResult(PSY, MAPSY)


def PCNT():
    """幅度比"""
    PCNT = ((CLOSE - REF(CLOSE, 1)) / CLOSE) * 100
    return PCNT


CYRResult = namedtuple("CYRResult", ["CYR", "MACYR"])


def CYR(N=13, M=5):
    """市场强弱"""
    N, M = _average("CYR", "N", N, -1), _window("CYR", "M", M)
    DIVE = (0.01 * EMA_CN(TURNOVER, N)) / EMA_CN(VOL, N)
    CYR = ((DIVE / REF(DIVE, 1)) - 1) * 100
    MACYR = MA(CYR, M)
    return CYRResult(CYR, MACYR)
