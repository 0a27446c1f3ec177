"""Check that the window speaks the language it was started in: every
control's name, the combo boxes' items, the preview's description and the
About dialog, read back over the accessibility bus."""

import os
import sys

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen_reader_session as session  # noqa: E402
from screen_reader_session import main_window, wait_for  # noqa: E402
from a11y import is_role  # noqa: E402

LANG = sys.argv[2]

ENGLISH = {
    "title": "Orvanta Preferences",
    "radio button": ["World map", "Realistic globe", "Moon", "Mercator", "Peters",
                     "Mollweide", "Equirectangular"],
    "check box": ["Live clouds", "Start automatically at login"],
    "push button": ["Primary colour", "Secondary colour"],
    "label": ["Image", "Projection", "Preview", "Style:", "Shading:", "Colours:", "to",
              "Desktop Background", "Session"],
    "menu item": ["Tiled", "Zoom", "Centered", "Scaled", "Stretched", "Spanned",
                  "Solid colour", "Horizontal gradient", "Vertical gradient"],
    "menu": ["File", "Help"],
    "icon": ["Wallpaper preview"],
    "preview": "World map in the Mercator projection, with day and night",
    "about": "Keeps the desktop wallpaper set to a current picture of the Earth",
}

# What a reader of each language must hear; written out here rather than read
# from the catalogs, so a catalog that goes missing or wrong shows.
EXPECTED = {
    "de": {
        "title": "Orvanta-Einstellungen",
        "radio button": ["Weltkarte", "Realistischer Globus", "Mond", "Mercator", "Peters",
                         "Mollweide", "Plattkarte"],
        "check box": ["Aktuelle Wolken", "Beim Anmelden automatisch starten"],
        "push button": ["Primärfarbe", "Sekundärfarbe"],
        "label": ["Bild", "Projektion", "Vorschau", "Stil:", "Füllung:", "Farben:", "bis",
                  "Schreibtischhintergrund", "Sitzung"],
        "menu item": ["Gekachelt", "Vergrößert", "Zentriert", "Skaliert", "Gestreckt",
                      "Übergreifend", "Einfarbig", "Horizontaler Verlauf",
                      "Vertikaler Verlauf"],
        "menu": ["Datei", "Hilfe"],
        "icon": ["Vorschau des Hintergrundbilds"],
        "preview": "Weltkarte in der Mercator-Projektion, mit Tag und Nacht",
        "about": "Hält als Hintergrundbild ein aktuelles Bild der Erde",
    },
    "fr": {
        "title": "Préférences d'Orvanta",
        "radio button": ["Carte du monde", "Globe réaliste", "Lune", "Mercator", "Peters",
                         "Mollweide", "Équirectangulaire"],
        "check box": ["Nuages en direct", "Démarrer automatiquement à la connexion"],
        "push button": ["Couleur principale", "Couleur secondaire"],
        "label": ["Image", "Projection", "Aperçu", "Style\u00a0:", "Remplissage\u00a0:",
                  "Couleurs\u00a0:", "à", "Arrière-plan du bureau", "Session"],
        "menu item": ["Mosaïque", "Zoom", "Centré", "Mis à l'échelle", "Étiré", "Étendu",
                      "Couleur unie", "Dégradé horizontal", "Dégradé vertical"],
        "menu": ["Fichier", "Aide"],
        "icon": ["Aperçu du fond d'écran"],
        "preview": "Carte du monde en projection de Mercator, avec le jour et la nuit",
        "about": "Garde comme fond d'écran une image actuelle de la Terre",
    },
}

ROLES = ["radio button", "check box", "push button", "label", "menu item", "menu", "icon"]


def fail(message):
    session.fail(f"({LANG}) {message}")


def names(root, role):
    return {o.name for o in pyatspi.findAllDescendants(root, lambda o: is_role(o, role))
            if o.name}


expected = EXPECTED.get(LANG, ENGLISH)
app, window = main_window(fail)
if window.name != expected["title"]:
    fail(f"window titled {window.name!r}, expected {expected['title']!r}")

for role in ROLES:
    heard = names(window, role)
    missing = [n for n in expected[role] if n not in heard]
    if missing:
        fail(f"no {role} named {missing}; the window has {sorted(heard)}")
    if expected is not ENGLISH:
        # Nothing of ours left in English (names shared by both languages,
        # such as "Mercator", do not count).
        left = (heard & set(ENGLISH[role])) - set(expected[role])
        if left:
            fail(f"{role} still in English: {sorted(left)}")

previews = [o for o in pyatspi.findAllDescendants(window, lambda o: is_role(o, "icon"))
            if o.name == expected["icon"][0]]
if len(previews) != 1 or previews[0].description != expected["preview"]:
    fail(f"preview described as {[p.description for p in previews]}, expected {expected['preview']!r}")

# The About dialog, opened from the Help menu the way a user would.
about_item = [o for o in pyatspi.findAllDescendants(window, lambda o: is_role(o, "menu item"))
              if o.queryAction().nActions and o.name and o.getIndexInParent() >= 0
              and o.parent is not None and o.parent.name == expected["menu"][1]]
if len(about_item) != 1:
    fail(f"expected one item in the {expected['menu'][1]!r} menu, found {len(about_item)}")
about_item[0].queryAction().doAction(0)


def about_text():
    for top in app:
        if top is not None and is_role(top, "dialog"):
            for label in pyatspi.findAllDescendants(top, lambda o: is_role(o, "label")):
                if label.name.startswith(expected["about"]):
                    return label.name
    return None


if not wait_for(about_text, 10):
    texts = [l.name for top in app if top is not None and is_role(top, "dialog")
             for l in pyatspi.findAllDescendants(top, lambda o: is_role(o, "label"))]
    fail(f"About dialog does not begin {expected['about']!r}: {texts}")
print(f"PASS: window and About dialog in {LANG}")
