// JPEGReadWriter2Plugin: reads and writes JPEG pictures through the system's JPEG library,
// between image ByteArrays of JPEG data and Forms of depth 32 and 16.
//
// The library's records hold pointers that the library follows blindly, so they never live in
// the image: the decompression record of a picture, its error manager and its source manager
// stay in a native registry between the header call and the image call, and the ByteArray the
// image allocated for the record holds only a token naming the entry and the session that made
// it. A forged, stale or earlier session's token fails the primitive. The image's error-manager
// ByteArray receives a copy of the library's error fields (the message code and parameters,
// without the library's pointers) after every call, so the image still reads what went wrong.
// A registry entry whose header was read but whose picture never was is freed when its
// ByteArray starts another picture, or when the registry needs its room.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include "moduleframe.h"
extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

#define MODULE_NAME "JPEGReadWriter2Plugin"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

constexpr size_t StagingBytes = 4096;

// The library's error manager followed by the jump buffer of its error exit.
struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf exit;
};

[[noreturn]] void errorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->exit, 1); }

// Warnings and trace messages are the library's business; nothing is printed.
void emitMessage(j_common_ptr cinfo, int level) {
    if (level < 0) cinfo->err->num_warnings++;
}

void armErrorManager(ErrorManager &e) {
    jpeg_std_error(&e.pub);
    e.pub.error_exit = errorExit;
    e.pub.emit_message = emitMessage;
}

// ---- the memory source: the image's ByteArray of JPEG data ----------------------------------

struct MemorySource {
    jpeg_source_mgr pub;
    const JOCTET *start, *position;
    size_t remaining;
    JOCTET staging[StagingBytes];
};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInputBuffer(j_decompress_ptr cinfo) {
    MemorySource *src = reinterpret_cast<MemorySource *>(cinfo->src);
    size_t n = src->remaining < StagingBytes ? src->remaining : StagingBytes;
    if (n == 0) {
        // Past the end: warn and supply an end-of-image marker, so a truncated picture ends.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->staging[0] = 0xFF;
        src->staging[1] = JPEG_EOI;
        n = 2;
    } else {
        std::memcpy(src->staging, src->position, n);
        src->position += n;
        src->remaining -= n;
    }
    src->pub.next_input_byte = src->staging;
    src->pub.bytes_in_buffer = n;
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long n) {
    if (n <= 0) return;
    jpeg_source_mgr *src = cinfo->src;
    while (n > long(src->bytes_in_buffer)) {
        n -= long(src->bytes_in_buffer);
        fillInputBuffer(cinfo);
    }
    src->next_input_byte += n;
    src->bytes_in_buffer -= size_t(n);
}

void tolvanJpegMemorySource(j_decompress_ptr cinfo, MemorySource *src, const JOCTET *data, size_t size) {
    cinfo->src = &src->pub;
    src->pub.init_source = initSource;
    src->pub.fill_input_buffer = fillInputBuffer;
    src->pub.skip_input_data = skipInputData;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = termSource;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    src->start = src->position = data;
    src->remaining = size;
}

// The source ByteArray may have moved since the header call: keep the read offset, move to the
// new place, and answer whether the source still has the length it had then.
bool tolvanJpegMemorySourceNewLocationOfData(MemorySource *src, const JOCTET *newStart, size_t size) {
    size_t offset = size_t(src->position - src->start);
    if (offset + src->remaining != size) return false;
    src->start = newStart;
    src->position = newStart + offset;
    return true;
}

// ---- the memory destination: the image's ByteArray for JPEG data ------------------------------

struct MemoryDestination {
    jpeg_destination_mgr pub;
    JOCTET *position;
    size_t free;
    size_t *written;
    JOCTET staging[StagingBytes];
};

void copyOut(j_compress_ptr cinfo, size_t held) {
    MemoryDestination *dest = reinterpret_cast<MemoryDestination *>(cinfo->dest);
    size_t n = held < dest->free ? held : dest->free;
    std::memcpy(dest->position, dest->staging, n);
    dest->position += n;
    dest->free -= n;
    *dest->written += n;
    if (n < held) ERREXIT(cinfo, JERR_FILE_WRITE);
}

void initDestination(j_compress_ptr cinfo) {
    MemoryDestination *dest = reinterpret_cast<MemoryDestination *>(cinfo->dest);
    dest->pub.next_output_byte = dest->staging;
    dest->pub.free_in_buffer = StagingBytes;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo) {
    copyOut(cinfo, StagingBytes);
    initDestination(cinfo);
    return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
    MemoryDestination *dest = reinterpret_cast<MemoryDestination *>(cinfo->dest);
    size_t held = StagingBytes - dest->pub.free_in_buffer;
    if (held > 0) copyOut(cinfo, held);
}

