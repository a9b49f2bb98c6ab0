class VelmoraUserException(Exception):
    pass


class InvalidArgument(VelmoraUserException):
    pass


class VelmoraDataUnavailable(Exception):
    pass


class InvalidUserFactor(VelmoraUserException):
    pass
