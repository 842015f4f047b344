// B2DPlugin's shared state: the working pointers into the engine's work buffer and span
// buffer, the header word positions, and the helpers every part of the rasteriser uses. The
// pointers describe the current primitive only; every primitive sets them again from its
// receiver, because the collector may move the buffers between calls.
//
// The work buffer is an image object the image can write. The engine load checks every
// index, count and cursor of its header against the buffer's size, and every object index
// read from a table or a record is checked where it is used, so a damaged buffer fails the
// primitive instead of reading or writing outside the buffer.
#pragma once

#include <cstdint>
#include "interpreterproxy.h"
#include "vmtypes.h"

namespace b2d {

extern InterpreterProxy *interpreterProxy;
inline InterpreterProxy *vm() { return interpreterProxy; }

// Header words of the work buffer.
enum : Word {
    GWMagic = 0, GWBufferWords = 1, GWState = 2, GWObjStart = 8, GWObjUsed = 9, GWStackTop = 10,
    GWGetCursor = 11, GWGetCount = 12, GWAetCursor = 13, GWAetCount = 14, GWEdgeTransformOn = 16,
    GWColorTransformOn = 17, GWEdgeMatrix = 18, GWColorAdjust = 24, GWDirtyLeft = 32, GWSpanPixels = 33,
    GWDirtyRight = 34, GWCoveredRight = 35, GWScanLeft = 36, GWScanRight = 37, GWScanTop = 38,
    GWScanBottom = 39, GWClipLeft = 42, GWClipRight = 43, GWClipTop = 44, GWClipBottom = 45,
    GWOffsetX = 46, GWOffsetY = 47, GWAALevel = 48, GWSubpixelShift = 49, GWSampleShift = 50,
    GWSampleMask = 51, GWSubrowMask = 52, GWHalfPixel = 53, GWNeedsFlush = 63, GWFailureReason = 64,
    GWExportedEdge = 65, GWExportedFill = 66, GWExportedLeftX = 67, GWExportedRightX = 68,
    GWSpanNeedsClear = 69, GWPoint1 = 80, GWPoint2 = 82, GWPoint3 = 84, GWPoint4 = 86, GWScanY = 88,
    GWTimes = 90, GWBezierStats = 108, GWEdgeDepth = 113, GWHeaderSize = 128
};
const UWord MagicWord = 0x4F6C6265;
const Word MinimumBufferWords = 256;

// Engine states and failure reasons.
enum : Word {
    StateBuilding = 0, StateAddingEdges = 1, StateWaitingForEdge = 2, StateScanningFills = 3,
    StateWaitingForFill = 4, StateSpanReady = 5, StateUpdatingEdges = 6, StateWaitingForEdgeUpdate = 7,
    StateFinished = 8
};
enum : Word {
    ReasonNone = 0, ReasonOutOfSpace = 1, ReasonBadState = 2, ReasonFlushNeeded = 3, ReasonEdgeToImage = 4,
    ReasonFillToImage = 5, ReasonEdgeUpdateToImage = 6
};
// Profile pairs.
enum : Word {
    ProfInitialise = 0, ProfFinishedTest, ProfNextGET, ProfAddAET, ProfNextFill, ProfMergeFill, ProfDisplaySpan,
    ProfNextAET, ProfChangedAET
};

// Object header and edge words.
enum : Word {
    OType = 0, OLength = 1, OImageIndex = 2, EX = 4, EY = 5, EZ = 6, ELinesLeft = 7, ELeftFill = 8,
    ERightFill = 9, LXSign = 10, LYDirection = 11, LXStep = 12, LError = 13, LErrorStep = 14,
    LErrorAdjust = 15, WLineFill = 16, WLineWidth = 17, WEntryLines = 18, WExitLines = 19, WExtent = 20,
    BFx = 10, BFy = 11, BFdx = 12, BFdy = 13, BFddx = 14, BFddy = 15, BLeadEndX = 21, BSecond = 22
};
enum : Word { TypeExternal = 2, TypeLine = 4, TypeWideLine = 5, TypeBezier = 6, TypeWideBezier = 7 };
enum : Word { LenExternal = 10, LenLine = 16, LenWideLine = 21, LenBezier = 16, LenWideBezier = 28 };
// Fill records.
enum : Word {
    FOriginX = 4, FOriginY = 5, FUStepX = 6, FUStepY = 7, FVStepX = 8, FVStepY = 9, FRampSize = 10, FRamp = 12,
    BMWidth = 10, BMHeight = 11, BMDepth = 12, BMBitsWords = 13, BMRowWords = 14, BMColorMapSize = 15,
    BMTileFlag = 16, BMColorMap = 18
};
enum : Word { FillExternal = 0x100, FillLinear = 0x200, FillRadial = 0x300, FillBitmap = 0x400 };

// The working state of the current primitive.
extern Word *workBuffer;     // word 0 of the work buffer
extern Word bufferSize;      // its size in words
extern Word objUsed;         // working copy of objectWordsUsed
extern bool engineStopped;
extern Word engine;
extern UWord *spanBuffer;
extern Word spanPixels;
extern Word formArray;
extern Word doProfileStats, geProfileTime;
extern char bbPluginName[256];
extern Word (*loadBBFn)(Word);
extern Word (*copyBitsFn)(Word, Word, Word);

inline Word &word(Word index) { return workBuffer[index]; }
inline float &floatWord(Word index) { return reinterpret_cast<float *>(workBuffer)[index]; }
inline Word *objectAt(Word index) { return workBuffer + GWHeaderSize + index; }
inline Word &objWord(Word index, Word k) { return workBuffer[GWHeaderSize + index + k]; }
inline Word *getTable() { return workBuffer + GWHeaderSize + objUsed; }
inline Word *aetTable() { return workBuffer + GWHeaderSize + objUsed + word(GWGetCount); }

inline Word objType(Word index) { return objWord(index, OType) & 0xFFFF; }
inline bool isEdgeType(Word type) { return (type & 0xFFFF) < 256 && (type & 0xFF) != 0; }
inline bool isFillType(Word type) { return (type & 0xFF00) != 0; }
inline bool isWideType(Word type) { return (type & 1) != 0; }
inline bool isExternalType(Word type) { return (type & 0xFE) == 2; }
inline bool isColor(UWord fill) { return (fill & 0xFF000000u) != 0; }
// The length an edge of that type must have.
Word edgeLengthOf(Word type);

// Empties the stack (bezier curves, the fill stack).
inline void emptyStack() { word(GWStackTop) = word(GWBufferWords); }

inline Word aaLevel() { return word(GWAALevel); }
inline Word subpixelShift() { return word(GWSubpixelShift); }

// Saturating conversions: out-of-range values clamp instead of being undefined.
Word clampToWord(double value);
inline Word clampToWord(int64_t value) {
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : Word(value);
}
// Wrapping 32-bit arithmetic, as the engine's fixed-point code expects of its words.
inline Word wrapAdd(Word a, Word b) { return Word(UWord(a) + UWord(b)); }
inline Word wrapSub(Word a, Word b) { return Word(UWord(a) - UWord(b)); }
inline Word wrapMul(Word a, Word b) { return Word(UWord(a) * UWord(b)); }

// Engine and buffer loading (b2dplugin.cpp).
Word quickLoadEngineFrom(Word engineOop);
Word loadWorkBufferFrom(Word buffer);
void failWith(Word code);
bool requireState(Word state);
// The engine load of a primitive whose receiver is at that stack depth, and the state it
// requires (-1: any); false when the primitive failed.
bool loadEngineInState(Word receiverDepth, Word state);
void storeObjUsed();
void setAALevel(Word n);
void transformEdgePoint(Word x, Word y, Word &outX, Word &outY);
UWord applyColorTransform(UWord fill);
bool bindSpanBuffer();
bool lookupBitBltFunctions();
void profileBegin();
void profileEnd(Word pair);
Word storeEdgeStateFrominto(Word edge, Word state);
Word storeFillStateInto(Word state);
Word loadEdgeStateFrom(Word state);
bool validEdgeIndex(Word index);
bool validFillRecord(Word index);

// Shapes (b2dshapes.cpp).
bool roomFor(Word n);
Word allocateObject(Word n, Word type);
bool loadPointfrom(Word destination, Word point);
bool isValidFillValue(UWord fill);

// Edge tables and the driver (b2dedges.cpp).
void initializeGETProcessing();
bool findNextExternalEntryFromGET();
void insertEdgeIntoAET(Word edge);
bool findNextExternalUpdateFromAET();
void resortAetEntry();
void removeAetEntry();
void proceedRenderingScanline(bool wholeImage);

// Fills and spans (b2dfills.cpp).
bool findNextExternalFillFromAET();
void clearSpanRange();
void showSpanLine();
bool loadFormsFrom(Word array);

}  // namespace b2d
