"""Binary trees: rounds times, a tree of the given depth built and its nodes counted
(allocation-bound): python3's twin of binarytrees.st. Usage: binarytrees.py ROUNDS DEPTH"""
import sys
import time


class Node:
    __slots__ = ('left', 'right')

    def __init__(self, left, right):
        self.left = left
        self.right = right

    def check(self):
        if self.left is None:
            return 1
        return 1 + self.left.check() + self.right.check()


def make(depth):
    if depth == 0:
        return Node(None, None)
    return Node(make(depth - 1), make(depth - 1))


def main():
    rounds, depth = int(sys.argv[1]), int(sys.argv[2])
    start = time.perf_counter()
    total = 0
    for _ in range(rounds):
        total += make(depth).check()
    micros = int((time.perf_counter() - start) * 1e6)
    print('binarytrees %d rounds of depth %d: %d nodes' % (rounds, depth, total))
    print('micros %d' % micros)
    sys.exit(0 if total == rounds * ((1 << (depth + 1)) - 1) else 1)


main()
