#!/usr/bin/env python3
"""What Python's codecs say each character of the decoded character sets is in code page 1251,
for textio's charset test. One line per character: SET HEX EXPECT, where HEX is the
character's bytes in SET and EXPECT is
  =HH  the code page 1251 byte HH (the character is in 1251),
  LX   the ASCII letter X (a letter of Latin-1 or Latin Extended-A with diacritics, X its
       base letter), or
  *    anything ASCII (1251 lacks the character: a transliteration or '?').
"""

import unicodedata

SETS = [("CP1251", "cp1251"), ("KOI8-R", "koi8_r"), ("KOI8-U", "koi8_u"), ("CP437", "cp437"),
        ("CP850", "cp850"), ("LATIN-1", "latin_1"), ("ISO-8859-5", "iso8859_5")]


def expect(ch):
    try:
        return "=%02X" % ch.encode("cp1251")[0]
    except UnicodeEncodeError:
        pass
    base = unicodedata.normalize("NFD", ch)
    if (ord(ch) < 0x180 and unicodedata.category(ch).startswith("L") and base[0].isascii()
            and base[0].isalpha()
            and all(unicodedata.combining(c) for c in base[1:])):
        return "L" + base[0]
    return "*"


lines = []
for name, codec in SETS:
    for b in range(0x80, 0x100):
        ch = bytes([b]).decode(codec, errors="replace")
        lines.append("%s %02X %s" % (name, b, expect(ch)))
points = [cp for cp in range(0x80, 0x10000) if not 0xD800 <= cp <= 0xDFFF]
points += [0x1F600, 0x10FFFF]
for cp in points:
    ch = chr(cp)
    lines.append("UTF-8 %s %s" % (ch.encode("utf-8").hex().upper(), expect(ch)))
print("\n".join(lines))
