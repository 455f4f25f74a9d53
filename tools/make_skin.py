#!/usr/bin/python3
"""Draws the launcher's picture assets: the progress bar's two skins, the
title buttons, the window icon and the launcher picture. Run it with Debian's
python3 (it needs python3-pil); the results are committed under resources/.

    /usr/bin/python3 tools/make_skin.py
"""

import math
import os

from PIL import Image, ImageDraw, ImageFilter

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
EMBER = (230, 140, 40)
GOLD = (214, 170, 92)
BRONZE = (120, 84, 44)
STONE = (34, 30, 28)
DEEP = (14, 12, 11)


def lerp(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def bar(width, height, filled):
    img = Image.new("RGB", (width, height), DEEP)
    d = ImageDraw.Draw(img)
    # Carved stone frame with a bronze inlay.
    d.rounded_rectangle([0, 0, width - 1, height - 1], radius=10, fill=STONE, outline=(8, 7, 6), width=2)
    d.rounded_rectangle([4, 4, width - 5, height - 5], radius=8, outline=BRONZE, width=2)
    inner = [9, 9, width - 10, height - 10]
    d.rounded_rectangle(inner, radius=6, fill=DEEP)
    if filled:
        # Molten metal: dark red at the edges, bright ember in the middle.
        top, bottom = inner[1], inner[3]
        for y in range(top, bottom + 1):
            t = abs((y - top) / max(1, bottom - top) - 0.5) * 2
            d.line([inner[0] + 2, y, inner[2] - 2, y], fill=lerp((255, 200, 90), (150, 40, 10), t))
        for x in range(inner[0] + 14, inner[2] - 6, 22):  # forge sparks
            d.ellipse([x, top + 3, x + 3, top + 6], fill=(255, 236, 170))
    else:
        for x in range(inner[0] + 6, inner[2] - 6, 12):  # engraved notches
            d.line([x, inner[1] + 3, x + 4, inner[3] - 3], fill=(26, 22, 20), width=2)
    return img


def glyph_button(kind, hover):
    size = 30
    img = Image.new("RGB", (size, size), DEEP)
    d = ImageDraw.Draw(img)
    rim = GOLD if hover else BRONZE
    d.ellipse([1, 1, size - 2, size - 2], fill=(48, 36, 26) if hover else STONE, outline=rim, width=2)
    ink = (255, 214, 140) if hover else (196, 168, 120)
    c = size / 2
    if kind == "close":
        d.line([c - 6, c - 6, c + 6, c + 6], fill=ink, width=3)
        d.line([c - 6, c + 6, c + 6, c - 6], fill=ink, width=3)
    elif kind == "minimise":
        d.line([c - 7, c + 4, c + 7, c + 4], fill=ink, width=3)
    else:  # settings: a small cog
        for i in range(8):
            a = i * math.pi / 4
            d.line([c + math.cos(a) * 4, c + math.sin(a) * 4, c + math.cos(a) * 8, c + math.sin(a) * 8], fill=ink, width=3)
        d.ellipse([c - 5, c - 5, c + 5, c + 5], outline=ink, width=2)
        d.ellipse([c - 1.5, c - 1.5, c + 1.5, c + 1.5], fill=ink)
    return img


def emblem(size):
    """A shield with a kiln flame: the launcher's mark."""
    s = size / 48.0
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    shield = [(4 * s, 4 * s), (44 * s, 4 * s), (44 * s, 24 * s), (24 * s, 45 * s), (4 * s, 24 * s)]
    d.polygon(shield, fill=STONE + (255,), outline=GOLD + (255,))
    d.line(shield + [shield[0]], fill=GOLD + (255,), width=max(1, int(2 * s)))
    flame = [(24 * s, 9 * s), (33 * s, 24 * s), (29 * s, 34 * s), (24 * s, 38 * s), (19 * s, 34 * s), (15 * s, 24 * s)]
    d.polygon(flame, fill=EMBER + (255,))
    core = [(24 * s, 18 * s), (28 * s, 27 * s), (24 * s, 34 * s), (20 * s, 27 * s)]
    d.polygon(core, fill=(255, 226, 150, 255))
    return img


def main():
    skin = os.path.join(ROOT, "skin")
    icons = os.path.join(ROOT, "icons")
    os.makedirs(skin, exist_ok=True)
    os.makedirs(icons, exist_ok=True)
    bar(480, 56, False).convert("P", palette=Image.ADAPTIVE).save(os.path.join(skin, "btn.gif"))
    bar(480, 56, True).convert("P", palette=Image.ADAPTIVE).save(os.path.join(skin, "btn_done.gif"))
    big = emblem(256).filter(ImageFilter.SMOOTH)
    logo = Image.new("RGBA", (256, 256), DEEP + (255,))
    logo.alpha_composite(big)
    logo.save(os.path.join(skin, "Kilnar.png"))
    # Title buttons: normal, and hovered/pressed (the resources 179 to 186).
    for kind, normal, hover in (("close", 180, 179), ("minimise", 182, 181), ("settings", 186, 185)):
        glyph_button(kind, False).save(os.path.join(icons, "%d_%s.png" % (normal, kind)))
        glyph_button(kind, True).save(os.path.join(icons, "%d_%s_hover.png" % (hover, kind)))
    for size in (16, 32, 48):
        emblem(size).save(os.path.join(icons, "136_%d.png" % size))


if __name__ == "__main__":
    main()
