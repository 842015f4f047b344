// ZipPlugin: the inner loops of the image's deflate compressor and decompressor and the CRC-32 and
// Adler-32 checksums. The image owns the streams, the Huffman trees, block headers and wrappers;
// each primitive loads its view of the image's stream objects, walks their buffers and stores the
// changed integers back, so a call can stop at any point and a failed call changes no integer slot.
//
// The image's objects are outside input: every position, table entry, code and bit count read
// from them is checked before it indexes a buffer or sizes a shift, and a check that does not
// hold fails the call (the image's fallback then reports bad data) instead of emitting or reading
// anything outside the objects.
#include <cstring>
#include "moduleframe.h"

#define MODULE_NAME "ZipPlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;

constexpr Word HashSize = 32768, HashMask = 0x7FFF;
constexpr Word MaxMatch = 258, MinMatch = 3, MaxDistance = 32767;
// Positions in the deflate window are kept in 16 bits by the image's protocol.
constexpr UWord MaxWindowBytes = 65536;

// ---- Length and distance code tables (RFC 1951), arranged for direct lookup -----------------

struct CodeTables {
    uint16_t zipMatchLengthCodes[256];
    uint8_t zipExtraLengthBits[29];
    uint16_t zipBaseLength[29];
    uint8_t zipDistanceCodes[512];
    uint8_t zipExtraDistanceBits[30];
    uint16_t zipBaseDistance[30];
    uint32_t zipCrcTable[256];

    CodeTables() {
        int length = 0;
        for (int code = 0; code < 28; code++) {
            int extra = code < 8 ? 0 : (code - 4) / 4;
            zipExtraLengthBits[code] = uint8_t(extra);
            zipBaseLength[code] = uint16_t(length);
            for (int i = 0; i < (1 << extra) && length < 256; i++) zipMatchLengthCodes[length++] = uint16_t(257 + code);
        }
        zipExtraLengthBits[28] = 0;
        zipBaseLength[28] = 255;
        zipMatchLengthCodes[255] = 285;  // length 258 has a code of its own
        int distance = 0;
        for (int code = 0; code < 30; code++) {
            int extra = code < 2 ? 0 : code / 2 - 1;
            zipExtraDistanceBits[code] = uint8_t(extra);
            zipBaseDistance[code] = uint16_t(distance);
            for (int i = 0; i < (1 << extra); i++, distance++) {
                if (distance < 256) zipDistanceCodes[distance] = uint8_t(code);
                else zipDistanceCodes[256 + (distance >> 7)] = uint8_t(code);
            }
        }
        zipDistanceCodes[256] = zipDistanceCodes[257] = 0;
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            zipCrcTable[i] = c;
        }
    }

    // The code of distance - 1 (0 .. 32767).
    int distanceCode(uint32_t d) const { return d < 256 ? zipDistanceCodes[d] : zipDistanceCodes[256 + (d >> 7)]; }
};

const CodeTables tables;

// ---- Reading the image's objects ------------------------------------------------------------

void fail() { interpreterProxy->primitiveFail(); }

bool pointersWithSlots(Word oop, Word slots) {
    return !interpreterProxy->isIntegerObject(oop) && interpreterProxy->isPointers(oop) &&
           interpreterProxy->slotSizeOf(oop) >= slots;
}

// The bytes of slot i of oop; null when it is not a bytes object.
uint8_t *bytesSlot(Word oop, Word i, UWord &size) {
    Word v = interpreterProxy->fetchPointerofObject(i, oop);
    if (interpreterProxy->isIntegerObject(v) || !interpreterProxy->isBytes(v)) return nullptr;
    size = UWord(interpreterProxy->byteSizeOf(v));
    return static_cast<uint8_t *>(interpreterProxy->firstIndexableField(v));
}

uint32_t *wordsSlot(Word oop, Word i, UWord &count) {
    Word v = interpreterProxy->fetchPointerofObject(i, oop);
    if (interpreterProxy->isIntegerObject(v) || !interpreterProxy->isWords(v)) return nullptr;
    count = UWord(interpreterProxy->byteSizeOf(v)) / 4;
    return static_cast<uint32_t *>(interpreterProxy->firstIndexableField(v));
}

