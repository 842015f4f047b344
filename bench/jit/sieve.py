"""The 8191-flag sieve, rounds times over a list of Booleans: python3's twin of sieve.st.
Usage: sieve.py ROUNDS"""
import sys
import time

SIZE = 8191


def sieve():
    flags = [True] * SIZE
    count = 0
    for i in range(SIZE):
        if flags[i]:
            prime = i + i + 3
            k = i + prime
            while k < SIZE:
                flags[k] = False
                k += prime
            count += 1
    return count


def main():
    rounds = int(sys.argv[1])
    start = time.perf_counter()
    count = 0
    for _ in range(rounds):
        count = sieve()
    micros = int((time.perf_counter() - start) * 1e6)
    print('sieve %d rounds: %d primes' % (rounds, count))
    print('micros %d' % micros)
    sys.exit(0 if count == 1899 else 1)


main()
