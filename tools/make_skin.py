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


def bar(width, height, filled, scale=1):
    """The bar at `scale` times its size: a 2x picture is drawn at 2x, never
    upscaled, so its edges stay sharp on a screen scaled by 2."""
    k = scale
    width, height = width * k, height * k
    img = Image.new("RGB", (width, height), DEEP)
    d = ImageDraw.Draw(img)
    # Carved stone frame with a bronze inlay; the field inside it, from 9 of
    # the 56 rows (and 480 columns) in, is where the launcher writes its texts.
    d.rounded_rectangle([0, 0, width - 1, height - 1], radius=10 * k, fill=STONE, outline=(8, 7, 6), width=2 * k)
    d.rounded_rectangle([4 * k, 4 * k, width - 1 - 4 * k, height - 1 - 4 * k], radius=8 * k, outline=BRONZE,
                        width=2 * k)
    inner = [9 * k, 9 * k, width - 1 - 9 * k, height - 1 - 9 * k]
    d.rounded_rectangle(inner, radius=6 * k, fill=DEEP)
    if filled:
        # Molten metal: dark red at the edges, bright ember in the middle.
        top, bottom = inner[1], inner[3]
        for y in range(top, bottom + 1):
            t = abs((y - top) / max(1, bottom - top) - 0.5) * 2
            d.line([inner[0] + 2 * k, y, inner[2] - 2 * k, y], fill=lerp((255, 200, 90), (150, 40, 10), t))
        # Forge sparks along the field's lower edge, below the percentage,
        # never under the status line in the field's upper half.
        for x in range(inner[0] + 14 * k, inner[2] - 6 * k, 22 * k):
            d.ellipse([x, bottom - 5 * k, x + 3 * k, bottom - 2 * k], fill=(255, 236, 170))
    else:
        for x in range(inner[0] + 6 * k, inner[2] - 6 * k, 12 * k):  # engraved notches
            d.line([x, inner[1] + 3 * k, x + 4 * k, inner[3] - 3 * k], fill=(26, 22, 20), width=2 * k)
    return img


def glyph_button(kind, hover, scale=1):
    k = scale
    size = 30 * k
    img = Image.new("RGB", (size, size), DEEP)
    d = ImageDraw.Draw(img)
    rim = GOLD if hover else BRONZE
    d.ellipse([1 * k, 1 * k, size - 1 - 1 * k, size - 1 - 1 * k], fill=(48, 36, 26) if hover else STONE, outline=rim,
              width=2 * k)
    ink = (255, 214, 140) if hover else (196, 168, 120)
    c = size / 2
    if kind == "close":
        d.line([c - 6 * k, c - 6 * k, c + 6 * k, c + 6 * k], fill=ink, width=3 * k)
        d.line([c - 6 * k, c + 6 * k, c + 6 * k, c - 6 * k], fill=ink, width=3 * k)
    elif kind == "minimise":
        d.line([c - 7 * k, c + 4 * k, c + 7 * k, c + 4 * k], fill=ink, width=3 * k)
    else:  # settings: a small cog
        for i in range(8):
            a = i * math.pi / 4
            d.line([c + math.cos(a) * 4 * k, c + math.sin(a) * 4 * k, c + math.cos(a) * 8 * k,
                    c + math.sin(a) * 8 * k], fill=ink, width=3 * k)
        d.ellipse([c - 5 * k, c - 5 * k, c + 5 * k, c + 5 * k], outline=ink, width=2 * k)
        d.ellipse([c - 1.5 * k, c - 1.5 * k, c + 1.5 * k, c + 1.5 * k], fill=ink)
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
    # Each picture also at twice its size ("@2x"), for screens scaled by 2.
    for scale, suffix in ((1, ""), (2, "@2x")):
        bar(480, 56, False, scale).convert("P", palette=Image.ADAPTIVE).save(os.path.join(skin, "btn%s.gif" % suffix))
        bar(480, 56, True, scale).convert("P", palette=Image.ADAPTIVE).save(
            os.path.join(skin, "btn_done%s.gif" % suffix))
    big = emblem(256).filter(ImageFilter.SMOOTH)
    logo = Image.new("RGBA", (256, 256), DEEP + (255,))
    logo.alpha_composite(big)
    logo.save(os.path.join(skin, "Kilnar.png"))
    # Title buttons: normal, and hovered/pressed (the resources 179 to 186).
    for kind, normal, hover in (("close", 180, 179), ("minimise", 182, 181), ("settings", 186, 185)):
        for scale, suffix in ((1, ""), (2, "@2x")):
            glyph_button(kind, False, scale).save(os.path.join(icons, "%d_%s%s.png" % (normal, kind, suffix)))
            glyph_button(kind, True, scale).save(os.path.join(icons, "%d_%s_hover%s.png" % (hover, kind, suffix)))
    for size in (16, 32, 48):
        emblem(size).save(os.path.join(icons, "136_%d.png" % size))


if __name__ == "__main__":
    main()