bool integerSlot(Word oop, Word i, Word &value) {
    Word v = interpreterProxy->fetchPointerofObject(i, oop);
    if (!interpreterProxy->isIntegerObject(v)) return false;
    value = interpreterProxy->integerValueOf(v);
    return true;
}

// A bit buffer slot: bitPos valid bits (0 .. 31) and nothing above them.
bool bitBufferSlots(Word oop, Word bufSlot, Word posSlot, uint64_t &buf, Word &pos) {
    Word b;
    if (!integerSlot(oop, bufSlot, b) || !integerSlot(oop, posSlot, pos)) return false;
    if (b < 0 || pos < 0 || pos > 31 || (uint64_t(UWord(b)) >> pos) != 0) return false;
    buf = UWord(b);
    return true;
}

// ---- primitiveDeflateBlock ------------------------------------------------------------------

struct Deflater {
    const uint8_t *window;
    Word position;  // valid bytes in the window
    uint32_t *head, *chain;
    Word hashValue;
    uint8_t *literals;
    uint32_t *distances, *literalFreq, *distanceFreq;
    Word literalSize, literalCount, matchCount;
    Word chainLength, goodMatch;
    bool badTables = false;

    void insert(Word p) {
        hashValue = ((hashValue << 5) ^ window[p + 2]) & HashMask;
        Word previous = Word(head[hashValue]);
        head[hashValue] = uint32_t(p);
        chain[p & HashMask] = uint32_t(previous);
    }

    // The length of the common prefix at here and m (0 or 1 when it cannot beat best).
    Word compare(Word here, Word m, Word best) const {
        const uint8_t *a = window + here, *b = window + m;
        if (a[best] != b[best] || a[best - 1] != b[best - 1] || a[0] != b[0]) return 0;
        if (a[1] != b[1]) return 1;
        // Four bytes at a time; the first differing byte is the lowest set byte of the XOR.
        Word length = 2;
        while (length + 4 <= MaxMatch) {
            uint32_t x, y;
            std::memcpy(&x, a + length, 4);
            std::memcpy(&y, b + length, 4);
            if (x != y) return length + (__builtin_ctz(x ^ y) >> 3);
            length += 4;
        }
        while (length < MaxMatch && a[length] == b[length]) length++;
        return length;
    }

    // Improves (length, match) for the string at here from the chain that starts at m.
    void findMatch(Word here, Word m, Word &length, Word &match) {
        if (length >= MaxMatch) return;
        if (m < 0) {  // no position is negative: a walk from here would read before the window
            badTables = true;
            return;
        }
        if (here - m < 1 || here - m > MaxDistance) return;
        Word limit = here > HashSize ? here - HashSize : 0, best = length, chainLeft = chainLength;
        for (;;) {
            Word l = compare(here, m, best);
            if (here + l > position) l = position - here;
            if (l == MinMatch && here - m > 8192) l = 2;  // far three-byte matches cost more than literals
            if (l > best) {
                length = best = l;
                match = m;
                if (best >= MaxMatch || best > goodMatch) return;
            }
            if (--chainLeft <= 0) return;
            m = Word(chain[m & HashMask]);
            if (m <= limit) return;
            if (m >= here) {  // a chain runs backwards through the window: these tables are corrupt
                badTables = true;
                return;
            }
        }
    }

    // Records an entry; answers whether the buffer is now full.
    bool record(Word literal, Word distance) {
        literals[literalCount] = uint8_t(literal);
        distances[literalCount] = uint32_t(distance);
        if (distance == 0) {
            literalFreq[literal]++;
        } else {
            literalFreq[tables.zipMatchLengthCodes[literal]]++;
            distanceFreq[tables.distanceCode(uint32_t(distance - 1))]++;
            matchCount++;
        }
        return ++literalCount >= literalSize;
    }
};

