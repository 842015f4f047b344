// Klatt: a cascade/parallel formant speech synthesiser. A glottal pulse source of the
// Liljencrants-Fant shape (with flutter, jitter, shimmer and diplophonia) and a noise source
// drive a cascade of formant, nasal and tracheal resonators and a parallel bank for frication
// and voicing; each call renders one frame of parameters into a sound buffer.
//
// Every bound the image might break is checked before anything changes: the frame and the
// resonator table sizes, the start index, the state's kinds. The frame is rendered into native
// scratch copies of the samples and the resonators, and only once the state's Floats exist are
// the results copied into the image, so a failure leaves everything as it was. Periods, open
// phases and the pulse-shape search are bounded, so no frame can divide by zero or loop forever.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>
#include "moduleframe.h"

// One primitive call loads the receiver's slots into file-wide variables, renders samplesPerFrame
// samples from them and writes the changed ones back, so pulse phase, filter history, noise seed
// and counters run on from frame to frame. Filter coefficients are set once per frame, before the
// sample loop, while the pulse shape is recomputed only at a period boundary, when glottalSource
// calls pitchSynchronousReset; a new F0 therefore waits for the running period to end. The helpers
// read the shared variables without checking them, so loading, range checks and pointing
// resonators and frame at the copies must all come before rendering.
#define MODULE_NAME "Klatt"

