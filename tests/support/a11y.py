"""What the tests that read gtk-lumara over the accessibility bus share:
finding the program's window, its controls by role and name, pressing them,
and waiting on a condition. Run with Debian's /usr/bin/python3, which has
the AT-SPI bindings."""

import os
import re
import subprocess
import time

import pyatspi


def language_environment(language):
    """The environment of a program started for a user who reads language
    (a catalog's name, "de"), as lib.sh's use_language makes it: that user's
    locale, made for the tests in LUMARA_TEST_LOCALES (glibc 2.41 ignores
    LANGUAGE under C.UTF-8), C.UTF-8 for English. Raises when none was
    made."""
    env = dict(os.environ)
    env.pop("LC_ALL", None)
    env.pop("LC_MESSAGES", None)
    locale = "C.UTF-8"
    folder = env.get("LUMARA_TEST_LOCALES", "")
    if language != "en":
        made = sorted(name for name in (os.listdir(folder) if os.path.isdir(folder) else [])
                      if re.fullmatch(re.escape(language) + r"_[A-Z]+\.UTF-8", name))
        if not made:
            raise RuntimeError(f"no locale for {language!r} in {folder!r}")
        locale = made[0]
    env.update(LOCPATH=folder, LANG=locale, LANGUAGE=language)
    return env


def wait_for(cond, seconds=20, step=0.1):
    """cond()'s first true value within the time, else None."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(step)
    return None


def app_of(pid):
    """The program with that process on the accessibility bus, or None."""
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def is_role(obj, *names):
    """Whether obj has one of the roles, named as Debian 12's AT-SPI names
    them ("push button"). Compared by number: Debian 13's names differ
    ("button")."""
    role = obj.getRole()
    return any(role == getattr(pyatspi, "ROLE_" + name.upper().replace(" ", "_"))
               for name in names)


def showing(obj):
    return obj.getState().contains(pyatspi.STATE_SHOWING)


def shown_frame(pid):
    """The program's window once it is showing, or None. Roles by number:
    Debian 13's AT-SPI gives some roles other names than Debian 12's."""
    app = app_of(pid)
    if app is None:
        return None
    return next((c for c in app if c is not None and c.getRole() == pyatspi.ROLE_FRAME
                 and showing(c)), None)


def find(root, role, name, fail):
    """The one control of that role name and name below root; fail() when
    there is none or more than one."""
    hits = pyatspi.findAllDescendants(root, lambda o: is_role(o, role) and o.name == name)
    if len(hits) != 1:
        fail(f"expected one {role} named {name!r}, found {len(hits)}")
    return hits[0]


def press(obj, fail):
    """Clicks obj through its action, as a screen reader does."""
    action = obj.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "click" not in names:
        fail(f"{obj.name!r} offers no click action: {names}")
    action.doAction(names.index("click"))


def pixel(x, y):
    """The screen's colour there, as #rrggbb."""
    out = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"1x1+{x}+{y}",
                          "-depth", "8", "txt:-"], capture_output=True, text=True,
                         check=True).stdout
    return out.splitlines()[1].split()[2].lower()
