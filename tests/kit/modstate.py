"""Module state of the package, put back after each test.

Class-level catalogs (HomeInstruments.HomeInstruments and the like) and
other dicts, lists and sets held by the package's modules and classes live
for the whole process: a login fills them, and a test may rebind or change
them.  `snapshot()` remembers each such container and its contents;
`restore()` binds the same object again and puts its contents back, so the
next test starts from what this one found, whatever order they run in.
"""
import sys

_CONTAINERS = (dict, list, set)


def _holders():
    """(owner, namespace) for every loaded module of the package and every
    class that such a module defines."""
    for name, mod in list(sys.modules.items()):
        if mod is None or not (name == "kestrel" or name.startswith("kestrel.")):
            continue
        yield mod, vars(mod)
        for value in list(vars(mod).values()):
            if isinstance(value, type) and value.__module__ == name:
                yield value, vars(value)


def snapshot():
    saved = []
    for owner, space in _holders():
        for key, value in list(space.items()):
            if type(value) in _CONTAINERS and not key.startswith("__"):
                saved.append((owner, key, value, value.copy()))
    return saved


def restore(saved):
    for owner, key, value, contents in saved:
        if vars(owner).get(key) is not value:
            setattr(owner, key, value)
        if value != contents:
            value.clear()
            if isinstance(value, list):
                value.extend(contents)
            else:
                value.update(contents)