// receiver deflateBlock: lastIndex chainLength: chainLength goodMatch: goodMatch
void primitiveDeflateBlock() {
    if (interpreterProxy->methodArgumentCount() != 3) return fail();
    Word lastIndex = interpreterProxy->stackIntegerValue(2);
    Word chainLength = interpreterProxy->stackIntegerValue(1);
    Word goodMatch = interpreterProxy->stackIntegerValue(0);
    Word rcvr = interpreterProxy->stackValue(3);
    if (interpreterProxy->failed() || !pointersWithSlots(rcvr, 15)) return fail();
    Deflater z;
    UWord windowSize, headSize, chainSize, literalSize, distanceSize, litFreqSize, distFreqSize;
    Word readLimit, blockPosition;
    z.window = bytesSlot(rcvr, 0, windowSize);
    z.head = wordsSlot(rcvr, 4, headSize);
    z.chain = wordsSlot(rcvr, 5, chainSize);
    z.literals = bytesSlot(rcvr, 9, literalSize);
    z.distances = wordsSlot(rcvr, 10, distanceSize);
    z.literalFreq = wordsSlot(rcvr, 11, litFreqSize);
    z.distanceFreq = wordsSlot(rcvr, 12, distFreqSize);
    if (!z.window || !z.head || !z.chain || !z.literals || !z.distances || !z.literalFreq || !z.distanceFreq) return fail();
    if (!integerSlot(rcvr, 1, z.position) || !integerSlot(rcvr, 2, readLimit) || !integerSlot(rcvr, 6, z.hashValue) ||
        !integerSlot(rcvr, 7, blockPosition) || !integerSlot(rcvr, 13, z.literalCount) ||
        !integerSlot(rcvr, 14, z.matchCount))
        return fail();
    if (headSize != UWord(HashSize) || chainSize != UWord(HashSize) || distanceSize < literalSize ||
        litFreqSize != 286 || distFreqSize != 30)
        return fail();
    z.literalSize = Word(literalSize);
    if (windowSize > MaxWindowBytes || z.position < 0 || UWord(z.position) > windowSize ||
        z.hashValue < 0 || z.hashValue > HashMask || blockPosition < 0 || z.literalCount < 0)
        return fail();
    if (blockPosition > lastIndex) {
        interpreterProxy->popthenPush(4, interpreterProxy->falseObject());
        return;
    }
    if (z.literalCount >= z.literalSize) {
        interpreterProxy->popthenPush(4, interpreterProxy->trueObject());
        return;
    }
    // Matching reads up to 259 bytes beyond lastIndex, and only positions before position are input.
    if (lastIndex >= z.position || UWord(lastIndex) + 259 >= windowSize) return fail();
    z.chainLength = chainLength;
    z.goodMatch = goodMatch;

    Word here = blockPosition, hereLength = 2, hereMatch = here, newLength, newMatch;
    bool hasMatch = false, flush = false;
    while (here <= lastIndex && !z.badTables) {
        if (!hasMatch) {
            z.hashValue = ((z.hashValue << 5) ^ z.window[here + 2]) & HashMask;
            Word m = Word(z.head[z.hashValue]);
            hereLength = 2, hereMatch = here;
            z.findMatch(here, m, hereLength, hereMatch);
            z.head[z.hashValue] = uint32_t(here);
            z.chain[here & HashMask] = uint32_t(m);
        }
        newLength = hereLength, newMatch = hereMatch;
        if (hereLength < MaxMatch) {
            Word m = Word(z.head[((z.hashValue << 5) ^ z.window[here + 3]) & HashMask]);
            z.findMatch(here + 1, m, newLength, newMatch);
        }
        if (hereLength >= newLength && hereLength >= MinMatch) {
            flush = z.record(hereLength - MinMatch, here - hereMatch);
            for (Word i = 1; i < hereLength; i++) z.insert(here + i);
            here += hereLength;
            hasMatch = false;
        } else {
            flush = z.record(z.window[here], 0);
            here++;
            if (here <= lastIndex && !flush) {
                z.insert(here);
                hasMatch = true;
                hereLength = newLength, hereMatch = newMatch;
            }
        }
        if (flush) break;
    }
    if (z.badTables) return fail();
    interpreterProxy->storeIntegerofObjectwithValue(6, rcvr, z.hashValue);
    interpreterProxy->storeIntegerofObjectwithValue(7, rcvr, here);
    interpreterProxy->storeIntegerofObjectwithValue(13, rcvr, z.literalCount);
    interpreterProxy->storeIntegerofObjectwithValue(14, rcvr, z.matchCount);
    interpreterProxy->popthenPush(4, flush ? interpreterProxy->trueObject() : interpreterProxy->falseObject());
}