void tolvanJpegMemoryDestination(j_compress_ptr cinfo, MemoryDestination *dest, JOCTET *data, size_t *count) {
    cinfo->dest = &dest->pub;
    dest->pub.init_destination = initDestination;
    dest->pub.empty_output_buffer = emptyOutputBuffer;
    dest->pub.term_destination = termDestination;
    dest->position = data;
    dest->free = *count;
    dest->written = count;
    *count = 0;
}

// ---- the registry of pictures being decoded ---------------------------------------------------

struct Decoding {
    jpeg_decompress_struct cinfo;
    ErrorManager error;
    MemorySource source;
    bool live = false;
    uint32_t generation = 0;
    uint64_t lastUse = 0;
};

constexpr uint32_t TokenMagic = 0x4A504547;  // "GEPJ" read little-endian
struct Token {
    uint32_t magic, session, index, generation;
};
constexpr Word TokenBytes = sizeof(Token);
constexpr size_t RegistryLimit = 32;
uint64_t useClock = 0;

void release(Decoding *d) {
    if (!d->live) return;
    jpeg_destroy_decompress(&d->cinfo);
    d->live = false;
}

// The entries are owned here; pictures still open when the process ends are released then.
struct Registry {
    std::vector<std::unique_ptr<Decoding>> entries;
    size_t size() const { return entries.size(); }
    Decoding *operator[](size_t i) const { return entries[i].get(); }
    ~Registry() {
        for (auto &d : entries) release(d.get());
    }
} registry;

// The live entry a record ByteArray's token names, or null.
Decoding *decodingFor(Word record) {
    Token t;
    std::memcpy(&t, vm()->firstIndexableField(record), sizeof t);
    if (t.magic != TokenMagic || t.session != UWord(vm()->getThisSessionID()) || t.index >= registry.size())
        return nullptr;
    Decoding *d = registry[t.index];
    if (!d->live || d->generation != t.generation) return nullptr;
    d->lastUse = ++useClock;
    return d;
}

// A fresh entry, its token written into the record ByteArray: a free one, else a new one while
// the registry has room, else the least recently used (whose picture is then forgotten).
Decoding *newDecoding(Word record) {
    size_t index = registry.size();
    for (size_t i = 0; i < registry.size(); i++)
        if (!registry[i]->live) {
            index = i;
            break;
        }
    if (index == registry.size()) {
        if (registry.size() < RegistryLimit) {
            registry.entries.push_back(std::make_unique<Decoding>());
        } else {
            index = 0;
            for (size_t i = 1; i < registry.size(); i++)
                if (registry[i]->lastUse < registry[index]->lastUse) index = i;
            release(registry[index]);
        }
    }
    Decoding *d = registry[index];
    d->generation++;
    d->lastUse = ++useClock;
    Token t{TokenMagic, UWord(vm()->getThisSessionID()), uint32_t(index), d->generation};
    std::memcpy(vm()->firstIndexableField(record), &t, sizeof t);
    return d;
}

void clearToken(Word record) { std::memset(vm()->firstIndexableField(record), 0, TokenBytes); }

// The image's error record receives the library's error fields; the library's pointers stay out.
void reportError(Word errorRecord, const jpeg_error_mgr &e) {
    jpeg_error_mgr copy = e;
    copy.error_exit = nullptr;
    copy.emit_message = nullptr;
    copy.output_message = nullptr;
    copy.format_message = nullptr;
    copy.reset_error_mgr = nullptr;
    copy.jpeg_message_table = nullptr;
    copy.addon_message_table = nullptr;
    std::memcpy(vm()->firstIndexableField(errorRecord), &copy, sizeof copy);
}

// ---- argument checks --------------------------------------------------------------------------

bool isBytesOfAtLeast(Word oop, Word size) {
    return !vm()->isIntegerObject(oop) && vm()->isBytes(oop) && vm()->byteSizeOf(oop) >= size;
}

bool isBoolean(Word oop) { return oop == vm()->trueObject() || oop == vm()->falseObject(); }

struct FormView {
    uint32_t *bits;
    Word width, height, depth;
};

