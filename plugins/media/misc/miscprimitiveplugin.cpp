// MiscPrimitivePlugin: small hot loops over bytes that the image would otherwise run in bytecodes:
// translation through a table, string hashing, byte and substring search, collated comparison,
// 8-bit to 16-bit sample conversion and the run-length coding of Bitmaps into bytes and back.
// Every primitive stands alone and fails (code 1) on arguments of the wrong kind, after which the
// image runs the method's own code. Nothing is read or written outside the objects given.
#include <cstring>
#include "moduleframe.h"

#define MODULE_NAME "MiscPrimitivePlugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;

// A bytes object (format 8 and above) at a stack depth.
struct Bytes {
    uint8_t *data = nullptr;
    UWord size = 0;
};

bool bytesAt(Word depth, Bytes &b) {
    Word oop = interpreterProxy->stackValue(depth);
    if (interpreterProxy->isIntegerObject(oop) || !interpreterProxy->isBytes(oop)) return false;
    b.data = static_cast<uint8_t *>(interpreterProxy->firstIndexableField(oop));
    b.size = UWord(interpreterProxy->byteSizeOf(oop));
    return true;
}

bool smallAt(Word depth, Word &value) {
    Word oop = interpreterProxy->stackValue(depth);
    if (!interpreterProxy->isIntegerObject(oop)) return false;
    value = interpreterProxy->integerValueOf(oop);
    return true;
}

bool wordsAt(Word depth, uint32_t *&data, UWord &count) {
    Word oop = interpreterProxy->stackValue(depth);
    if (interpreterProxy->isIntegerObject(oop) || !interpreterProxy->isWords(oop)) return false;
    data = static_cast<uint32_t *>(interpreterProxy->firstIndexableField(oop));
    count = UWord(interpreterProxy->byteSizeOf(oop)) / 4;
    return true;
}

void answerInteger(Word argumentCount, Word value) {
    interpreterProxy->popthenPush(argumentCount + 1, interpreterProxy->integerObjectOf(value));
}

void fail() { interpreterProxy->primitiveFail(); }

// string, start, stop, table
void primitiveTranslateStringWithTable() {
    Bytes string, table;
    Word start, stop;
    if (!bytesAt(3, string) || !smallAt(2, start) || !smallAt(1, stop) || !bytesAt(0, table)) return fail();
    if (table.size < 256) return fail();
    if (start <= stop && (start < 1 || UWord(stop) > string.size)) return fail();
    for (Word i = start; i <= stop; i++) string.data[i - 1] = table.data[string.data[i - 1]];
    interpreterProxy->pop(4);
}

// string, initial hash
void primitiveStringHash() {
    Bytes string;
    Word initial;
    if (!bytesAt(1, string) || !smallAt(0, initial)) return fail();
    uint32_t h = uint32_t(initial) & 0x0FFFFFFF;
    for (UWord i = 0; i < string.size; i++) h = ((h + string.data[i]) * 1664525u) & 0x0FFFFFFF;
    answerInteger(2, Word(h));
}

// value, string, start
void primitiveIndexOfAsciiInString() {
    Bytes string;
    Word value, start;
    if (!smallAt(2, value) || !bytesAt(1, string) || !smallAt(0, start)) return fail();
    if (start < 1) return fail();
    for (UWord i = UWord(start); i <= string.size; i++)
        if (string.data[i - 1] == value) return answerInteger(3, Word(i));
    answerInteger(3, 0);
}

// string, inclusion map, start
void primitiveFindFirstInString() {
    Bytes string, map;
    Word start;
    if (!bytesAt(2, string) || !bytesAt(1, map) || !smallAt(0, start)) return fail();
    if (start < 1) return fail();
    if (map.size == 256)
        for (UWord i = UWord(start); i <= string.size; i++)
            if (map.data[string.data[i - 1]]) return answerInteger(3, Word(i));
    answerInteger(3, 0);
}

// key, body, start, matching table
void primitiveFindSubstring() {
    Bytes key, body, table;
    Word start;
    if (!bytesAt(3, key) || !bytesAt(2, body) || !smallAt(1, start) || !bytesAt(0, table)) return fail();
    if (start < 1 || table.size < 256) return fail();
    if (key.size == 0 || key.size > body.size) return answerInteger(4, 0);
    const uint8_t *t = table.data;
    for (UWord i = UWord(start); i <= body.size - key.size + 1; i++) {
        UWord j = 0;
        while (j < key.size && t[body.data[i - 1 + j]] == t[key.data[j]]) j++;
        if (j == key.size) return answerInteger(4, Word(i));
    }
    answerInteger(4, 0);
}

// string 1, string 2, collation order
void primitiveCompareString() {
    Bytes a, b, order;
    if (!bytesAt(2, a) || !bytesAt(1, b) || !bytesAt(0, order)) return fail();
    if (order.size < 256) return fail();
    UWord n = a.size < b.size ? a.size : b.size;
    for (UWord i = 0; i < n; i++) {
        uint8_t c1 = order.data[a.data[i]], c2 = order.data[b.data[i]];
        if (c1 != c2) return answerInteger(3, c1 < c2 ? 1 : 3);
    }
    answerInteger(3, a.size == b.size ? 2 : a.size < b.size ? 1 : 3);
}

