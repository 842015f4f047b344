"""Seed images for the loader's subprocess tests: the hand-built test image in each
variant, and, when the project's image builder is there, its images in every variant
the loader accepts. TOLVAN_FUZZ_IMAGES adds more (paths separated by ':')."""
import os
import subprocess
import sys

TEST_IMAGE_VARIANTS = [[], ["swapped"], ["swapped", "bigfloats"], ["6504"], ["prefix"], ["bigfloats"]]
BUILDER_VARIANTS = {
    "native": [],
    "swapped": ["--swapped"],
    "swapped-floats": ["--swapped", "--float-words-swapped"],
    "6504": ["--version", "6504"],
    "prefix": ["--prefix"],
    "floats": ["--float-words-swapped"],
    "relocated": ["--base", "0x7A000000"],
    "sized": ["--stack-pages", "20", "--code-size", "256", "--eden-size", "1048576"],
}


def builder_tool(source_dir):
    tool = os.environ.get("TOLVAN_IMAGE_TOOL") or os.path.join(source_dir, "tools", "tolvan-image")
    return tool if os.path.exists(tool) else None


def seed_images(driver, work, source_dir):
    os.makedirs(work, exist_ok=True)
    seeds = []
    for variant in TEST_IMAGE_VARIANTS:
        path = os.path.join(work, "test-%s.image" % ("-".join(variant) or "native"))
        subprocess.run([driver, "--write-test-image", path] + variant, check=True)
        seeds.append(path)
    tool = builder_tool(source_dir)
    if tool:
        for name, options in BUILDER_VARIANTS.items():
            # Written at another base, the builder hashes objects differently: a family of its own.
            family = "rebased" if name == "relocated" else "built"
            path = os.path.join(work, "%s-%s.image" % (family, name))
            r = subprocess.run([sys.executable, tool, "build", "--eval", "3 + 4", "-o", path] + options,
                               capture_output=True, text=True, timeout=300)
            if r.returncode != 0:
                raise SystemExit("the image builder failed for %s: %s" % (name, r.stderr))
            seeds.append(path)
    extra = os.environ.get("TOLVAN_FUZZ_IMAGES")
    if extra:
        seeds.extend(p for p in extra.split(os.pathsep) if p)
    return seeds