// A kind of Form whose bits hold exactly height rows of whole words for the given extent. The
// depth must divide 32, so the words per row are well defined.
bool loadForm(Word form, Word width, Word height, FormView &view) {
    if (vm()->isIntegerObject(form) || !vm()->isKindOf(form, "Form") || !vm()->isPointers(form) ||
        vm()->slotSizeOf(form) < 4)
        return false;
    Word bits = vm()->fetchPointerofObject(0, form), depth = vm()->fetchPointerofObject(3, form);
    if (vm()->isIntegerObject(bits) || !vm()->isWordsOrBytes(bits) || !vm()->isIntegerObject(depth)) return false;
    Word d = vm()->integerValueOf(depth);
    if (d < 1 || d > 32 || 32 % d != 0 || width < 0 || height < 0) return false;
    Word perWord = 32 / d;
    Long rowWords = (Long(width) + perWord - 1) / perWord;
    if (Long(vm()->byteSizeOf(bits)) != Long(height) * 4 * rowWords) return false;
    view = {static_cast<uint32_t *>(vm()->firstIndexableField(bits)), width, height, d};
    return true;
}

// ---- primitives -------------------------------------------------------------------------------

void answerInteger(Word pops, Word value) { vm()->popthenPush(pops, vm()->integerObjectOf(value)); }

void primJPEGCompressStructSize() { answerInteger(1, TokenBytes); }
void primJPEGDecompressStructSize() { answerInteger(1, TokenBytes); }
void primJPEGErrorMgr2StructSize() { answerInteger(1, Word(sizeof(jpeg_error_mgr))); }
void primJPEGPluginIsPresent() { vm()->popthenPush(1, vm()->trueObject()); }

void imageExtent(bool width) {
    Word record = vm()->stackValue(0);
    if (!isBytesOfAtLeast(record, TokenBytes)) return (void)vm()->primitiveFail();
    Decoding *d = decodingFor(record);
    if (!d) return (void)vm()->primitiveFail();
    answerInteger(2, Word(width ? d->cinfo.image_width : d->cinfo.image_height));
}

void primImageWidth() { imageExtent(true); }
void primImageHeight() { imageExtent(false); }

