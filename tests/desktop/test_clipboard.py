"""The clipboard under a real X server: text and typed data that the image puts on the CLIPBOARD
selection are read with xclip, and what xclip puts there is read by the image; without a display
the same primitives work on a clipboard private to the VM."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from desktopsupport import VM, Desktop, build

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clipboard.st")


def codes(text):
    return " ".join(str(b) for b in text.encode("utf-8")) if text else "empty"


class Clipboard(Desktop):
    program = PROGRAM

    def xclip_out(self, target=None, check=True):
        command = ["xclip", "-selection", "clipboard", "-o"] + (["-t", target] if target else [])
        environment = dict(os.environ, DISPLAY=self.x.display)
        p = subprocess.run(command, env=environment, capture_output=True, timeout=30)
        if check and p.returncode != 0:
            raise AssertionError("xclip -o failed: %s" % p.stderr)
        return p

    def xclip_in(self, data, target=None):
        """xclip owns the selection in the foreground until another client takes it; it is ended
        by its process id at the end of the test."""
        command = ["xclip", "-selection", "clipboard", "-quiet", "-i"] + (["-t", target] if target else [])
        environment = dict(os.environ, DISPLAY=self.x.display)
        p = subprocess.Popen(command, env=environment, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.poll() is None and p.send_signal(signal.SIGTERM), p.wait()))
        p.stdin.write(data)
        p.stdin.close()
        # Owned once xclip answers for the selection.
        for _ in range(200):
            got = self.xclip_out(target, check=False)
            if got.returncode == 0 and got.stdout == data:
                return
        self.fail("xclip did not take the clipboard")

    def test_text(self):
        vm = self.start("text")
        self.window()
        self.key("n")
        self.assertEqual(vm.line(), "written")
        self.assertEqual(self.xclip_out().stdout.decode("utf-8"), "Gr\u00fc\u00dfe \u2713")
        # Decomposed text from another client comes precomposed.
        self.xclip_in("e\u0301t\u00e9 \U0001F600".encode("utf-8"))
        self.key("n")
        self.assertEqual(vm.line(), codes("\u00e9t\u00e9 \U0001F600"))
        self.xclip_in(b"")
        self.key("n")
        self.assertEqual(vm.line(), "empty")
        # The image's empty text is text: xclip reads it as such.
        self.key("n")
        self.assertEqual(vm.line(), "emptied")
        got = self.xclip_out()
        self.assertEqual(got.stdout, b"")
        # A clipboard that holds no text gives the empty String.
        self.xclip_in(b"\x89PNG\r\n", "image/png")
        self.key("n")
        self.assertEqual(vm.line(), "image only empty")
        # Bytes that are no UTF-8 leave the clipboard holding nothing.
        self.key("n")
        self.assertEqual(vm.line(), "invalid empty")
        self.assertNotEqual(self.xclip_out(check=False).returncode, 0)
        targets = self.xclip_out("TARGETS").stdout.decode().split()
        self.assertEqual(targets, ["TARGETS"])
        self.close(vm)

    def test_typed_data(self):
        vm = self.start("typed")
        self.window()
        self.key("n")
        self.assertEqual(vm.line(), "png public.png nil 1 2 3")
        self.assertEqual(vm.line(), "custom org.tolvan.custom nil nil nil")
        # Adding a type replaced the PNG.
        self.assertEqual(self.xclip_out("TARGETS").stdout.decode().split(), ["TARGETS", "org.tolvan.custom"])
        self.assertEqual(self.xclip_out("org.tolvan.custom").stdout, b"hi")
        self.assertNotEqual(self.xclip_out("image/png", check=False).returncode, 0)
        # Another client's file URLs are read under the pasteboard's type name.
        self.xclip_in(b"file:///tmp/a%20b\r\n", "text/uri-list")
        self.key("n")
        self.assertEqual(vm.line(), "offered public.file-url nil nil " + codes("file:///tmp/a%20b\r\n"))
        self.key("n")
        self.assertEqual(vm.line(), "cleared nil nil")
        self.assertEqual(vm.line(), "failures nil nil #failed #failed nil")
        self.assertEqual(self.xclip_out("TARGETS").stdout.decode().split(), ["TARGETS"])
        self.close(vm)

    def test_text_larger_than_one_request_both_ways(self):
        # 22 MiB, past the 16 MiB a request can carry: served and read in pieces.
        text = "".join("%d " % i for i in range(1, 201)).encode() * 32768
        vm = self.start("large", "-memory", "400m")
        self.window()
        self.key("n")
        self.assertEqual(vm.line(timeout=120), "written %d" % len(text))
        got = self.xclip_out().stdout
        self.assertEqual(len(got), len(text))
        self.assertTrue(got == text)
        self.xclip_in(text)
        self.key("n")
        self.assertEqual(vm.line(timeout=120), "read %d true" % len(text))
        self.close(vm)

    def close(self, vm):
        window = self.run_x("xdotool", "search", "--onlyvisible", "--class", "tolvan").split()[0]
        self.run_x(os.environ.get("TOLVAN_XPROBE", "xprobe"), "close", window)
        status, err = vm.finish()
        self.assertEqual(status, 0, err)


class HeadlessClipboard(unittest.TestCase):
    """No display: the clipboard is the VM's own, with the same rules."""

    def test_private_clipboard(self):
        directory = tempfile.mkdtemp(prefix="tolvan-clipboard-")
        self.addCleanup(shutil.rmtree, directory, True)
        vm = VM(build(PROGRAM, directory, "headless"), None)
        self.addCleanup(vm.kill)
        expected = [codes("Gr\u00fc\u00dfe \u2713"), "195 169 / 195 169", "empty", "empty", "format nil",
                    "png public.png nil 1 2 3", "custom org.tolvan.custom nil nil nil",
                    "text public.utf8-plain-text 97 98 99", "cleared nil empty",
                    "failures nil nil #failed #failed nil"]
        self.assertEqual([vm.line() for _ in expected], expected)
        status, err = vm.finish()
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    group = sys.argv.pop(1) if len(sys.argv) > 1 else None
    unittest.main(defaultTest=group)
