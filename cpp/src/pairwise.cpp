// Header-only family; this unit keeps the static core library non-empty.
#include "velmora/pairwise.hpp"