// record source errorRecord
void primJPEGReadHeaderfromByteArrayerrorMgr() {
    Word errorRecord = vm()->stackValue(0), source = vm()->stackValue(1), record = vm()->stackValue(2);
    if (!isBytesOfAtLeast(record, TokenBytes) || !isBytesOfAtLeast(source, 0) ||
        !isBytesOfAtLeast(errorRecord, Word(sizeof(jpeg_error_mgr))))
        return (void)vm()->primitiveFail();
    // The record starts another picture: whatever it named before is finished with.
    if (Decoding *old = decodingFor(record)) release(old);
    clearToken(record);
    Word size = vm()->byteSizeOf(source);
    if (size == 0) return (void)vm()->pop(3);
    Decoding *d = newDecoding(record);
    armErrorManager(d->error);
    d->cinfo.err = &d->error.pub;
    if (setjmp(d->error.exit)) {
        release(d);
        reportError(errorRecord, d->error.pub);
        clearToken(record);
        return (void)vm()->pop(3);
    }
    jpeg_CreateDecompress(&d->cinfo, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    d->live = true;
    tolvanJpegMemorySource(&d->cinfo, &d->source, static_cast<const JOCTET *>(vm()->firstIndexableField(source)),
                           size_t(size));
    jpeg_read_header(&d->cinfo, TRUE);
    reportError(errorRecord, d->error.pub);
    vm()->pop(3);
}

// Stores library row n - 1 (RGB or one component) into the Form.
void storeRow(const FormView &form, const JSAMPLE *row, Word components, Word n, bool dither) {
    auto component = [&](Word x, int k) { return Word(row[x * components + (components == 3 ? k : 0)]); };
    if (form.depth == 32) {
        uint32_t *out = form.bits + Long(n - 1) * form.width;
        for (Word x = 0; x < form.width; x++)
            out[x] = 0xFF000000u | UWord(component(x, 0)) << 16 | UWord(component(x, 1)) << 8 | UWord(component(x, 2));
        return;
    }
    if (form.depth != 16) return;  // other depths store no pixels
    static const int leftMatrix[8] = {2, 0, 14, 12, 1, 3, 13, 15};
    static const int rightMatrix[8] = {10, 8, 6, 4, 9, 11, 5, 7};
    const Word rowWords = (form.width + 1) / 2;
    uint32_t *out = form.bits + Long(n - 1) * rowWords;
    for (Word x = 0; x < form.width; x++) {
        Word j = x / 2 + 1;  // the 1-based pixel pair
        bool left = (x & 1) == 0;
        UWord value = 0;
        for (int k = 0; k < 3; k++) {
            Word c = component(x, k), v;
            if (dither) {
                Word t = c * 496;
                int m = (left ? leftMatrix : rightMatrix)[2 * (n & 3) + (j & 1)];
                v = (t >> 12) + (m < ((t >> 8) & 15) ? 1 : 0);
            } else {
                v = c >> 3;
            }
            value = value << 5 | UWord(v);
        }
        if (value == 0) value = 1;
        uint32_t &word = out[j - 1];
        if (left) word = (word & 0x0000FFFFu) | (value << 16);
        else word = (word & 0xFFFF0000u) | value;
    }
}

// record source form ditherFlag errorRecord
void primJPEGReadImagefromByteArrayonFormdoDitheringerrorMgr() {
    Word errorRecord = vm()->stackValue(0), dither = vm()->stackValue(1), form = vm()->stackValue(2);
    Word source = vm()->stackValue(3), record = vm()->stackValue(4);
    if (!isBytesOfAtLeast(record, TokenBytes) || !isBytesOfAtLeast(source, 1) || !isBoolean(dither) ||
        !isBytesOfAtLeast(errorRecord, Word(sizeof(jpeg_error_mgr))))
        return (void)vm()->primitiveFail();
    // A record whose header read failed, or that names nothing of this session, cannot decode.
    Decoding *d = decodingFor(record);
    FormView view;
    if (!d || !loadForm(form, Word(d->cinfo.image_width), Word(d->cinfo.image_height), view))
        return (void)vm()->primitiveFail();
    clearToken(record);  // the picture ends with this call, whatever happens
    armErrorManager(d->error);
    d->cinfo.err = &d->error.pub;
    if (setjmp(d->error.exit)) {
        release(d);
        reportError(errorRecord, d->error.pub);
        return (void)vm()->pop(5);
    }
    if (tolvanJpegMemorySourceNewLocationOfData(&d->source,
                                                static_cast<const JOCTET *>(vm()->firstIndexableField(source)),
                                                size_t(vm()->byteSizeOf(source)))) {
        jpeg_start_decompress(&d->cinfo);
        // The output must be the extent the Form was checked against.
        if (d->cinfo.output_width == d->cinfo.image_width && d->cinfo.output_height == d->cinfo.image_height) {
            const Word components = d->cinfo.output_components;
            JSAMPARRAY buffer = (*d->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d->cinfo), JPOOL_IMAGE,
                                                              d->cinfo.output_width * JDIMENSION(components), 1);
            while (d->cinfo.output_scanline < d->cinfo.output_height) {
                jpeg_read_scanlines(&d->cinfo, buffer, 1);
                storeRow(view, buffer[0], components, Word(d->cinfo.output_scanline), dither == vm()->trueObject());
            }
            jpeg_finish_decompress(&d->cinfo);
        }
    }
    release(d);
    reportError(errorRecord, d->error.pub);
    vm()->pop(5);
}

// Fills the row buffer with the Form's row r as R, G, B bytes.
void loadRow(const FormView &form, JSAMPLE *row, Word r) {
    if (form.depth == 32) {
        const uint32_t *in = form.bits + Long(r) * form.width;
        for (Word x = 0; x < form.width; x++) {
            row[3 * x] = JSAMPLE(in[x] >> 16), row[3 * x + 1] = JSAMPLE(in[x] >> 8), row[3 * x + 2] = JSAMPLE(in[x]);
        }
        return;
    }
    const uint32_t *in = form.bits + Long(r) * ((form.width + 1) / 2);
    for (Word x = 0; x < form.width; x++) {
        UWord pixel = (x & 1) == 0 ? in[x / 2] >> 16 : in[x / 2] & 0xFFFF;
        row[3 * x] = JSAMPLE(((pixel >> 10) & 31) << 3);
        row[3 * x + 1] = JSAMPLE(((pixel >> 5) & 31) << 3);
        row[3 * x + 2] = JSAMPLE((pixel & 31) << 3);
    }
}

struct Encoding {
    jpeg_compress_struct cinfo;
    ErrorManager error;
    MemoryDestination destination;
};

