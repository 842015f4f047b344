"""The image builder's bytecode table against the VM's (printed by the bytecodetable program),
and the stack depth the compiler derives from it."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tools'))

from imagebuilder import bytecodes as bc  # noqa: E402
from imagebuilder.bytecodes import Op  # noqa: E402


class TableAgreement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        program = os.environ.get('TOLVAN_BYTECODE_TABLE')
        if not program:
            raise unittest.SkipTest('TOLVAN_BYTECODE_TABLE names the table program (set by CTest)')
        cls.lines = [l.split() for l in subprocess.run([program], check=True, capture_output=True,
                                                       text=True).stdout.splitlines()]

    def test_rows_agree(self):
        vm = [tuple(l[1:]) for l in self.lines if l[0] == 'row']
        ours = [tuple(str(v) for v in row) for row in bc.BYTECODES]
        self.assertEqual(len(vm), len(ours))
        for a, b in zip(vm, ours):
            self.assertEqual(a, b)

    def test_operand_dependent_stack_effects_agree(self):
        effects = [l[1:] for l in self.lines if l[0] == 'effect']
        self.assertTrue(effects)
        for b, x, effect in effects:
            code = bytes([int(b), int(x), 0, 0])
            self.assertEqual(bc.stack_effect(code, 0), int(effect), (b, x))

    def test_spans_agree(self):
        spans = [[int(v) for v in l[1:]] for l in self.lines if l[0] == 'span']
        self.assertEqual(len(spans), 256 * 256)
        for b, x, span in spans:
            self.assertEqual(bc.span(bytes([b, x, x, 255 - x]), 0), span, (b, x))

    def test_special_selector_argument_counts_agree(self):
        counts = [(int(i), int(n)) for tag, i, n in (l for l in self.lines if l[0] == 'arguments')]
        self.assertEqual(counts, [(i, n) for i, (_, n) in enumerate(bc.SPECIAL_SELECTORS)])


class StackDepth(unittest.TestCase):
    def test_depth_follows_both_arms_and_skips_closure_bodies(self):
        cases = [
            # nil ifTrue: [1 + 2] ifFalse: [3]: the deeper arm counts
            ([Op.pushConstantNil, Op.shortConditionalJumpFalse + 3, Op.pushConstantInteger + 2,
              Op.pushConstantInteger + 3, Op.bytecodePrimAdd, Op.shortUnconditionalJump,
              Op.pushConstantNil, Op.returnTopFromMethod], 2),
            # a closure with two copied values whose body pushes three words
            ([Op.pushConstantNil, Op.pushConstantNil, Op.pushClosureCopy, 0x20, 0, 4,
              Op.pushConstantNil, Op.pushConstantNil, Op.pushConstantNil, Op.returnTopFromBlock,
              Op.returnTopFromMethod], 2),
            # {1. 2. 3} then a send with two arguments
            ([Op.pushReceiver, Op.pushConstantInteger + 2, Op.pushConstantInteger + 2,
              Op.pushConstantInteger + 2, Op.pushNewArray, 0x83, Op.pushConstantNil,
              Op.sendLiteralSelector2Args, Op.returnTopFromMethod], 4),
        ]
        for code, depth in cases:
            self.assertEqual(bc.max_stack_depth(bytes(code)), depth, bc.disassemble(bytes(code)))

    def test_paths_that_meet_at_different_depths_are_refused(self):
        # the false arm leaves one more word than the true arm where they meet
        code = bytes([Op.pushConstantNil, Op.shortConditionalJumpFalse, Op.pushConstantNil,
                      Op.returnReceiver])
        with self.assertRaises(AssertionError):
            bc.max_stack_depth(code)


if __name__ == '__main__':
    unittest.main()