// ---- primitiveZipSendBlock ------------------------------------------------------------------

struct Tree {
    uint32_t *bitLengths, *codes;
    UWord size;
};

bool loadTree(Word oop, Tree &t) {
    if (!pointersWithSlots(oop, 2)) return false;
    UWord codeCount;
    t.bitLengths = wordsSlot(oop, 0, t.size);
    t.codes = wordsSlot(oop, 1, codeCount);
    return t.bitLengths && t.codes && codeCount == t.size;
}

struct BitWriter {
    uint8_t *out;
    UWord size;
    Word position;
    uint64_t bitBuf;
    Word bitPos;
    bool bad = false;

    void flushBytes() {
        while (bitPos >= 8 && UWord(position) < size) {
            out[position++] = uint8_t(bitBuf);
            bitBuf >>= 8;
            bitPos -= 8;
        }
    }
    // A sound tree's codes keep bitPos below 56 (at most 48 bits per entry, see the send loop);
    // longer bit lengths from the image fail rather than shift past the buffer.
    void put(uint32_t n, uint32_t value) {
        if (n > 31 || uint32_t(bitPos) + n > 64 || (uint64_t(value) >> n) != 0) {
            bad = true;
            return;
        }
        bitBuf |= uint64_t(value) << bitPos;
        bitPos += Word(n);
        flushBytes();
    }
    void putCode(const Tree &t, uint32_t symbol) { put(t.bitLengths[symbol], t.codes[symbol]); }
};

// encoder sendBlock: literalStream with: distanceStream with: literalTree with: distanceTree
void primitiveZipSendBlock() {
    if (interpreterProxy->methodArgumentCount() != 4) return fail();
    Word rcvr = interpreterProxy->stackValue(4), litStream = interpreterProxy->stackValue(3);
    Word distStream = interpreterProxy->stackValue(2);
    Tree litTree, distTree;
    if (!pointersWithSlots(rcvr, 6) || !pointersWithSlots(litStream, 3) || !pointersWithSlots(distStream, 3) ||
        !loadTree(interpreterProxy->stackValue(1), litTree) || !loadTree(interpreterProxy->stackValue(0), distTree))
        return fail();
    BitWriter w;
    Word readLimit, pos, limit, distPos, distLimit;
    UWord literalBytes, distanceWords;
    w.out = bytesSlot(rcvr, 0, w.size);
    const uint8_t *literals = bytesSlot(litStream, 0, literalBytes);
    const uint32_t *distances = wordsSlot(distStream, 0, distanceWords);
    if (!w.out || !literals || !distances || !integerSlot(rcvr, 1, w.position) || !integerSlot(rcvr, 2, readLimit) ||
        !bitBufferSlots(rcvr, 4, 5, w.bitBuf, w.bitPos) || !integerSlot(litStream, 1, pos) ||
        !integerSlot(litStream, 2, limit) || !integerSlot(distStream, 1, distPos) ||
        !integerSlot(distStream, 2, distLimit))
        return fail();
    if (w.position < 0 || UWord(w.position) > w.size || pos < 0 || pos > limit || UWord(limit) > literalBytes ||
        distPos != pos || distLimit != limit || UWord(limit) > distanceWords)
        return fail();
    w.flushBytes();
    Word sum = 0;
    // Each entry puts at most 15 + 5 + 15 + 13 bits; five free bytes keep what finds no room small.
    while (pos < limit && UWord(w.position) + 4 < w.size && !w.bad) {
        uint32_t lit = literals[pos], dist = distances[pos];
        pos++;
        if (dist == 0) {
            sum += 1;
            if (lit >= litTree.size) return fail();
            w.putCode(litTree, lit);
            continue;
        }
        sum += Word(lit) + MinMatch;
        uint32_t code = tables.zipMatchLengthCodes[lit];
        if (code >= litTree.size) return fail();
        w.putCode(litTree, code);
        if (uint32_t e = tables.zipExtraLengthBits[code - 257]) w.put(e, lit - tables.zipBaseLength[code - 257]);
        uint32_t d = dist - 1;
        if (d > uint32_t(MaxDistance)) return fail();
        uint32_t dcode = uint32_t(tables.distanceCode(d));
        if (dcode >= distTree.size) return fail();
        w.putCode(distTree, dcode);
        if (uint32_t e = tables.zipExtraDistanceBits[dcode]) w.put(e, d - tables.zipBaseDistance[dcode]);
    }
    if (w.bad || w.bitPos > 30) return fail();
    interpreterProxy->storeIntegerofObjectwithValue(1, litStream, pos);
    interpreterProxy->storeIntegerofObjectwithValue(1, distStream, pos);
    interpreterProxy->storeIntegerofObjectwithValue(1, rcvr, w.position);
    interpreterProxy->storeIntegerofObjectwithValue(4, rcvr, Word(w.bitBuf));
    interpreterProxy->storeIntegerofObjectwithValue(5, rcvr, w.bitPos);
    interpreterProxy->popthenPush(5, interpreterProxy->integerObjectOf(sum));
}

