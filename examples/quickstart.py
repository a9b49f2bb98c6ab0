"""velmora demo."""
import numpy as np

from velmora._core import pairwise

a = np.arange(10.0)
print("pairwise sum of 0..9:", pairwise.sum(a))
