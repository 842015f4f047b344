// Word-limb magnitude arithmetic behind the large-integer primitives (see digits.h).
#include "digits.h"

#include <cstring>

namespace digits {

// Zero keeps one limb, so back() is valid on every result, and compare can rank trimmed values by
// their limb count.
static void trim(Limbs &a) {
    while (a.size() > 1 && a.back() == 0) a.pop_back();
}

Limbs fromBytes(const uint8_t *bytes, size_t n) {
    // The extra limb holds a partial last word and keeps the vector non-empty: 5 bytes give 2
    // limbs, 8 give 3 and trim drops the third.
    Limbs a(n / 4 + 1, 0);
    if (n) std::memcpy(a.data(), bytes, n);  // little-endian host: bytes are the limbs' bytes in order
    trim(a);
    return a;
}

void toBytes(const Limbs &a, uint8_t *out, size_t n) {
    size_t have = a.size() * 4;
    std::memcpy(out, a.data(), n < have ? n : have);
    if (n > have) std::memset(out + have, 0, n - have);
}

size_t byteLength(const uint8_t *bytes, size_t n) {
    while (n > 0 && bytes[n - 1] == 0) n--;
    return n;
}

size_t byteLength(const Limbs &a) {
    return byteLength(reinterpret_cast<const uint8_t *>(a.data()), a.size() * 4);
}

int compare(const Limbs &a, const Limbs &b) {
    // Sound only for trimmed operands; a high zero limb would make the smaller value look larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

Limbs add(const Limbs &a, const Limbs &b) {
    const Limbs &l = a.size() >= b.size() ? a : b, &s = a.size() >= b.size() ? b : a;
    Limbs r(l.size() + 1);
    uint64_t carry = 0;
    for (size_t i = 0; i < l.size(); i++) {
        carry += uint64_t(l[i]) + (i < s.size() ? s[i] : 0);
        r[i] = uint32_t(carry);
        carry >>= 32;
    }
    r[l.size()] = uint32_t(carry);
    trim(r);
    return r;
}

Limbs subtract(const Limbs &a, const Limbs &b) {
    Limbs r(a.size());
    int64_t borrow = 0;
    for (size_t i = 0; i < a.size(); i++) {
        int64_t t = int64_t(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        // A negative t wraps to the right limb: 0 - 1 stores 0xFFFFFFFF and borrows 1 from the
        // next. The last borrow is dropped, hence a >= b.
        borrow = t < 0;
        r[i] = uint32_t(t);
    }
    trim(r);
    return r;
}

Limbs multiply(const Limbs &a, const Limbs &b) {
    // The outer loop runs over the shorter factor and skips its zero limbs.
    const Limbs &l = a.size() >= b.size() ? a : b, &s = a.size() >= b.size() ? b : a;
    Limbs r(l.size() + s.size(), 0);
    for (size_t i = 0; i < s.size(); i++) {
        uint64_t d = s[i];
        if (d == 0) continue;
        uint64_t carry = 0;
        uint32_t *out = r.data() + i;
        for (size_t j = 0; j < l.size(); j++) {
            // Cannot overflow: (2^32-1)^2 plus two values of at most 2^32-1 is exactly 2^64-1.
            carry += d * l[j] + out[j];
            out[j] = uint32_t(carry);
            carry >>= 32;
        }
        // Plain assignment is enough, since earlier rows end at least one limb lower and this one
        // is still zero.
        out[l.size()] = uint32_t(carry);
    }
    trim(r);
    return r;
}

void divide(const Limbs &a, const Limbs &b, Limbs &q, Limbs &r) {
    size_t n = b.size(), m = a.size();
    // Both operands must be trimmed: compare goes by size, and __builtin_clz below is undefined
    // for a zero top limb.
    if (compare(a, b) < 0) {
        q.assign(1, 0);
        r = a;
        return;
    }
    // The general loop reads vn[n - 2], so a one-limb divisor needs its own path. There rem < d
    // keeps each quotient digit within 32 bits.
    if (n == 1) {
        uint64_t rem = 0, d = b[0];
        q.assign(m, 0);
        for (size_t i = m; i-- > 0;) {
            uint64_t cur = (rem << 32) | a[i];
            q[i] = uint32_t(cur / d);
            rem = cur % d;
        }
        trim(q);
        r.assign(1, uint32_t(rem));
        return;
    }
    // Normalise so that the divisor's top limb has its high bit set.
    int s = __builtin_clz(b[n - 1]);
    Limbs vn(n), un(m + 1);
    for (size_t i = n - 1; i > 0; i--) vn[i] = (b[i] << s) | (s ? uint32_t(uint64_t(b[i - 1]) >> (32 - s)) : 0);
    vn[0] = b[0] << s;
    // The extra top limb takes the bits shifted out of a, so the first quotient digit also has n +
    // 1 limbs to work on.
    un[m] = s ? uint32_t(uint64_t(a[m - 1]) >> (32 - s)) : 0;
    for (size_t i = m - 1; i > 0; i--) un[i] = (a[i] << s) | (s ? uint32_t(uint64_t(a[i - 1]) >> (32 - s)) : 0);
    un[0] = a[0] << s;
    q.assign(m - n + 1, 0);
    const uint64_t base = uint64_t(1) << 32;
    for (size_t j = m - n + 1; j-- > 0;) {
        uint64_t num = (uint64_t(un[j + n]) << 32) | un[j + n - 1];
        uint64_t qhat = num / vn[n - 1], rhat = num % vn[n - 1];
        // The next limb down corrects the estimate until it is at most one too large. Once rhat
        // reaches base the test can't hold any more, and rhat << 32 would overflow.
        while (qhat >= base || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
            qhat--;
            rhat += vn[n - 1];
            if (rhat >= base) break;
        }
        int64_t k = 0, t;
        for (size_t i = 0; i < n; i++) {
            uint64_t p = qhat * vn[i];
            t = int64_t(un[i + j]) - k - int64_t(p & 0xFFFFFFFFu);
            un[i + j] = uint32_t(t);
            // k carries the product's high half plus the borrow; t >> 32 is negative when the limb
            // underflowed.
            k = int64_t(p >> 32) - (t >> 32);
        }
        t = int64_t(un[j + n]) - k;
        un[j + n] = uint32_t(t);
        if (t < 0) {  // qhat was one too large: add the divisor back
            qhat--;
            uint64_t c = 0;
            for (size_t i = 0; i < n; i++) {
                c += uint64_t(un[i + j]) + vn[i];
                un[i + j] = uint32_t(c);
                c >>= 32;
            }
            // This carry cancels the borrow left in the top limb.
            un[j + n] += uint32_t(c);
        }
        q[j] = uint32_t(qhat);
    }
    r.assign(n, 0);
    // The remainder is left in un's low limbs, still scaled by 2^s, so it is shifted back.
    for (size_t i = 0; i < n; i++) r[i] = (un[i] >> s) | (s ? uint32_t(uint64_t(un[i + 1]) << (32 - s)) : 0);
    trim(q);
    trim(r);
}

Limbs montgomery(const Limbs &a, const Limbs &b, const Limbs &m, uint32_t minv) {
    // Word-by-word interleaved reduction: t stays below 2m, so one final subtraction suffices.
    using Digit = uint32_t;
    using Wide = uint64_t;
    constexpr int bits = 32;
    size_t n = m.size();
    std::vector<Digit> t(n + 2, 0);
    for (size_t i = 0; i < n; i++) {
        // a and b are indexed up to n without a size check, so trimmed operands must be padded to
        // m's length first.
        Wide ai = a[i], c = 0;
        for (size_t j = 0; j < n; j++) {
            c += ai * b[j] + t[j];
            t[j] = Digit(c);
            c >>= bits;
        }
        c += t[n];
        t[n] = Digit(c);
        t[n + 1] = Digit(c >> bits);
        // u makes the low limb of t + u * m zero, so dropping it divides exactly by 2^32. With
        // m[0] = 3, minv = 0x55555555 and t[0] = 2, u is 0xAAAAAAAA and the sum 0x200000000
        // carries 2.
        Wide u = Digit(t[0] * minv);
        c = (u * m[0] + t[0]) >> bits;
        for (size_t j = 1; j < n; j++) {
            c += u * m[j] + t[j];
            t[j - 1] = Digit(c);
            c >>= bits;
        }
        c += t[n];
        t[n - 1] = Digit(c);
        t[n] = Digit(t[n + 1] + (c >> bits));
    }
    // A non-zero t[n] means t is at least 2^32n, so it exceeds m without comparing limbs.
    bool reduce = t[n] != 0;
    if (!reduce) {
        reduce = true;  // t equal to m reduces too
        for (size_t i = n; i-- > 0;)
            if (t[i] != m[i]) {
                reduce = t[i] > m[i];
                break;
            }
    }
    if (reduce) {
        Wide borrow = 0;
        for (size_t i = 0; i < n; i++) {
            Wide x = Wide(t[i]) - m[i] - borrow;
            t[i] = Digit(x);
            borrow = (x >> bits) ? 1 : 0;
        }
    }
    // Any borrow out of the subtraction cancels t[n], which is cut off here. High zero limbs stay,
    // unlike in the other results.
    t.resize(n);
    return t;
}

}  // namespace digits