// ---- primitiveInflateDecompressBlock --------------------------------------------------------

// A direct lookup of the next FastBits bits, built from an image decode table for one call: entry v
// holds the leaf that the table's walk over the bits of v reaches and the number of bits it took,
// or 0 bits when the walk needs more bits than v has or would fail (the walk itself decides then).
constexpr int FastBits = 10;
struct FastEntry {
    uint32_t value;
    uint32_t bits;
};

void buildFastTable(const uint32_t *table, UWord size, FastEntry *fast) {
    for (uint32_t v = 0; v < (1u << FastBits); v++) {
        uint32_t n = table[0] >> 24, base = 2, used = 0;
        fast[v] = {0, 0};
        while (n <= 16 && used + n <= FastBits) {
            UWord index = base - 1 + ((v >> used) & ((1u << n) - 1));
            if (index >= size) break;
            uint32_t entry = table[index];
            used += n;
            if ((entry & 0x3F000000u) == 0) {
                fast[v] = {entry, used};
                break;
            }
            n = entry >> 24;
            base = entry & 0xFFFF;
        }
    }
}

bool decodeTable(Word oop, const uint32_t *&table, UWord &size) {
    if (interpreterProxy->isIntegerObject(oop) || !interpreterProxy->isWords(oop)) return false;
    size = UWord(interpreterProxy->byteSizeOf(oop)) / 4;
    table = static_cast<const uint32_t *>(interpreterProxy->firstIndexableField(oop));
    return size > 0;
}

