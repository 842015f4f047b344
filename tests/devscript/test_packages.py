"""tools/tolvan-dev setup asks apt-get for exactly the packages missing for the architecture
each one names, with dpkg, dpkg-query and apt-get replaced by stand-ins that answer from a
table of installed packages and record what they were asked."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("TOLVAN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DEV = os.path.join(SOURCE_DIR, "tools", "tolvan-dev")

STAND_INS = {
    # Answers like dpkg-query -W -f='${Architecture} ${Status}\n' NAME: one line per
    # architecture installed, or only the one NAME:ARCH names.
    "dpkg-query": """#!/bin/sh
name="$3"
found=1
while read -r n a s; do
  if [ "$n" = "$name" ] || [ "$n:$a" = "$name" ]; then printf '%s %s\\n' "$a" "$s"; found=0; fi
done < "$FAKE_DPKG_DB"
exit $found
""",
    "dpkg": """#!/bin/sh
case "$1" in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) echo i386 ;;
esac
""",
    "apt-get": """#!/bin/sh
echo "$*" >> "$FAKE_APT_LOG"
""",
    "id": """#!/bin/sh
echo 0
""",
}


def packages():
    text = open(DEV).read()
    return re.search(r"^PACKAGES=\((.*?)^\)", text, re.S | re.M).group(1).split()


def installed_exactly():
    """The table that makes every package present for the architecture it names."""
    rows = {}
    for p in packages():
        name, _, arch = p.partition(":")
        rows[(name, arch or "amd64")] = "install ok installed"
    return rows


class Setup(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvan-packages-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for name, body in STAND_INS.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(body)
            os.chmod(path, 0o755)

    def installs(self, rows):
        db = os.path.join(self.dir, "db")
        log = os.path.join(self.dir, "apt.log")
        if os.path.exists(log):
            os.remove(log)
        with open(db, "w") as f:
            for (name, arch), status in rows.items():
                f.write("%s %s %s\n" % (name, arch, status))
        environment = dict(os.environ, PATH=self.bin + ":/usr/bin:/bin", FAKE_DPKG_DB=db, FAKE_APT_LOG=log)
        p = subprocess.run([DEV, "setup"], env=environment, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        if not os.path.exists(log):
            return []
        lines = [line for line in open(log).read().splitlines() if line.startswith("install")]
        return lines[0].split()[4:] if lines else []

    def test_asks_for_what_is_missing_for_its_architecture(self):
        cases = [
            # (what the table changes, the packages apt-get must be asked for)
            ("everything present", {}, []),
            ("the codec present only for i386", {("libgsm1", "amd64"): None}, ["libgsm1:amd64"]),
            ("a development library present only for the machine's own architecture",
             {("libx11-dev", "i386"): None, ("libx11-dev", "amd64"): "install ok installed"}, ["libx11-dev:i386"]),
            ("a plain name present only for a foreign architecture",
             {("xclip", "amd64"): None, ("xclip", "i386"): "install ok installed"}, ["xclip"]),
            ("a plain name present for all architectures",
             {("python3-xlib", "amd64"): None, ("python3-xlib", "all"): "install ok installed"}, []),
            ("a package removed with its configuration kept",
             {("xdotool", "amd64"): "deinstall ok config-files"}, ["xdotool"]),
        ]
        for label, changes, expected in cases:
            with self.subTest(label):
                rows = installed_exactly()
                for key, status in changes.items():
                    if status is None:
                        rows.pop(key, None)
                    else:
                        rows[key] = status
                self.assertEqual(self.installs(rows), expected)


if __name__ == "__main__":
    unittest.main()