namespace {

InterpreterProxy *interpreterProxy = nullptr;
InterpreterProxy *vm() { return interpreterProxy; }

// These sizes follow from the enums below: the last slot is 21, the last frame position is Gain at
// 51 and the last record is Rout at 24, so the table holds 24 * 5 = 120 floats. Adding an
// enumerator means changing the matching size.
constexpr Word ReceiverSlots = 22, FrameFloats = 52, ResonatorRecords = 24, RecordFloats = 5;
constexpr Word ResonatorFloats = ResonatorRecords * RecordFloats;
constexpr double Pi = 3.14159265358979323846;

enum Slot {
    ResonatorsSlot, FrameSlot, PitchSlot, T0Slot, NperSlot, NopenSlot, NmodSlot, A1Slot, A2Slot, X1Slot, X2Slot,
    B1Slot, C1Slot, GlastSlot, VlastSlot, NlastSlot, PeriodCountSlot, SamplesCountSlot, SeedSlot, CascadeSlot,
    SamplesPerFrameSlot, SamplingRateSlot
};

// Positions in the frame's float array. F1 and B1 are 12 and 13, and the explicit 16 for F2 skips
// positions 14 and 15, which the code never reads.
enum FrameParameter {
    F0, Flutter, Jitter, Shimmer, Diplophonia, Voicing, OpenQuotient, ReturnQuotient, Asymmetry, Aspiration,
    Friction, Turbulence, F1, B1, F2 = 16, B2, F3, B3, F4, B4, F5, B5, F6, B6, FNP, BNP, FNZ, BNZ, FTP, BTP, FTZ,
    BTZ, A2F, A3F, A4F, A5F, A6F, Bypass, B2F, B3F, B4F, B5F, B6F, ANV, A1V, A2V, A3V, A4V, ATV, Gain
};

// Resonator records, numbered from 1 as the image's table numbers them.
enum Record {
    R1vp = 1, R2vp, R3vp, R4vp, R5vp, R6vp, R2fp, R3fp, R4fp, R5fp, R6fp, R1c, R2c, R3c, R4c, R5c, R6c, R7c, R8c,
    Rnpc, Rnz, Rtpc, Rtz, Rout
};

// The synthesiser's state for one call.
float *resonators;
// Like resonators, this points into a vector local to the primitive, so it is valid only while
// that call runs.
const float *frame;
double pitch, a1, a2, x1, x2, b1, c1, glast, vlast, nlast;
Word t0, nper, nopen, nmod, periodCount, samplesCount, seed, cascade, samplesPerFrame, samplingRate;

// Decibels to a linear factor that doubles every 6 dB: 87 gives 32.767 and 81 gives 16.3835. It
// never reaches zero, so a parameter of 0 dB still lets a trace through.
double lin(double dB) { return std::pow(2.0, (dB - 87.0) / 6.0) * 32.767; }

// A double as an integer: truncated toward zero, NaN as 0, and held within [lo, hi].
Word boundedInteger(double v, Word lo, Word hi) {
    // NaN is unequal to itself. It becomes 0, or the bound nearest to 0 when the range excludes 0.
    // It must be caught here because both comparisons below are false for NaN and the cast would
    // then be undefined.
    if (!(v == v)) return lo > 0 ? lo : hi < 0 ? hi : 0;
    if (v <= double(lo)) return lo;
    if (v >= double(hi)) return hi;
    return Word(v);
}

// Record 3 starts at float (3 - 1) * 5 = 10. In each record floats 0 to 2 are the coefficients and
// floats 3 and 4 the two remembered values.
float *record(Word n) { return resonators + (n - 1) * RecordFloats; }

// Sets a two-pole filter whose pole radius r comes from the bandwidth and whose pole angle comes
// from the frequency. The factor 1 - b - c makes the response at 0 Hz equal to gain. Only the
// coefficients are written; the history in floats 3 and 4 stays, so changing parameters between
// frames doesn't restart the filter.
void resonatorfrequencybandwidthgain(Word n, double f, double w, double gain) {
    double r = std::exp(-Pi * w / samplingRate);
    double c = -(r * r), b = 2.0 * r * std::cos(2.0 * Pi * f / samplingRate);
    float *rec = record(n);
    rec[0] = float((1.0 - b - c) * gain), rec[1] = float(b), rec[2] = float(c);
}

void resonatorfrequencybandwidth(Word n, double f, double w) { resonatorfrequencybandwidthgain(n, f, w, 1.0); }

// Builds the inverse of the resonator with the same frequency and bandwidth: the coefficients are
// divided by 1 - b - c and two change sign, so they add up to 1 and a constant input passes
// unchanged.
void antiResonatorfrequencybandwidth(Word n, double f, double w) {
    double r = std::exp(-Pi * w / samplingRate);
    double c = -(r * r), b = 2.0 * r * std::cos(2.0 * Pi * f / samplingRate);
    double a = 1.0 / (1.0 - b - c);
    float *rec = record(n);
    rec[0] = float(a), rec[1] = float(-b * a), rec[2] = float(-c * a);
}

double resonatorvalue(Word n, double x) {
    float *rec = record(n);
    float y = float(rec[0] * x + rec[1] * double(rec[3]) + rec[2] * double(rec[4]));
    // The older value must be shifted before the newer one is overwritten. A resonator remembers
    // its own outputs, already rounded to the 32-bit floats of the table.
    rec[4] = rec[3], rec[3] = y;
    return y;
}

double antiResonatorvalue(Word n, double x) {
    float *rec = record(n);
    float y = float(rec[0] * x + rec[1] * double(rec[3]) + rec[2] * double(rec[4]));
    // Here the history holds past inputs, not outputs, so a record must not be shared between the
    // two kinds of filter.
    rec[4] = rec[3], rec[3] = float(x);
    return y;
}

// A linear congruential step kept to 16 bits: seed 1 gives 1309 + 13849 = 15158. With the seed
// within 0..65535 the product stays below 2^31. Each draw advances the shared seed, so adding or
// reordering calls changes the noise that follows.
Word nextRandom() { return seed = (seed * 1309 + 13849) & 0xFFFF; }

// ---- the glottal source -------------------------------------------------------------------

// The largest number of halvings of the bracket search and of bisection steps: far more than a
// sane pulse shape needs, and the end of the search for one that has no root.
constexpr int SearchSteps = 200;

// Divided by alpha * alpha + 1, this is the integral of exp(alpha * u) * sin(u) from 0 to theta
// plus k times the end value exp(alpha * theta) * sin(theta). A root is thus the growth rate at
// which the open phase and the k-weighted return term cancel.
double pulseShapeAt(double alpha, double theta, double k) {
    return std::exp(alpha * theta) * (((alpha * alpha + 1.0) * k + alpha) * std::sin(theta) - std::cos(theta)) + 1.0;
}

// Finds that root by bracketing and bisection. The value at alpha 0 tells which side to search,
// and the bracket doubles outward until the sign changes. With theta = 1.5 * Pi and k = 0 the
// value is 1 at alpha 0 and about -110 at 1, so the bracket stays 0..1 and closes in near 0.274.
double qa(double theta, double k) {
    double lo, hi;
    int steps = 0;
    if (pulseShapeAt(0, theta, k) > 0) {
        lo = 0, hi = 1;
        while (pulseShapeAt(hi, theta, k) > 0 && steps++ < SearchSteps) lo = hi, hi *= 2;
    } else {
        hi = 0, lo = -1;
        while (pulseShapeAt(lo, theta, k) < 0 && steps++ < SearchSteps) hi = lo, lo *= 2;
    }
    for (int i = 0;; i++) {
        double mid = (lo + hi) * 0.5;
        // A bracket of width 1 needs 14 halvings to get to 0.0001 or less. The step limit also
        // ends a search whose wide bracket can no longer shrink in double precision.
        if (hi - lo <= 0.0001 || i >= SearchSteps) return mid;
        if (pulseShapeAt(mid, theta, k) > 0) lo = mid;
        else hi = mid;
    }
}

// Starts a new glottal period: derives its length, open phase and pulse coefficients from the
// frame. x0 is the sample just computed; only the unvoiced branch keeps it.
void pitchSynchronousReset(double x0) {
    double f0 = frame[F0];
    if (f0 <= 0) {
        // With t0 at 1 the caller comes back here at every following sample, so F0 is tested again
        // at once and voicing can start on the first sample of a later frame.
        nper = 0, x1 = x0, t0 = 1, nmod = 1;
        return;
    }
    double t = double(samplesCount) / samplingRate;
    double flutter = frame[Flutter], jitter = frame[Jitter], shimmer = frame[Shimmer], diplo = frame[Diplophonia];
    double oq = frame[OpenQuotient], rq = frame[ReturnQuotient];
    double p = f0 + 2.0 * flutter * f0 / 100.0 *
                        (std::sin(2 * Pi * 12.7 * t) + std::sin(2 * Pi * 7.1 * t) + std::sin(2 * Pi * 4.7 * t));
    // The random term lies between about -1 and 1, so a jitter of 0.01 moves the pitch by up to 1%
    // of F0.
    p += double(nextRandom() - 32767) * jitter / 32768.0 * f0;
    // Alternate periods are pushed apart: F0 100, diplophonia 0.2 and open quotient 0.5 give d =
    // 10, so even periods aim at 110 Hz and odd ones at 90.
    double d = f0 * diplo * (1.0 - oq);
    p = (periodCount & 1) ? p - d : p + d;
    pitch = p > 0 ? p : 0;
    // A pitch pulled down to 0 would make the period endless: periods last at most a second, and
    // at least a sample; the open phase lasts at least a sample and at most the period.
    float period = float(samplingRate / pitch);
    // At 22050 Hz and a pitch of 100 the period of 220.5 samples is cut to 220. A pitch of 0 makes
    // the quotient infinite, which is held to samplingRate samples.
    Word n = boundedInteger(period, 1, samplingRate);
    // The noise is halved while nper is above nmod, so a voiced period of 220 has weaker noise
    // after sample 110; unvoiced voicing levels put nmod at the period's end, which nper never
    // passes.
    nmod = frame[Voicing] > 0 ? n >> 1 : n;
    nopen = boundedInteger(oq * n, 1, n);
    // Taken from the rounded sample counts, not from oq, so it agrees with the pulse really played
    // and is never 0, which the division for k relies on.
    double q = double(nopen) / n;
    double s = 1.0;
    if (rq > 0) {
        double x = (1.0 - q) / rq;
        // For q = 0.6 and rq = 0.2, x is 2 and s is 1 - 2 / 6.389, about 0.687. At x = 0 the
        // formula would be 0 / 0.
        s = x == 0 ? 0.0 : 1.0 - x / (std::exp(x) - 1.0);  // the limit as the return phase vanishes
    }
    double theta = (frame[Asymmetry] + 1.0) * Pi;
    double k = (rq / q) * theta * s;
    double alpha = qa(theta, k);
    // The phase advances by omega per sample, so it covers theta over nopen samples; a1 and a2
    // make the two-term recurrence produce a sine that grows or decays by r each step.
    double omega = theta / nopen, r = std::exp(alpha * omega);
    a1 = 2.0 * r * std::cos(omega);
    a2 = -(r * r);
    // A return quotient of 0 makes the exponent minus infinity and b1 0, which leaves c1 at 0 too,
    // so the closed phase is silent.
    b1 = std::exp(-1.0 / (n * rq));
    double e = std::pow(b1, double(n - nopen));
    // e is 1 when the open phase fills the whole period, and 1 - e would then divide by zero.
    c1 = e == 1.0 ? 0.0 : (1.0 - b1) * e / (1.0 - e);
    double v = r * std::sin(omega);
    // A trial run of the recurrence finds where the pulse would end, and the start value is then
    // scaled so that the same nopen steps would end at 10000. A start of 0.02 that ends at -0.5
    // becomes -400.
    double sPrev = 0, sNow = v;
    for (Word i = 1; i <= nopen; i++) {
        double sNext = a1 * sNow + a2 * sPrev;
        sPrev = sNow, sNow = sNext;
    }
    if (sNow != 0) v = v / sNow * 10000.0;
    v += double(nextRandom() - 32767) * shimmer / 32768.0 * v;
    // Only a negative start value is used; any other gives a period that starts from zero.
    x1 = v < 0 ? v : 0;
    if (periodCount & 1) {
        x1 *= 1.0 - diplo;
        if (!(x1 < 0)) x1 = 0;
    }
    nper = 0;
    periodCount = (periodCount + 1) % 65535;
    t0 = n;
    x2 = 0;
}

// Answers the next source sample: the recurrence during the open phase, then a decay by b1. A t0
// of 0 keeps the source silent for good, since only the reset below could change it.
double glottalSource() {
    if (t0 == 0) return 0;
    double x0;
    if (nper < nopen) {
        x0 = a1 * x1 + a2 * x2;
        x2 = x1;
    } else {
        x0 = b1 * x1 - c1;
    }
    // The reset happens when nper reaches t0 and sets nper to 0, and the increment below makes it
    // 1. A period thus runs from 1 to t0, exactly t0 samples. The sample answered is still the one
    // from the old pulse.
    if (nper < t0) x1 = x0;
    else pitchSynchronousReset(x0);
    nper++;
    return x0;
}

// ---- one frame ----------------------------------------------------------------------------

void synthesizeFrameInto(int16_t *out) {
    const double sr = samplingRate;
    // The R7c and R8c frequencies are fixed at 6500 and 7500 Hz. At 11025 Hz half the rate is only
    // 5512.5, so a cascade of 8 is cut to 6. Only the local copy changes, not the stored setting.
    Word casc = cascade >= 7 && sr < 16000 ? 6 : cascade;
    if (casc >= 8) resonatorfrequencybandwidth(R8c, 7500, 600);
    if (casc >= 7) resonatorfrequencybandwidth(R7c, 6500, 500);
    if (casc >= 6) resonatorfrequencybandwidth(R6c, frame[F6], frame[B6]);
    if (casc >= 5) resonatorfrequencybandwidth(R5c, frame[F5], frame[B5]);
    resonatorfrequencybandwidth(R4c, frame[F4], frame[B4]);
    resonatorfrequencybandwidth(R3c, frame[F3], frame[B3]);
    resonatorfrequencybandwidth(R2c, frame[F2], frame[B2]);
    resonatorfrequencybandwidth(R1c, frame[F1], frame[B1]);
    resonatorfrequencybandwidth(Rnpc, frame[FNP], frame[BNP]);
    resonatorfrequencybandwidth(Rtpc, frame[FTP], frame[BTP]);
    antiResonatorfrequencybandwidth(Rnz, frame[FNZ], frame[BNZ]);
    antiResonatorfrequencybandwidth(Rtz, frame[FTZ], frame[BTZ]);
    // The record numbers of this bank are not formant numbers: R1vp and R2vp take the nasal and
    // tracheal poles, and R3vp to R6vp take formants 1 to 4.
    resonatorfrequencybandwidthgain(R1vp, frame[FNP], frame[BNP], lin(frame[ANV]) * 0.6);
    resonatorfrequencybandwidthgain(R2vp, frame[FTP], frame[BTP], lin(frame[ATV]) * 0.6);
    resonatorfrequencybandwidthgain(R3vp, frame[F1], frame[B1], lin(frame[A1V]) * 0.4);
    resonatorfrequencybandwidthgain(R4vp, frame[F2], frame[B2], lin(frame[A2V]) * 0.15);
    resonatorfrequencybandwidthgain(R5vp, frame[F3], frame[B3], lin(frame[A3V]) * 0.06);
    resonatorfrequencybandwidthgain(R6vp, frame[F4], frame[B4], lin(frame[A4V]) * 0.04);
    resonatorfrequencybandwidthgain(R2fp, frame[F2], frame[B2F], lin(frame[A2F]) * 0.15);
    resonatorfrequencybandwidthgain(R3fp, frame[F3], frame[B3F], lin(frame[A3F]) * 0.06);
    resonatorfrequencybandwidthgain(R4fp, frame[F4], frame[B4F], lin(frame[A4F]) * 0.04);
    resonatorfrequencybandwidthgain(R5fp, frame[F5], frame[B5F], lin(frame[A5F]) * 0.022);
    resonatorfrequencybandwidthgain(R6fp, frame[F6], frame[B6F], lin(frame[A6F]) * 0.03);

    double cascVoicingGain = 0, parVoicingGain = 0, turbulenceGain = 0;
    // This is the pitch left by the last voiced reset before the frame, because the gains are
    // fixed before the loop; a reset during the loop affects them only in the next frame.
    if (pitch > 0) {
        cascVoicingGain = lin(frame[Voicing] - 7.0);
        parVoicingGain = lin(frame[Voicing]);
        turbulenceGain = lin(frame[Turbulence]) * 0.1;
    }
    double frictionGain = lin(frame[Friction]) * 0.25, aspirationGain = lin(frame[Aspiration]) * 0.05;
    double bypassGain = lin(frame[Bypass]) * 0.05;
    double gainDb = frame[Gain] - 3.0;
    // A Gain of 3 or less, or NaN, falls back to 57, the same as a Gain of 60, for which lin
    // answers 1.024.
    if (!(gainDb > 0)) gainDb = 57.0;
    double gain = lin(gainDb);
    resonatorfrequencybandwidthgain(Rout, 0, sr, gain);

    for (Word k = 0; k < samplesPerFrame; k++) {
        // A one-pole low-pass over white noise. The weights 0.25 and 0.75 add up to 1, so the
        // result stays within the range of the random values if nlast starts there.
        double noise = double(nextRandom() - 32768) * 0.25 + 0.75 * nlast;
        // Stored before the halving, so the modulation by pitch phase doesn't feed back into the
        // noise filter.
        nlast = noise;
        if (nper > nmod) noise *= 0.5;
        double voice = glottalSource();
        vlast = voice;
        // Turbulence is added only in the open phase, with a random draw of its own.
        if (nper < nopen) voice += turbulenceGain * double(nextRandom() - 32768) * 0.25;
        double aspiration = aspirationGain * noise;
        double cascSource = cascVoicingGain * voice + aspiration;
        double parSource = parVoicingGain * voice + aspiration;
        double cascOut = 0;
        if (casc > 0) {
            double v = antiResonatorvalue(Rnz, cascSource);
            v = resonatorvalue(Rnpc, v);
            v = antiResonatorvalue(Rtz, v);
            v = resonatorvalue(Rtpc, v);
            if (casc > 7) v = resonatorvalue(R8c, v);
            if (casc > 6) v = resonatorvalue(R7c, v);
            if (casc > 5) v = resonatorvalue(R6c, v);
            if (casc > 4) v = resonatorvalue(R5c, v);
            if (casc > 3) v = resonatorvalue(R4c, v);
            if (casc > 2) v = resonatorvalue(R3c, v);
            if (casc > 1) v = resonatorvalue(R2c, v);
            cascOut = resonatorvalue(R1c, v);
        }
        double voiced = resonatorvalue(R3vp, parSource);
        voiced += resonatorvalue(R4vp, parSource);
        voiced += resonatorvalue(R5vp, parSource);
        voiced += resonatorvalue(R6vp, parSource);
        voiced += resonatorvalue(R1vp, parSource);
        voiced += resonatorvalue(R2vp, parSource);
        // The parallel source enters as the difference from its previous sample, so a steady level
        // adds nothing. glast is kept between frames, which avoids a jump at the frame boundary.
        double fricSource = frictionGain * noise + (parSource - glast);
        glast = parSource;
        double r7 = resonatorvalue(R2fp, fricSource), r8 = resonatorvalue(R3fp, fricSource);
        double r9 = resonatorvalue(R4fp, fricSource), r10 = resonatorvalue(R5fp, fricSource);
        double r11 = resonatorvalue(R6fp, fricSource);
        // Neighbouring frication resonators get opposite signs, the usual way to keep parallel
        // formants from cancelling between their peaks, while the voiced and cascade sums come out
        // positive.
        double mixed = bypassGain * fricSource - (r7 - r8 + r9 - r10 + r11 - (voiced + cascOut));
        double y = resonatorvalue(Rout, mixed);
        // Loud output is clipped to the 16-bit range instead of wrapping, and NaN becomes 0.
        out[k] = int16_t(boundedInteger(y * gain, -32768, 32767));
        samplesCount++;
    }
}

// ---- the primitive ------------------------------------------------------------------------

bool floatSlot(Word oop, Word index, double &value) {
    Word v = vm()->fetchPointerofObject(index, oop);
    if (vm()->isIntegerObject(v) || !vm()->isFloatObject(v)) return false;
    value = vm()->floatValueOf(v);
    return true;
}

bool integerSlot(Word oop, Word index, Word &value) {
    Word v = vm()->fetchPointerofObject(index, oop);
    if (!vm()->isIntegerObject(v)) return false;
    value = vm()->integerValueOf(v);
    return true;
}

bool isWordsObject(Word oop) { return !vm()->isIntegerObject(oop) && vm()->isWords(oop); }

// Fills the file-wide variables slot by slot and stops at the first slot of the wrong kind. Some
// may then already hold new values, but the image is unchanged and the next call loads them all
// again. Ranges are left to the caller.
bool loadFrom(Word rcvr) {
    if (vm()->isIntegerObject(rcvr) || !vm()->isPointers(rcvr) || vm()->slotSizeOf(rcvr) != ReceiverSlots)
        return false;
    Word table = vm()->fetchPointerofObject(ResonatorsSlot, rcvr);
    if (!isWordsObject(table) || vm()->slotSizeOf(table) < ResonatorFloats) return false;
    return floatSlot(rcvr, PitchSlot, pitch) && integerSlot(rcvr, T0Slot, t0) && integerSlot(rcvr, NperSlot, nper) &&
           integerSlot(rcvr, NopenSlot, nopen) && integerSlot(rcvr, NmodSlot, nmod) && floatSlot(rcvr, A1Slot, a1) &&
           floatSlot(rcvr, A2Slot, a2) && floatSlot(rcvr, X1Slot, x1) && floatSlot(rcvr, X2Slot, x2) &&
           floatSlot(rcvr, B1Slot, b1) && floatSlot(rcvr, C1Slot, c1) && floatSlot(rcvr, GlastSlot, glast) &&
           floatSlot(rcvr, VlastSlot, vlast) && floatSlot(rcvr, NlastSlot, nlast) &&
           integerSlot(rcvr, PeriodCountSlot, periodCount) && integerSlot(rcvr, SamplesCountSlot, samplesCount) &&
           integerSlot(rcvr, SeedSlot, seed) && integerSlot(rcvr, CascadeSlot, cascade) &&
           integerSlot(rcvr, SamplesPerFrameSlot, samplesPerFrame) &&
           integerSlot(rcvr, SamplingRateSlot, samplingRate);
}

// Arguments: the frame (at least 52 floats), a sound buffer and the 1-based index of the first
// sample to write.
void primitiveSynthesizeFrameIntoStartingAt() {
    Word frameOop = vm()->stackValue(2), buffer = vm()->stackValue(1), startOop = vm()->stackValue(0);
    Word rcvr = vm()->stackValue(3);
    if (!isWordsObject(frameOop) || vm()->slotSizeOf(frameOop) < FrameFloats || !isWordsObject(buffer) ||
        !vm()->isIntegerObject(startOop) || !loadFrom(rcvr))
        return (void)vm()->primitiveFail();
    Word start = vm()->integerValueOf(startOop), bufferSamples = 2 * vm()->slotSizeOf(buffer);
    // Two samples fit in each word, so 500 words hold 1000 samples and a start of 601 leaves room
    // for 400. The limit on samplesCount is tested by subtraction, so the sum itself can't
    // overflow.
    if (start < 1 || samplesPerFrame < 0 || samplesPerFrame > bufferSamples - (start - 1) || samplingRate <= 0 ||
        samplesCount < 0 || samplesCount > 0x3FFFFFFF - samplesPerFrame)
        return (void)vm()->primitiveFail();
    seed &= 0xFFFF;

    // Render into copies: the image's objects change only once the new state can be stored.
    std::vector<float> table(ResonatorFloats);
    std::memcpy(table.data(), vm()->firstIndexableField(vm()->fetchPointerofObject(ResonatorsSlot, rcvr)),
                ResonatorFloats * sizeof(float));
    std::vector<float> frameCopy(FrameFloats);
    std::memcpy(frameCopy.data(), vm()->firstIndexableField(frameOop), FrameFloats * sizeof(float));
    std::vector<int16_t> samples(static_cast<size_t>(samplesPerFrame));
    resonators = table.data();
    frame = frameCopy.data();
    synthesizeFrameInto(samples.data());

    // The order must match slots below, since the two arrays are read with one index.
    const double values[] = {pitch, a1, a2, x1, x2, b1, c1, glast, vlast, nlast};
    const Word slots[] = {PitchSlot, A1Slot, A2Slot, X1Slot, X2Slot, B1Slot, C1Slot, GlastSlot, VlastSlot, NlastSlot};
    constexpr int FloatCount = sizeof values / sizeof values[0];
    // Allocating a Float may move objects, so the receiver and every Float made so far wait on the
    // remappable stack, where their references are kept up to date.
    vm()->pushRemappableOop(rcvr);
    int made = 0;
    for (; made < FloatCount; made++) {
        Word f = vm()->floatObjectOf(values[made]);
        if (!f) break;
        vm()->pushRemappableOop(f);
    }
    Word floats[FloatCount];
    // The stack gives back the last Float first, so the index runs down. The pops also happen
    // after a failed allocation, because the stack must be balanced before the primitive fails.
    for (int i = made - 1; i >= 0; i--) floats[i] = vm()->popRemappableOop();
    rcvr = vm()->popRemappableOop();
    if (made < FloatCount) return (void)vm()->primitiveFail();
    for (int i = 0; i < FloatCount; i++) vm()->storePointerofObjectwithValue(slots[i], rcvr, floats[i]);
    // The cascade, samplesPerFrame and samplingRate slots are absent because rendering doesn't
    // change them.
    const Word integers[][2] = {{T0Slot, t0}, {NperSlot, nper}, {NopenSlot, nopen}, {NmodSlot, nmod},
                                {PeriodCountSlot, periodCount}, {SamplesCountSlot, samplesCount}, {SeedSlot, seed}};
    for (const auto &slotValue : integers) vm()->storeIntegerofObjectwithValue(slotValue[0], rcvr, slotValue[1]);
    // The table and the buffer are looked up again because the allocations may have moved them;
    // addresses taken before rendering could be stale.
    std::memcpy(vm()->firstIndexableField(vm()->fetchPointerofObject(ResonatorsSlot, rcvr)), table.data(),
                ResonatorFloats * sizeof(float));
    buffer = vm()->stackValue(1);
    std::memcpy(static_cast<int16_t *>(vm()->firstIndexableField(buffer)) + (start - 1), samples.data(),
                samples.size() * sizeof(int16_t));
    // Drops the three arguments and leaves the receiver on the stack as the answer.
    vm()->pop(3);
}

MODULE_FRAME("tolvan-1 (i)")
}  // namespace

// The 3 is the argument count, which must agree with the stack depths the primitive reads and with
// its final pop.
ExportEntry Klatt_exports[] = {
    EXPORT(getModuleName), EXPORT(setInterpreter),
    EXPORT_PRIMITIVE_TAKING(primitiveSynthesizeFrameIntoStartingAt, 3),
    EXPORT_END,
};