// record destination form quality progressiveFlag errorRecord: answers the bytes written.
void primJPEGWriteImageonByteArrayformqualityprogressiveJPEGerrorMgr() {
    if (vm()->methodArgumentCount() != 6) return (void)vm()->primitiveFail();
    Word errorRecord = vm()->stackValue(0), progressive = vm()->stackValue(1), quality = vm()->stackValue(2);
    Word form = vm()->stackValue(3), destination = vm()->stackValue(4), record = vm()->stackValue(5);
    if (!isBytesOfAtLeast(record, TokenBytes) || !isBytesOfAtLeast(destination, 0) ||
        !vm()->isIntegerObject(quality) || !isBoolean(progressive) ||
        !isBytesOfAtLeast(errorRecord, Word(sizeof(jpeg_error_mgr))) || vm()->isIntegerObject(form) ||
        !vm()->isPointers(form) || vm()->slotSizeOf(form) < 4)
        return (void)vm()->primitiveFail();
    Word width = vm()->fetchPointerofObject(1, form), height = vm()->fetchPointerofObject(2, form);
    FormView view;
    if (!vm()->isIntegerObject(width) || !vm()->isIntegerObject(height) ||
        !loadForm(form, vm()->integerValueOf(width), vm()->integerValueOf(height), view))
        return (void)vm()->primitiveFail();
    // Only 32- and 16-bit Forms have an encoding; any other depth fails and is left to the image.
    if (view.depth != 32 && view.depth != 16) return (void)vm()->primitiveFail();
    size_t written = size_t(vm()->byteSizeOf(destination));
    if (written == 0) return answerInteger(7, 0);
    static Encoding encoding;  // one at a time, on the interpreter's thread
    Encoding *e = &encoding;
    std::memset(static_cast<void *>(e), 0, sizeof *e);
    armErrorManager(e->error);
    e->cinfo.err = &e->error.pub;
    if (setjmp(e->error.exit)) {
        jpeg_destroy_compress(&e->cinfo);
        reportError(errorRecord, e->error.pub);
        return answerInteger(7, 0);
    }
    jpeg_CreateCompress(&e->cinfo, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    tolvanJpegMemoryDestination(&e->cinfo, &e->destination, static_cast<JOCTET *>(vm()->firstIndexableField(destination)),
                                &written);
    e->cinfo.image_width = JDIMENSION(view.width);
    e->cinfo.image_height = JDIMENSION(view.height);
    e->cinfo.input_components = 3;
    e->cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&e->cinfo);
    if (vm()->integerValueOf(quality) > 0) jpeg_set_quality(&e->cinfo, int(vm()->integerValueOf(quality)), TRUE);
    if (progressive == vm()->trueObject()) jpeg_simple_progression(&e->cinfo);
    jpeg_start_compress(&e->cinfo, TRUE);
    JSAMPARRAY buffer = (*e->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&e->cinfo), JPOOL_IMAGE,
                                                      JDIMENSION(view.width) * 3, 1);
    while (e->cinfo.next_scanline < e->cinfo.image_height) {
        loadRow(view, buffer[0], Word(e->cinfo.next_scanline));
        jpeg_write_scanlines(&e->cinfo, buffer, 1);
    }
    jpeg_finish_compress(&e->cinfo);
    jpeg_destroy_compress(&e->cinfo);
    reportError(errorRecord, e->error.pub);
    answerInteger(7, Word(written));
}

MODULE_FRAME("tolvan-1 (i)")
Word initialiseModule() { return 1; }
Word shutdownModule() {
    for (auto &d : registry.entries) release(d.get());
    return 1;
}

}  // namespace

ExportEntry JPEGReadWriter2Plugin_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter), EXPORT(initialiseModule), EXPORT(shutdownModule),
    EXPORT_PRIMITIVE_TAKING(primJPEGCompressStructSize, 0),
    EXPORT_PRIMITIVE_TAKING(primJPEGDecompressStructSize, 0),
    EXPORT_PRIMITIVE_TAKING(primJPEGErrorMgr2StructSize, 0), EXPORT_PRIMITIVE_TAKING(primJPEGPluginIsPresent, 0),
    EXPORT_PRIMITIVE_TAKING(primImageWidth, 1), EXPORT_PRIMITIVE_TAKING(primImageHeight, 1),
    EXPORT_PRIMITIVE_TAKING(primJPEGReadHeaderfromByteArrayerrorMgr, 3),
    EXPORT_PRIMITIVE_TAKING(primJPEGReadImagefromByteArrayonFormdoDitheringerrorMgr, 5),
    EXPORT_PRIMITIVE(primJPEGWriteImageonByteArrayformqualityprogressiveJPEGerrorMgr),
    EXPORT_END,
};
