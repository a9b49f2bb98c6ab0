"""Window kernels over every segment of a panel in one native call."""


def run(func, args, layout, k):
    return None
