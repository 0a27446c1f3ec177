#!/usr/bin/env python3
"""Draws the scalable icon data/icons/gtk-lumara.svg: the globe as the
rendered PNG icons show it (Africa and Europe in the morning light, the
Atlantic going into night), from coarse coastlines in an orthographic view.
Usage: tools/draw-icon-svg.py > data/icons/gtk-lumara.svg"""

import math

SIZE = 256
R = 127.0            # the disc's radius, as in the PNG icons
LON0, LAT0 = 22.5, 15.0   # the view's centre

# Coarse outlines, (longitude, latitude) in degrees, drawn by hand for a
# picture 256 px across; not for any map.
LAND = {
    "africa": [(-6, 36), (-9.8, 30), (-13, 27.5), (-17, 21), (-17.5, 14.7), (-15, 11),
               (-13, 8.5), (-8, 4.5), (-3, 5), (2, 6.3), (6, 4.3), (9.5, 3.8), (9.5, 1),
               (9, -1.5), (12, -5), (13.5, -11), (12, -17), (14.5, -23), (16.5, -28.5),
               (18.4, -34), (20, -34.8), (25.5, -34), (30, -31), (32.6, -26), (35.5, -23.5),
               (35, -20), (40.5, -15), (40, -10.5), (39.3, -6), (40.5, -2.5), (43, 0.5),
               (47, 4.5), (51, 10.5), (49, 11.3), (44, 10.5), (43.2, 12), (39.5, 15.5),
               (37.5, 18.5), (36.5, 22), (35, 24.5), (33.5, 28), (32.5, 30), (31, 31.5),
               (29, 30.9), (25, 32), (20, 30.5), (19, 30.3), (15.5, 31.5), (11, 33),
               (10, 35.5), (11, 37), (8, 37), (3, 36.8), (-2, 35.2), (-5.9, 35.8)],
    "eurasia": [(32.5, 30), (34.2, 31.3), (35, 33), (36, 34.7), (36, 36.8), (32, 36.2),
                (30, 36.3), (27.3, 37), (26.2, 39.5), (26, 40.8), (24, 40.5), (23, 39.5),
                (23.5, 38), (22, 36.5), (21, 38.3), (19.5, 40), (19.5, 42), (16, 43.5),
                (13.7, 45.6), (12.3, 45.3), (12.4, 44), (14, 42.5), (16, 41.4), (18.5, 40.1),
                (16.6, 38.5), (15.7, 38), (16, 39.5), (15.6, 40), (12.5, 41.7), (10.5, 43),
                (8.8, 44.4), (6.5, 43.1), (3.2, 43.2), (3, 41.9), (0.8, 41), (0, 39.5),
                (-0.7, 37.6), (-2, 36.7), (-5.6, 36), (-6.4, 36.8), (-8.9, 37), (-8.8, 40),
                (-8.8, 42.5), (-9.3, 43), (-7.7, 43.7), (-3.8, 43.4), (-1.5, 43.4),
                (-1.2, 46), (-2.5, 47.3), (-4.5, 48.4), (-1.6, 48.7), (1.5, 50), (3.4, 51.3),
                (4.7, 52.9), (6.9, 53.4), (8.6, 53.9), (8.5, 55.5), (8.1, 56.8), (10.5, 57.6),
                (10.4, 56.2), (12.5, 54.5), (14, 54), (18.5, 54.6), (21, 55.2), (21, 57),
                (24, 57.5), (24, 59.4), (30, 60), (22.5, 60.2), (21.5, 61.5), (21.3, 63.5),
                (25, 65), (22, 65.7), (17.5, 62.5), (18.5, 59.5), (16.5, 57), (14.2, 55.4),
                (12.8, 55.6), (11.2, 58.4), (10.5, 59.4), (8, 58.1), (5.5, 58.8), (5, 61.5),
                (7, 63), (11, 64.5), (14, 67.5), (19, 70), (25, 71), (30, 70), (33, 69.3),
                (40, 67), (44, 68.5), (53, 68.7), (60, 69), (68, 68.5), (73, 72), (80, 73),
                (90, 75.5), (100, 77), (110, 74), (115, 50), (110, 20), (106, 10),
                (103.5, 1.3), (101, 2.9), (98.3, 8), (98.5, 16), (94.5, 18), (92, 21.8),
                (90, 22), (88, 21.6), (86.5, 20), (84, 18), (80.3, 15.5), (80, 10),
                (77.5, 8), (76.5, 9.5), (73, 17), (72.8, 21), (70, 22.5), (68.5, 23.7),
                (66.5, 25.3), (61.5, 25.2), (57.3, 25.8), (56, 27), (54, 26.6), (51.5, 27.9),
                (50.3, 29.3), (48.5, 30), (48, 29.3), (48.7, 28), (50, 26.5), (51.5, 24.5),
                (54, 24.1), (56.2, 25.7), (56.4, 24.9), (58.6, 23.6), (59.8, 22.5),
                (58.6, 20.5), (57, 18.9), (55, 17.5), (52, 15.6), (48.5, 14), (45, 12.8),
                (43.5, 12.7), (42.8, 14.5), (41, 17), (39, 21.5), (36.5, 26), (35, 28),
                (34.8, 29.5), (33.7, 27.8), (32.6, 29.9)],
    "britain": [(-5.7, 50), (-3, 50.6), (1.4, 51.2), (1.7, 52.7), (0.3, 53.5), (-1.5, 55),
                (-2, 56), (-1.8, 57.6), (-3.3, 58.6), (-5, 58.6), (-6.2, 57), (-5.6, 55.3),
                (-3, 54.9), (-3.2, 53.4), (-4.6, 53), (-4.3, 52.3), (-5.2, 51.7), (-3.5, 51.4)],
    "ireland": [(-6, 52.2), (-6, 54), (-7.5, 55.2), (-10, 54.2), (-10, 51.7), (-8, 51.6)],
    "madagascar": [(49.3, -12), (50.5, -15.5), (49.5, -17), (47, -25), (45, -25.5),
                   (43.7, -23), (44, -20), (44.3, -16.2), (46.5, -15.5), (48, -13.5)],
    "south_america": [(-35, -5.5), (-35, -9), (-39, -14), (-39.5, -19), (-41, -22.5),
                      (-45, -23.5), (-48.6, -26), (-48.6, -28.5), (-51, -31), (-53, -34),
                      (-57, -34.5), (-57, -36.5), (-58, -38.5), (-62, -39), (-65, -41),
                      (-68, -48), (-80, -20), (-80, 0), (-75, 10), (-72, 12), (-64, 10.5),
                      (-60, 8.5), (-57, 6), (-52, 5), (-50, 1.5), (-49, -0.5), (-44, -2.5),
                      (-40, -3), (-37, -4.8)],
    "north_america": [(-52.5, 47), (-56, 51.5), (-61, 56), (-65, 60), (-75, 62), (-95, 60),
                      (-95, 25), (-81, 25.5), (-80.5, 31), (-76, 35), (-74, 40.5),
                      (-70, 41.7), (-66, 44.5), (-64, 46), (-60, 46)],
}
ICE = {
    "greenland": [(-44, 60), (-50, 64), (-53, 68), (-55, 71), (-60, 76), (-70, 78), (-60, 82),
                  (-30, 83.5), (-20, 81), (-18, 77), (-22, 72), (-22, 70), (-32, 68),
                  (-40, 65)],
}
WATER = {
    "black_sea": [(28, 41.3), (29, 41.2), (31, 41.1), (35, 42), (38, 41), (41.5, 41.5),
                  (41.7, 42.5), (39.8, 43.6), (37.5, 44.7), (36.5, 45.3), (35, 44.9),
                  (33.5, 44.5), (33, 45.5), (31, 46.6), (30.2, 45.8), (29.7, 44.8),
                  (28.6, 44), (27.9, 42.7), (28, 41.6)],
    "caspian": [(49, 46.5), (51.5, 47), (53, 46.8), (53, 45), (51.3, 44.5), (52.7, 42),
                (52.8, 41), (54, 39.8), (53.9, 37.3), (51, 36.8), (49, 37.6), (49.5, 40),
                (48.5, 41.8), (47.5, 43), (47.5, 44.5)],
}
# Towns already in the night, as their lights show on the rendered globe.
LIGHTS = [(-43.2, -22.9), (-46.6, -23.5), (-58.4, -34.6), (-38.5, -13), (-34.9, -8),
          (-49.3, -25.4), (-51.2, -30), (-47.9, -15.8), (-43.9, -19.9), (-38.5, -3.7)]


