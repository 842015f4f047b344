"""The image builder's layout of the special objects array, its compact classes and its
primitive error-name table against the VM's own indices and codes (printed by the vmlayout
program): an image laid out by another index than the VM reads would run the wrong object."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tools'))

from imagebuilder import builder  # noqa: E402


class LayoutAgreement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        program = os.environ.get('TOLVAN_VM_LAYOUT')
        if not program:
            raise unittest.SkipTest('TOLVAN_VM_LAYOUT names the layout program (set by CTest)')
        out = subprocess.run([program], check=True, capture_output=True, text=True).stdout
        cls.vm = {}
        for kind, name, value in (line.split() for line in out.splitlines()):
            cls.vm.setdefault(kind, {})[name] = int(value)

    def test_special_object_indices_agree(self):
        ours = builder.SPECIAL_OBJECTS
        for name, index in self.vm['special'].items():
            if name in ours:
                self.assertEqual(ours[name], index, name)
        self.assertEqual(len(set(ours.values())), len(ours), 'two names share a slot')
        self.assertLess(max(ours.values()), builder.SPECIAL_OBJECTS_SIZE)
        self.assertLessEqual(set(builder.SPECIAL_CLASSES), set(ours))

    def test_every_slot_the_vm_names_that_the_builder_fills_is_named_alike(self):
        by_index = {index: name for name, index in self.vm['special'].items()}
        for name, index in builder.SPECIAL_OBJECTS.items():
            if index in by_index:
                self.assertEqual(by_index[index], name, index)

    def test_compact_class_indices_agree(self):
        for name, index in self.vm['compact'].items():
            self.assertEqual(builder.COMPACT.get(name), index, name)

    def test_error_names_stand_at_the_vm_codes(self):
        codes = self.vm['error']
        named = [vm_name for _, vm_name in builder.PRIMITIVE_ERRORS if vm_name]
        self.assertEqual(sorted(named), sorted(codes))
        for position, (_, vm_name) in enumerate(builder.PRIMITIVE_ERRORS, start=1):
            if vm_name:
                self.assertEqual(codes[vm_name], position, vm_name)


if __name__ == '__main__':
    unittest.main()
