"""fib(n) by plain recursion: python3's twin of fib.st. Usage: fib.py N"""
import sys
import time


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def main():
    n = int(sys.argv[1])
    start = time.perf_counter()
    result = fib(n)
    micros = int((time.perf_counter() - start) * 1e6)
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    print('fib %d = %d' % (n, result))
    print('micros %d' % micros)
    sys.exit(0 if result == a else 1)


main()
