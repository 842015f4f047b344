"""Closures passed around and called: python3's twin of closures.st. Usage: closures.py ROUNDS"""
import sys
import time


def main():
    rounds = int(sys.argv[1])
    start = time.perf_counter()
    array = [i % 10 for i in range(1, 1001)]
    inc = lambda x: x + 1
    dbl = lambda x: x * 2
    compose = lambda f, g: lambda x: g(f(x))
    total = 0
    for _ in range(rounds):
        h = compose(inc, dbl)

        def each(e):
            nonlocal total
            total += h(e)
        for e in array:
            each(e)
    micros = int((time.perf_counter() - start) * 1e6)
    print('closures %d rounds: %d' % (rounds, total))
    print('micros %d' % micros)
    sys.exit(0 if total == rounds * 11000 else 1)


main()
