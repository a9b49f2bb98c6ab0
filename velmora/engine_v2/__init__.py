from .bramtel import execute_factor
from .sovrika import CachedExecContext

__all__ = ["execute_factor", "CachedExecContext"]