// inflateStream decompressBlock: literalTable with: distanceTable
void primitiveInflateDecompressBlock() {
    if (interpreterProxy->methodArgumentCount() != 2) return fail();
    Word rcvr = interpreterProxy->stackValue(2);
    const uint32_t *litTable, *distTable;
    UWord litSize, distSize, collSize, sourceSize;
    if (!decodeTable(interpreterProxy->stackValue(1), litTable, litSize) ||
        !decodeTable(interpreterProxy->stackValue(0), distTable, distSize) || !pointersWithSlots(rcvr, 9))
        return fail();
    Word readLimit, state, sp, limit, pos;
    uint64_t bits;
    uint8_t *out = bytesSlot(rcvr, 0, collSize);
    const uint8_t *src = bytesSlot(rcvr, 6, sourceSize);
    if (!out || !src || !integerSlot(rcvr, 2, readLimit) || !integerSlot(rcvr, 3, state) ||
        !bitBufferSlots(rcvr, 4, 5, bits, pos) || !integerSlot(rcvr, 7, sp) || !integerSlot(rcvr, 8, limit))
        return fail();
    if (readLimit < 0 || UWord(readLimit) > collSize || sp < 0 || limit < 0 || UWord(limit) > sourceSize)
        return fail();
    // The bit buffer lives in 32-bit locals and is topped up a byte at a time to at least 24 bits
    // while the source lasts; whole bytes left in it at the end go back to the source. A lookup
    // that needs a byte beyond the source limit fails the call: the stream is truncated or corrupt.
    uint32_t buf = uint32_t(bits);
    FastEntry fastLit[1 << FastBits], fastDist[1 << FastBits];
    buildFastTable(litTable, litSize, fastLit);
    buildFastTable(distTable, distSize, fastDist);
    auto take = [&](uint32_t n, uint32_t &v) __attribute__((always_inline)) -> bool {
        while (pos < Word(n)) {
            if (sp >= limit) return false;
            buf |= uint32_t(src[sp++]) << pos;
            pos += 8;
        }
        v = buf & ((uint32_t(1) << n) - 1);
        buf >>= n;
        pos -= Word(n);
        return true;
    };
    // A value through a Huffman decode table (word 0: bits of the first lookup in its top byte; a
    // level of base b holds the entry of v at word b - 1 + v; leaves have bits 24..29 clear).
    auto decode = [&](const uint32_t *table, UWord size, const FastEntry *fast, uint32_t &value)
                      __attribute__((always_inline)) -> bool {
        while (pos <= 24 && sp < limit) {
            buf |= uint32_t(src[sp++]) << pos;
            pos += 8;
        }
        if (pos >= FastBits) {
            const FastEntry &f = fast[buf & ((1u << FastBits) - 1)];
            if (f.bits) {
                buf >>= f.bits;
                pos -= Word(f.bits);
                return value = f.value, true;
            }
        }
        uint32_t n = table[0] >> 24, base = 2, v;
        for (;;) {
            if (n > 16 || !take(n, v)) return false;
            UWord index = base - 1 + v;
            if (index >= size) return false;
            uint32_t entry = table[index];
            if ((entry & 0x3F000000u) == 0) return value = entry, true;
            n = entry >> 24;
            base = entry & 0xFFFF;
        }
    };
    while (UWord(readLimit) < collSize) {
        uint32_t savedBuf = buf, value, extraValue;
        Word savedPos = pos, savedSource = sp;
        if (!decode(litTable, litSize, fastLit, value)) return fail();
        if (value < 256) {
            out[readLimit++] = uint8_t(value);
            continue;
        }
        if (value == 256) {
            state &= 1;
            break;
        }
        uint32_t length = value & 0xFFFF, extra = (value >> 16) - 1;
        if (extra > 16) return fail();
        if (extra > 0) {
            if (!take(extra, extraValue)) return fail();
            length += extraValue;
        }
        uint32_t dv;
        if (!decode(distTable, distSize, fastDist, dv)) return fail();
        uint32_t distance = dv & 0xFFFF, dextra = dv >> 16;
        if (dextra > 16) return fail();
        if (dextra > 0) {
            if (!take(dextra, extraValue)) return fail();
            distance += extraValue;
        }
        if (UWord(readLimit) + length >= collSize) {  // no room: decode this match again next call
            buf = savedBuf, pos = savedPos, sp = savedSource;
            break;
        }
        if (distance == 0 || distance > UWord(readLimit)) return fail();  // before the start of the output
        uint8_t *to = out + readLimit;
        const uint8_t *from = to - distance;
        if (distance >= length) {
            std::memcpy(to, from, length);
        } else {
            for (uint32_t i = 0; i < length; i++) to[i] = from[i];  // overlapping copies repeat the pattern
        }
        readLimit += Word(length);
    }
    while (pos >= 8) {
        pos -= 8;
        sp--;
    }
    buf &= (uint32_t(1) << pos) - 1;
    interpreterProxy->storeIntegerofObjectwithValue(2, rcvr, readLimit);
    interpreterProxy->storeIntegerofObjectwithValue(3, rcvr, state);
    interpreterProxy->storeIntegerofObjectwithValue(4, rcvr, Word(buf));
    interpreterProxy->storeIntegerofObjectwithValue(5, rcvr, pos);
    interpreterProxy->storeIntegerofObjectwithValue(7, rcvr, sp);
    interpreterProxy->pop(2);
}

