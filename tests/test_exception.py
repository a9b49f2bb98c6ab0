import os
import subprocess
import sys

import pytest

import velmora
import velmora.exception as exc
from velmora.exception import (
    InvalidArgument,
    InvalidUserFactor,
    VelmoraDataUnavailable,
    VelmoraUserException,
)

# fresh interpreters run from the tests' folder, on the package under test
_TESTS = os.path.dirname(os.path.abspath(__file__))
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))


@pytest.mark.parametrize("cls, base, is_user_error", [
    (VelmoraUserException, Exception, True),
    (InvalidArgument, VelmoraUserException, True),
    (VelmoraDataUnavailable, Exception, False),
    (InvalidUserFactor, VelmoraUserException, True),
])
def test_hierarchy_and_catching(cls, base, is_user_error):
    assert cls.__bases__ == (base,)
    assert cls.__doc__ is None
    # an empty subclass: no __init__, __str__, attributes or methods of its own
    assert set(vars(cls)) <= {"__module__", "__qualname__", "__doc__", "__weakref__",
                              "__firstlineno__", "__static_attributes__"}
    assert issubclass(cls, VelmoraUserException) is is_user_error
    with pytest.raises(Exception) as info:
        try:
            raise cls("boom")
        except VelmoraUserException:
            assert is_user_error
            raise
    assert type(info.value) is cls


@pytest.mark.parametrize("cls", [VelmoraUserException, InvalidArgument,
                                 VelmoraDataUnavailable, InvalidUserFactor])
@pytest.mark.parametrize("args, text", [
    (("please use IF instead",), "please use IF instead"),
    ((), ""),
    (("a", 1), "('a', 1)"),
])
def test_message_and_args_as_builtin_exception(cls, args, text):
    err = cls(*args)
    assert err.args == args
    assert str(err) == text == str(Exception(*args))


def test_module_holds_exactly_the_four_classes():
    public = [name for name in vars(exc) if not name.startswith("_")]
    assert public == ["VelmoraUserException", "InvalidArgument",
                      "VelmoraDataUnavailable", "InvalidUserFactor"]
    assert not hasattr(exc, "__all__")


def test_import_loads_nothing_else():
    code = (
        "import sys\n"
        "before = set(sys.modules)\n"
        "import velmora.exception\n"
        "print(sorted(set(sys.modules) - before))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=_TESTS, env=dict(os.environ, PYTHONPATH=_PACKAGE_ROOT)).stdout.strip()
    loaded = eval(out)
    package_modules = [m for m in loaded if m.startswith("velmora") or m.startswith("tessavo")]
    assert package_modules == ["velmora", "velmora.exception"]
    assert not {"numpy", "pandas"} & set(loaded)