// byte array, sound buffer of 16-bit samples
void primitiveConvert8BitSigned() {
    Bytes source;
    if (!bytesAt(1, source)) return fail();
    Word buffer = interpreterProxy->stackValue(0);
    if (interpreterProxy->isIntegerObject(buffer) || !interpreterProxy->isWordsOrBytes(buffer)) return fail();
    if (UWord(interpreterProxy->byteSizeOf(buffer)) / 2 < source.size) return fail();
    uint8_t *out = static_cast<uint8_t *>(interpreterProxy->firstIndexableField(buffer));
    for (UWord i = 0; i < source.size; i++) {
        uint16_t sample = uint16_t(source.data[i] << 8);
        std::memcpy(out + 2 * i, &sample, 2);
    }
    interpreterProxy->pop(2);
}

// ---- Bitmap run-length coding ------------------------------------------------------------------

// Writes bytes into a fixed buffer; running out of room marks it full and writes nothing more.
struct Output {
    uint8_t *data;
    UWord size, at = 0;
    bool full = false;

    void byte(uint32_t b) {
        if (at >= size) full = true;
        else data[at++] = uint8_t(b);
    }
    void word(uint32_t w) {
        for (int shift = 24; shift >= 0; shift -= 8) byte(w >> shift);
    }
    void integer(uint32_t v) {
        if (v <= 223) {
            byte(v);
        } else if (v <= 7935) {
            byte((v >> 8) + 224);
            byte(v & 0xFF);
        } else {
            byte(255);
            word(v);
        }
    }
};

bool equalBytes(uint32_t w) { return w == (w & 0xFF) * 0x01010101u; }

// Bitmap, byte array
void primitiveCompressToByteArray() {
    uint32_t *words;
    UWord n;
    Bytes target;
    if (!wordsAt(1, words, n) || !bytesAt(0, target)) return fail();
    Output out{target.data, target.size};
    out.integer(n);
    UWord j = 0;
    while (j < n && !out.full) {
        uint32_t w = words[j];
        if (j + 1 < n && words[j + 1] == w) {
            UWord k = 2;
            while (j + k < n && words[j + k] == w) k++;
            if (equalBytes(w)) {
                out.integer(k * 4 + 1);
                out.byte(w & 0xFF);
            } else {
                out.integer(k * 4 + 2);
                out.word(w);
            }
            j += k;
        } else if (equalBytes(w)) {
            out.integer(5);
            out.byte(w & 0xFF);
            j++;
        } else {
            // A literal run ends before the first later word that equals its successor.
            UWord e = j + 1;
            while (e < n && !(e + 1 < n && words[e] == words[e + 1])) e++;
            UWord k = e - j;
            out.integer(k * 4 + 3);
            for (UWord i = 0; i < k; i++) out.word(words[j + i]);
            j += k;
        }
    }
    if (out.full) return fail();
    answerInteger(2, Word(out.at));
}

// Reads the byte array from a position; running past its end marks the input short.
struct Input {
    const uint8_t *data;
    UWord size, at;
    bool shortInput = false;

    uint32_t byte() {
        if (at >= size) return shortInput = true, 0;
        return data[at++];
    }
    uint32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; i++) w = (w << 8) | byte();
        return w;
    }
    uint32_t integer() {
        uint32_t first = byte();
        if (first <= 223) return first;
        if (first <= 254) return ((first - 224) << 8) | byte();
        return word();
    }
};

// Bitmap, byte array, index of the first run header
void primitiveDecompressFromByteArray() {
    uint32_t *words;
    UWord n;
    Bytes source;
    Word index;
    if (!wordsAt(2, words, n) || !bytesAt(1, source) || !smallAt(0, index)) return fail();
    if (index < 1) return fail();
    Input in{source.data, source.size, UWord(index) - 1};
    UWord j = 0;
    while (in.at < in.size) {
        uint32_t h = in.integer(), k = h >> 2, code = h & 3;
        if (in.shortInput || k > n - j) return fail();
        if (code == 1) {
            uint32_t w = in.byte() * 0x01010101u;
            if (in.shortInput) return fail();
            for (uint32_t i = 0; i < k; i++) words[j++] = w;
        } else if (code == 2) {
            uint32_t w = in.word();
            if (in.shortInput) return fail();
            for (uint32_t i = 0; i < k; i++) words[j++] = w;
        } else if (code == 3) {
            if (UWord(in.size - in.at) / 4 < k) return fail();
            for (uint32_t i = 0; i < k; i++) words[j++] = in.word();
        }
    }
    interpreterProxy->pop(3);
}

MODULE_FRAME("tolvan-1 (i)")

}  // namespace

ExportEntry MiscPrimitivePlugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT_PRIMITIVE_TAKING(primitiveTranslateStringWithTable, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveStringHash, 2), EXPORT_PRIMITIVE_TAKING(primitiveIndexOfAsciiInString, 3),
    EXPORT_PRIMITIVE_TAKING(primitiveFindFirstInString, 3), EXPORT_PRIMITIVE_TAKING(primitiveFindSubstring, 4),
    EXPORT_PRIMITIVE_TAKING(primitiveCompareString, 3), EXPORT_PRIMITIVE_TAKING(primitiveConvert8BitSigned, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveCompressToByteArray, 2),
    EXPORT_PRIMITIVE_TAKING(primitiveDecompressFromByteArray, 3),
    EXPORT_END,
};