// ---- Hash table rebasing and checksums ------------------------------------------------------

// any updateHashTable: table delta: delta
void primitiveDeflateUpdateHashTable() {
    if (interpreterProxy->methodArgumentCount() != 2) return fail();
    Word delta = interpreterProxy->stackIntegerValue(0), table = interpreterProxy->stackValue(1);
    if (interpreterProxy->failed() || interpreterProxy->isIntegerObject(table) || !interpreterProxy->isWords(table))
        return fail();
    Word *entries = static_cast<Word *>(interpreterProxy->firstIndexableField(table));
    UWord n = UWord(interpreterProxy->byteSizeOf(table)) / 4;
    for (UWord i = 0; i < n; i++) entries[i] = entries[i] < delta ? 0 : entries[i] - delta;
    interpreterProxy->pop(2);
}

// The checksum register and the 1-based inclusive byte range of both checksum primitives.
bool checksumArguments(uint32_t &value, const uint8_t *&bytes, UWord &count) {
    if (interpreterProxy->methodArgumentCount() != 4) return false;
    value = interpreterProxy->positive32BitValueOf(interpreterProxy->stackValue(3));
    Word start = interpreterProxy->stackIntegerValue(2), stop = interpreterProxy->stackIntegerValue(1);
    Word collection = interpreterProxy->stackValue(0);
    if (interpreterProxy->failed() || interpreterProxy->isIntegerObject(collection) ||
        !interpreterProxy->isBytes(collection))
        return false;
    if (start < 1 || stop < start || UWord(stop) > UWord(interpreterProxy->byteSizeOf(collection))) return false;
    bytes = static_cast<const uint8_t *>(interpreterProxy->firstIndexableField(collection)) + (start - 1);
    count = UWord(stop - start + 1);
    return true;
}

// any updateCrc: crc from: start to: stop in: collection
void primitiveUpdateGZipCrc32() {
    uint32_t crc;
    const uint8_t *bytes;
    UWord count;
    if (!checksumArguments(crc, bytes, count)) return fail();
    for (UWord i = 0; i < count; i++) crc = tables.zipCrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    interpreterProxy->popthenPush(5, interpreterProxy->positive32BitIntegerFor(crc));
}

// any updateAdler32: adler from: start to: stop in: collection
void primitiveUpdateAdler32() {
    uint32_t adler;
    const uint8_t *bytes;
    UWord count;
    if (!checksumArguments(adler, bytes, count)) return fail();
    uint32_t s1 = adler & 0xFFFF, s2 = (adler >> 16) & 0xFFFF;
    // 5552 bytes is the most that can be summed before s2 could overflow 32 bits.
    while (count > 0) {
        UWord chunk = count < 5552 ? count : 5552;
        count -= chunk;
        while (chunk--) {
            s1 += *bytes++;
            s2 += s1;
        }
        s1 %= 65521;
        s2 %= 65521;
    }
    interpreterProxy->popthenPush(5, interpreterProxy->positive32BitIntegerFor((s2 << 16) + s1));
}

MODULE_FRAME("tolvan-1 (i)")

}  // namespace

ExportEntry ZipPlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE(primitiveDeflateBlock),
    EXPORT_PRIMITIVE(primitiveZipSendBlock), EXPORT_PRIMITIVE(primitiveInflateDecompressBlock),
    EXPORT_PRIMITIVE(primitiveDeflateUpdateHashTable), EXPORT_PRIMITIVE_TAKING(primitiveUpdateGZipCrc32, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveUpdateAdler32, 4),
    EXPORT_END,
};
