#!/usr/bin/env python3
"""Writes an add-on-shaped test archive: the tree of a simulator add-on (a package folder with its
manifest, an aircraft with models, textures, liveries, sounds and a glass-cockpit panel, and a
small scenery) of 4,000 entries and about 296 MB, the same bytes on every run.

    bench/make_addon_fixture.py OUT_FOLDER [--deflate64]

Leaves in OUT_FOLDER:
    tree/        the files themselves
    addon.zip    the tree as a deflate zip (stored where the data does not shrink, as packers do)
    addon64.zip  with --deflate64: the same tree as an enhanced-deflate zip written by 7-Zip
"""
import os
import random
import shutil
import subprocess
import sys
import zipfile

PACKAGE = "velmora-aircraft-c172-classic"
AIRCRAFT = f"{PACKAGE}/SimObjects/Airplanes/Velmora_C172_Classic"

WORDS = ("runway taxiway apron tower approach heading altitude vector squawk flap trim "
         "throttle mixture magneto elevator aileron rudder gear pitot static vacuum").split()


def text(rng, size):
    """Config-like text: compresses about 4 to 1."""
    out = []
    n = 0
    while n < size:
        line = f"{rng.choice(WORDS)}.{rng.randrange(64)} = {rng.random():.5f}, {rng.choice(WORDS)}\n"
        out.append(line)
        n += len(line)
    return "".join(out)[:size].encode()


def texture(rng, size):
    """Block-compressed texture data: random blocks with repeats, shrinks by about a third."""
    block = 4096
    pool = [rng.randbytes(block) for _ in range(6)]
    out = bytearray(b"DDS |" + bytes(123))
    while len(out) < size:
        if rng.random() < 0.35:
            out += pool[rng.randrange(len(pool))]
        else:
            out += rng.randbytes(block)
    return bytes(out[:size])


def noise(rng, size):
    """Sound or model data that does not shrink."""
    return rng.randbytes(size)


def plan(rng):
    """(path, kind, size) for every file, and the folders."""
    files = []
    add = files.append
    add((f"{PACKAGE}/manifest.json", "text", 1_200))
    add((f"{PACKAGE}/layout.json", "text", 420_000))
    add((f"{PACKAGE}/ContentInfo/{PACKAGE}/Thumbnail.jpg", "noise", 180_000))
    for name in ("aircraft.cfg", "flight_model.cfg", "engines.cfg", "systems.cfg", "cameras.cfg",
                 "cockpit.cfg", "gameplay.cfg", "target_performance.cfg", "checklist.xml"):
        add((f"{AIRCRAFT}/{name}", "text", rng.randrange(8_000, 90_000)))
    for lod in range(6):
        add((f"{AIRCRAFT}/model/C172_LOD{lod}.bin", "noise", 6_000_000 >> lod))
        add((f"{AIRCRAFT}/model/C172_LOD{lod}.gltf", "text", 200_000 >> lod))
    for i in range(12):
        add((f"{AIRCRAFT}/model/interior_{i:02}.bin", "noise", rng.randrange(400_000, 1_600_000)))
    for i in range(160):
        big = i < 20
        add((f"{AIRCRAFT}/texture/C172_{i:03}_ALBD.PNG.DDS", "texture",
             rng.choice((4_194_432, 2_796_368)) if big else rng.randrange(90_000, 700_000)))
        add((f"{AIRCRAFT}/texture/C172_{i:03}_ALBD.PNG.DDS.json", "text", 220))
    for livery in range(10):
        base = f"{PACKAGE}/SimObjects/Airplanes/Velmora_C172_Livery{livery:02}"
        add((f"{base}/aircraft.cfg", "text", 3_000))
        for i in range(70):
            add((f"{base}/texture.L{livery:02}/C172_L{i:03}.PNG.DDS", "texture",
                 rng.randrange(20_000, 180_000)))
            add((f"{base}/texture.L{livery:02}/C172_L{i:03}.PNG.DDS.json", "text", 200))
    for i in range(120):
        add((f"{AIRCRAFT}/sound/C172_{i:03}.wav", "noise", rng.randrange(40_000, 400_000)))
    add((f"{AIRCRAFT}/sound/sound.xml", "text", 150_000))
    for i in range(500):
        sub = ("instruments", "pages", "styles", "scripts", "fonts")[i % 5]
        ext = ("html", "js", "css", "js", "ttf")[i % 5]
        kind = "noise" if ext == "ttf" else "text"
        add((f"{AIRCRAFT}/panel/{sub}/{sub}_{i:03}.{ext}", kind, rng.randrange(2_000, 60_000)))
    for tile in range(1_200):
        folder = f"{PACKAGE}/scenery/tiles/{tile // 100:02}"
        add((f"{folder}/tile_{tile:04}.bgl", "texture", rng.randrange(8_000, 50_000)))
    for i in range(369):
        add((f"{PACKAGE}/scenery/objects/object_{i:03}.xml", "text", rng.randrange(500, 6_000)))
    folders = sorted({os.path.dirname(p) for p, _, _ in files})
    return files, folders


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        sys.exit(__doc__)
    out = args[0]
    rng = random.Random(21)
    files, folders = plan(rng)
    # 4,000 entries: every file, and folder entries up to that count.
    folder_entries = folders[: max(0, 4_000 - len(files))]
    tree = os.path.join(out, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    makers = {"text": text, "texture": texture, "noise": noise}
    zpath = os.path.join(out, "addon.zip")
    total = 0
    with zipfile.ZipFile(zpath, "w", allowZip64=True) as z:
        for folder in folder_entries:
            z.writestr(zipfile.ZipInfo(folder + "/", date_time=(2024, 5, 1, 12, 0, 0)), b"")
        for path, kind, size in files:
            data = makers[kind](rng, size)
            total += len(data)
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            info = zipfile.ZipInfo(path, date_time=(2024, 5, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_STORED if kind == "noise" else zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=6)
    entries = len(files) + len(folder_entries)
    print(f"{zpath}: {entries} entries, {total / 1e6:.0f} MB unpacked, "
          f"{os.path.getsize(zpath) / 1e6:.0f} MB packed")
    if "--deflate64" in sys.argv:
        seven = shutil.which("7z") or shutil.which("7zz")
        if not seven:
            sys.exit("7-Zip is needed for --deflate64 (Debian package 7zip)")
        d64 = os.path.join(out, "addon64.zip")
        if os.path.exists(d64):
            os.remove(d64)
        subprocess.run([seven, "a", "-tzip", "-mm=Deflate64", "-mx=5", "-bd", d64, "."],
                       cwd=tree, check=True, stdout=subprocess.DEVNULL)
        print(f"{d64}: {os.path.getsize(d64) / 1e6:.0f} MB packed")


if __name__ == "__main__":
    main()
