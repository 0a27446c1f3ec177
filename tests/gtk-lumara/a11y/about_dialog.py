"""About, read over the accessibility bus in the user's language (argument
2): what the program does, the credit for the pictures' sources, the licence
both in the dialog and behind its button, the translators under Credits, and
no address that leads nowhere."""

import os
import re
import sys

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen_reader_session as session  # noqa: E402
from screen_reader_session import main_window, press, wait_for  # noqa: E402
from a11y import is_role  # noqa: E402

LANG = sys.argv[2]

# Written out rather than read from the catalogs, so that a catalog that goes
# missing or wrong shows.
EXPECTED = {
    "en": {
        "help": "Help", "title": "About Orvanta",
        "does": "Keeps the desktop wallpaper set to a current picture of the Earth",
        "local": "by default lumara-server, on this computer",
        "licence": "GNU General Public License, version 2 or later",
        "licence button": "License", "licence title": "License",
        "licence text": "either version 2 of that licence or, at your choice, any later version",
        "credits button": "Credits", "credits title": "Credits",
        "translators": None,
    },
    "de": {
        "help": "Hilfe", "title": "Info zu Orvanta",
        "does": "Hält als Hintergrundbild ein aktuelles Bild der Erde",
        "local": "ohne andere Einstellung von lumara-server auf diesem Rechner",
        "licence": "GNU General Public License, Version 2 oder neuer",
        "licence button": "Lizenz", "licence title": "Lizenz",
        "licence text": "entweder Version 2 dieser Lizenz oder, nach Ihrer Wahl, jeder späteren",
        "credits button": "Mitwirkende", "credits title": "Mitwirkende",
        "translators": "Die Orvanta-Entwickler",
    },
    "fr": {
        "help": "Aide", "title": "À propos d'Orvanta",
        "does": "Garde comme fond d'écran une image actuelle de la Terre",
        "local": "par défaut lumara-server, sur cet ordinateur",
        "licence": "GNU General Public License, version 2 ou ultérieure",
        "licence button": "Licence", "licence title": "Licence",
        "licence text": "soit la version 2 de cette licence, soit, à votre choix, toute version",
        "credits button": "Crédits", "credits title": "Crédits",
        "translators": "Les développeurs d'Orvanta",
    },
}[LANG]
# The pictures' sources keep their names in every language.
SOURCES = ["NASA", "Blue Marble", "Clementine", "Marble"]
# An invented address, a web page or a mail address that leads nowhere.
NOWHERE = re.compile(r"\.invalid|https?://|www\.|<[^>]*@[^>]*>|\S+@\S+\.\S+")


def fail(message):
    session.fail(f"({LANG}) {message}")


def dialog(title):
    for top in app:
        if top is not None and is_role(top, "dialog") and top.name == title and \
                top.getState().contains(pyatspi.STATE_SHOWING):
            return top
    return None


def texts(root):
    """Everything the dialog shows: names, and the contents of text areas."""
    found = []
    for o in pyatspi.findAllDescendants(root, lambda o: True):
        if o.name:
            found.append(o.name)
        if is_role(o, "text"):
            t = o.queryText()
            found.append(t.getText(0, t.characterCount))
    return found


def button(root, name):
    hits = pyatspi.findAllDescendants(
        root, lambda o: is_role(o, "push button", "toggle button") and o.name == name)
    if len(hits) != 1:
        names = [o.name for o in pyatspi.findAllDescendants(
            root, lambda o: is_role(o, "push button", "toggle button"))]
        fail(f"expected one button {name!r}, the dialog has {names}")
    return hits[0]


def no_address(where, shown):
    for text in shown:
        if NOWHERE.search(text):
            fail(f"{where} shows an address: {text!r}")


app, window = main_window(fail)

items = [o for o in pyatspi.findAllDescendants(window, lambda o: is_role(o, "menu item"))
         if o.parent is not None and o.parent.name == EXPECTED["help"]]
if len(items) != 1:
    fail(f"expected one item in the {EXPECTED['help']!r} menu, found {len(items)}")
items[0].queryAction().doAction(0)
about = wait_for(lambda: dialog(EXPECTED["title"]), 10)
if about is None:
    fail(f"no dialog titled {EXPECTED['title']!r}: "
         f"{[t.name for t in app if t is not None and is_role(t, 'dialog')]}")

shown = texts(about)
description = [t for t in shown if t.startswith(EXPECTED["does"])]
if len(description) != 1:
    fail(f"no text begins {EXPECTED['does']!r}: {shown}")
if EXPECTED["local"] not in description[0]:
    fail(f"where the pictures come from is not said: {description[0]!r}")
credit = description[0].split("\n\n")[-1]
missing = [s for s in SOURCES if s not in credit]
if missing or credit == description[0]:
    fail(f"the credit after the description lacks {missing}: {description[0]!r}")
if not any(EXPECTED["licence"] in t for t in shown):
    fail(f"the licence is not named in the dialog: {shown}")
no_address("About", shown)

press(button(about, EXPECTED["licence button"]))
licence = wait_for(lambda: dialog(EXPECTED["licence title"]), 10)
if licence is None:
    fail("the licence button opened nothing")
if not any(EXPECTED["licence text"] in t for t in texts(licence)):
    fail(f"the licence's text does not say {EXPECTED['licence text']!r}: {texts(licence)}")
no_address("the licence", texts(licence))

press(button(about, EXPECTED["credits button"]))
credits = wait_for(lambda: dialog(EXPECTED["credits title"]), 10)
if credits is None:
    fail("the credits button opened nothing")
people = texts(credits)
if not any("The Orvanta developers" in t for t in people):
    fail(f"no author under Credits: {people}")
if EXPECTED["translators"] and not any(EXPECTED["translators"] in t for t in people):
    fail(f"no translator credit {EXPECTED['translators']!r} under Credits: {people}")
no_address("Credits", people)
translated = "credits its translators, " if EXPECTED["translators"] else ""
print(f"PASS: About in {LANG} says what the program does, credits {', '.join(SOURCES)}, "
      f"names the licence, {translated}and gives no dead address")