def project(lon, lat):
    """Orthographic projection onto the disc; points on the far side land on
    the rim, which is all a shape running over the horizon needs."""
    lam, phi = math.radians(lon - LON0), math.radians(lat)
    phi0 = math.radians(LAT0)
    x = math.cos(phi) * math.sin(lam)
    y = math.cos(phi0) * math.sin(phi) - math.sin(phi0) * math.cos(phi) * math.cos(lam)
    near = math.sin(phi0) * math.sin(phi) + math.cos(phi0) * math.cos(phi) * math.cos(lam)
    if near < 0:
        n = math.hypot(x, y) or 1.0
        x, y = x / n, y / n
    return SIZE / 2 + R * x, SIZE / 2 - R * y


def path(points):
    xy = [project(lon, lat) for lon, lat in points]
    return "M" + " L".join(f"{x:.1f},{y:.1f}" for x, y in xy) + " Z"


def main():
    c = SIZE / 2
    out = [f'<?xml version="1.0" encoding="UTF-8"?>',
           f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
           f'viewBox="0 0 {SIZE} {SIZE}">',
           '  <title>gtk-lumara: the Earth by day and night</title>',
           '  <defs>',
           f'    <clipPath id="disc"><circle cx="{c}" cy="{c}" r="{R}"/></clipPath>',
           f'    <radialGradient id="ocean" cx="{c + 30}" cy="{c - 25}" r="{R * 1.2:.0f}" '
           'gradientUnits="userSpaceOnUse">',
           '      <stop offset="0" stop-color="#2a5d9a"/>',
           '      <stop offset="0.6" stop-color="#173f72"/>',
           '      <stop offset="1" stop-color="#0a1c3c"/>',
           '    </radialGradient>',
           f'    <linearGradient id="land" x1="0" y1="{c - R}" x2="0" y2="{c + R}" '
           'gradientUnits="userSpaceOnUse">',
           '      <stop offset="0" stop-color="#6f7a55"/>',
           '      <stop offset="0.22" stop-color="#5f7040"/>',
           '      <stop offset="0.33" stop-color="#cdb98e"/>',
           '      <stop offset="0.47" stop-color="#c2a877"/>',
           '      <stop offset="0.56" stop-color="#4d6a2c"/>',
           '      <stop offset="0.7" stop-color="#55702f"/>',
           '      <stop offset="0.85" stop-color="#a59a6c"/>',
           '      <stop offset="1" stop-color="#8a8560"/>',
           '    </linearGradient>',
           # The morning terminator runs down the western part of the disc.
           f'    <linearGradient id="night" x1="{c - R}" y1="0" x2="{c + R}" y2="0" '
           'gradientUnits="userSpaceOnUse">',
           '      <stop offset="0" stop-color="#000814" stop-opacity="0.92"/>',
           '      <stop offset="0.22" stop-color="#000814" stop-opacity="0.78"/>',
           '      <stop offset="0.36" stop-color="#000814" stop-opacity="0"/>',
           '    </linearGradient>',
           f'    <radialGradient id="limb" cx="{c}" cy="{c}" r="{R}" gradientUnits="userSpaceOnUse">',
           '      <stop offset="0.7" stop-color="#000" stop-opacity="0"/>',
           '      <stop offset="1" stop-color="#000" stop-opacity="0.45"/>',
           '    </radialGradient>',
           f'    <radialGradient id="shine" cx="{c + 40}" cy="{c - 45}" r="{R * 0.9:.0f}" '
           'gradientUnits="userSpaceOnUse">',
           '      <stop offset="0" stop-color="#fff" stop-opacity="0.22"/>',
           '      <stop offset="1" stop-color="#fff" stop-opacity="0"/>',
           '    </radialGradient>',
           '  </defs>',
           '  <g clip-path="url(#disc)">',
           f'    <circle cx="{c}" cy="{c}" r="{R}" fill="url(#ocean)"/>']
    for name, points in LAND.items():
        out.append(f'    <path id="{name}" d="{path(points)}" fill="url(#land)"/>')
    for name, points in ICE.items():
        out.append(f'    <path id="{name}" d="{path(points)}" fill="#e6edf2"/>')
    for name, points in WATER.items():
        out.append(f'    <path id="{name}" d="{path(points)}" fill="#1c4a80"/>')
    out.append(f'    <rect width="{SIZE}" height="{SIZE}" fill="url(#night)"/>')
    for lon, lat in LIGHTS:
        x, y = project(lon, lat)
        out.append(f'    <circle cx="{x:.1f}" cy="{y:.1f}" r="1.6" fill="#ffd27a" opacity="0.9"/>')
    out += [f'    <circle cx="{c}" cy="{c}" r="{R}" fill="url(#limb)"/>',
            f'    <circle cx="{c}" cy="{c}" r="{R}" fill="url(#shine)"/>',
            '  </g>',
            f'  <circle cx="{c}" cy="{c}" r="{R - 0.75}" fill="none" stroke="#8fbcff" '
            'stroke-opacity="0.5" stroke-width="1.5"/>',
            '</svg>']
    print("\n".join(out))


if __name__ == "__main__":
    main()
