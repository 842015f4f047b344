"""Seed images for the loader's subprocess tests: the hand-built test image in each
variant, and every image the project's image builder has produced in the build tree."""
import glob
import os
import subprocess

VARIANTS = [[], ["swapped"], ["swapped", "bigfloats"], ["6504"], ["prefix"], ["bigfloats"]]


def seed_images(driver, work, source_dir):
    os.makedirs(work, exist_ok=True)
    seeds = []
    for variant in VARIANTS:
        path = os.path.join(work, "test-%s.image" % ("-".join(variant) or "native"))
        subprocess.run([driver, "--write-test-image", path] + variant, check=True)
        seeds.append(path)
    for pattern in ("images/*.image", "tests/images/*.image", "build*/images/*.image"):
        seeds.extend(sorted(glob.glob(os.path.join(source_dir, pattern))))
    extra = os.environ.get("TOLVAN_FUZZ_IMAGES")
    if extra:
        seeds.extend(p for p in extra.split(os.pathsep) if p)
    return seeds
