// The audio layer's queues, their threads and their endpoints: ALSA (loaded with dlopen), a WAV
// file written or read at the stream's pace, and nothing (silence paced by the clock).
#include "audioqueue.h"

#include <dlfcn.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- settings -------------------------------------------------------------------------------

namespace {

enum class EndpointKind { Alsa, Wav, Nothing, Invalid };

struct EndpointSetting {
    EndpointKind kind;
    std::string path;
};

// TOLVAN_SOUND_OUTPUT: "alsa" (the default), "none" or "wav:PATH"; TOLVAN_SOUND_INPUT: "alsa"
// (the default), "silence" or "wav:PATH".
EndpointSetting parseEndpointSetting(bool output, const char *value) {
    std::string v = value ? value : "";
    if (v.empty() || v == "default" || v == "alsa") return {EndpointKind::Alsa, ""};
    if (v == (output ? "none" : "silence")) return {EndpointKind::Nothing, ""};
    if (v.compare(0, 4, "wav:") == 0 && v.size() > 4) return {EndpointKind::Wav, v.substr(4)};
    return {EndpointKind::Invalid, ""};
}

// The host refuses a value that does not parse at start; this report is for a process that
// did not start through it.
EndpointSetting endpointSetting(bool output) {
    const char *name = output ? "TOLVAN_SOUND_OUTPUT" : "TOLVAN_SOUND_INPUT";
    const char *value = std::getenv(name);
    EndpointSetting setting = parseEndpointSetting(output, value);
    if (setting.kind != EndpointKind::Invalid) return setting;
    std::string v = value ? value : "";
    static bool told[2];
    if (!told[output]) {
        told[output] = true;
        std::fprintf(stderr, "tolvan: %s=%s is not a sound %s (use alsa, %s or wav:PATH)\n", name, v.c_str(),
                     output ? "output" : "input", output ? "none" : "silence");
    }
    return {EndpointKind::Invalid, ""};
}

}  // namespace

bool kjSoundSettingIsValid(bool output, const char *value) {
    return parseEndpointSetting(output, value).kind != EndpointKind::Invalid;
}

namespace {

// ---- ALSA, loaded at run time ---------------------------------------------------------------

// The few entry points used, declared by hand so that neither the headers nor the library are
// needed to build or to run.
struct AlsaLibrary {
    int (*open)(void **pcm, const char *name, int stream, int mode);
    int (*setParams)(void *pcm, int format, int access, unsigned channels, unsigned rate, int resample,
                     unsigned latencyMicroseconds);
    long (*writei)(void *pcm, const void *buffer, unsigned long frames);
    long (*readi)(void *pcm, void *buffer, unsigned long frames);
    int (*recover)(void *pcm, int error, int silent);
    int (*drop)(void *pcm);
    int (*prepare)(void *pcm);
    int (*close)(void *pcm);
};

constexpr int AlsaPlayback = 0, AlsaCapture = 1, AlsaFormatS16LE = 2, AlsaAccessInterleaved = 3;

void quietAlsa(const char *, int, const char *, int, const char *, ...) {}

// The library, loaded once; null when it is not there.
const AlsaLibrary *alsa() {
    static std::once_flag once;
    static AlsaLibrary library;
    static bool loaded = false;
    std::call_once(once, [] {
        void *h = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!h) return;
        auto sym = [h](const char *name) { return dlsym(h, name); };
        library.open = reinterpret_cast<decltype(library.open)>(sym("snd_pcm_open"));
        library.setParams = reinterpret_cast<decltype(library.setParams)>(sym("snd_pcm_set_params"));
        library.writei = reinterpret_cast<decltype(library.writei)>(sym("snd_pcm_writei"));
        library.readi = reinterpret_cast<decltype(library.readi)>(sym("snd_pcm_readi"));
        library.recover = reinterpret_cast<decltype(library.recover)>(sym("snd_pcm_recover"));
        library.drop = reinterpret_cast<decltype(library.drop)>(sym("snd_pcm_drop"));
        library.prepare = reinterpret_cast<decltype(library.prepare)>(sym("snd_pcm_prepare"));
        library.close = reinterpret_cast<decltype(library.close)>(sym("snd_pcm_close"));
        auto setHandler = reinterpret_cast<int (*)(void *)>(sym("snd_lib_error_set_handler"));
        loaded = library.open && library.setParams && library.writei && library.readi && library.recover &&
                 library.drop && library.prepare && library.close;
        // The library's own messages (no card, no configuration) would go to standard error.
        if (loaded && setHandler) setHandler(reinterpret_cast<void *>(&quietAlsa));
        if (!loaded) dlclose(h);
    });
    return loaded ? &library : nullptr;
}

}  // namespace

// ---- endpoints ------------------------------------------------------------------------------

class kjAudioEndpoint {
public:
    virtual ~kjAudioEndpoint() = default;
    // Whether the queue paces the stream by the clock (else the device's own blocking does).
    virtual bool paced() const { return true; }
    // Plays the bytes; false when the device failed.
    virtual bool write(const uint8_t *, uint32_t) { return true; }
    // Fills up to count bytes; answers the bytes filled, or -1 when the device failed.
    virtual long read(uint8_t *bytes, uint32_t count) {
        std::memset(bytes, 0, count);
        return count;
    }
    // Forgets what is pending (stopping at once).
    virtual void drop() {}
};

namespace {

class AlsaEndpoint : public kjAudioEndpoint {
public:
    AlsaEndpoint(const AlsaLibrary *library, void *device, uint32_t frameBytes)
        : lib(library), pcm(device), bytesPerFrame(frameBytes) {}
    ~AlsaEndpoint() override { lib->close(pcm); }
    bool paced() const override { return false; }
    bool write(const uint8_t *bytes, uint32_t count) override {
        unsigned long frames = count / bytesPerFrame;
        while (frames > 0) {
            long n = lib->writei(pcm, bytes, frames);
            if (n < 0 && lib->recover(pcm, int(n), 1) < 0) return false;
            if (n > 0) frames -= unsigned(n), bytes += unsigned(n) * bytesPerFrame;
        }
        return true;
    }
    long read(uint8_t *bytes, uint32_t count) override {
        for (;;) {
            long n = lib->readi(pcm, bytes, count / bytesPerFrame);
            if (n >= 0) return n * long(bytesPerFrame);
            if (lib->recover(pcm, int(n), 1) < 0) return -1;
        }
    }
    void drop() override {
        lib->drop(pcm);
        lib->prepare(pcm);
    }

private:
    const AlsaLibrary *lib;
    void *pcm;
    uint32_t bytesPerFrame;
};

// The queue's format on ALSA's default device, with a latency of about a tenth of a second so
// that a stop never waits long on a blocked write; null when there is no library or device.
std::unique_ptr<kjAudioEndpoint> openAlsa(bool output, const kjAudioStreamDescription &f) {
    const AlsaLibrary *lib = alsa();
    if (!lib) return nullptr;
    void *pcm = nullptr;
    if (lib->open(&pcm, "default", output ? AlsaPlayback : AlsaCapture, 0) < 0 || !pcm) return nullptr;
    if (lib->setParams(pcm, AlsaFormatS16LE, AlsaAccessInterleaved, f.channelsPerFrame, unsigned(f.sampleRate), 1,
                       100000) < 0) {
        lib->close(pcm);
        return nullptr;
    }
    return std::make_unique<AlsaEndpoint>(lib, pcm, f.bytesPerFrame);
}

void putLE32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void putLE16(uint8_t *p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
uint32_t getLE32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t getLE16(const uint8_t *p) { return p[0] | p[1] << 8; }

// A 16-bit PCM WAV file of the queue's format. The header's sizes are brought up to date after
// every write, so the file is whole even when the process ends without closing it.
class WavSink : public kjAudioEndpoint {
public:
    static std::unique_ptr<kjAudioEndpoint> open(const std::string &path, const kjAudioStreamDescription &f) {
        FILE *file = std::fopen(path.c_str(), "wb");
        if (!file) return nullptr;
        uint8_t header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        putLE32(header + 16, 16);
        putLE16(header + 20, 1);
        putLE16(header + 22, f.channelsPerFrame);
        putLE32(header + 24, uint32_t(f.sampleRate));
        putLE32(header + 28, uint32_t(f.sampleRate) * f.bytesPerFrame);
        putLE16(header + 32, f.bytesPerFrame);
        putLE16(header + 34, 16);
        std::memcpy(header + 36, "data", 4);
        auto sink = std::unique_ptr<WavSink>(new WavSink(file));
        if (std::fwrite(header, 1, 44, file) != 44 || !sink->updateSizes()) return nullptr;
        return sink;
    }
    ~WavSink() override { std::fclose(file); }
    bool write(const uint8_t *bytes, uint32_t count) override {
        if (dataBytes + uint64_t(count) > 0xFFFFFFFFull - 44) return true;  // a WAV file ends at 4 GiB
        if (std::fseek(file, 0, SEEK_END) != 0 || std::fwrite(bytes, 1, count, file) != count) return false;
        dataBytes += count;
        return updateSizes();
    }

private:
    explicit WavSink(FILE *f) : file(f) {}
    bool updateSizes() {
        uint8_t size[4];
        putLE32(size, uint32_t(36 + dataBytes));
        if (std::fseek(file, 4, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file) != 4) return false;
        putLE32(size, uint32_t(dataBytes));
        if (std::fseek(file, 40, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file) != 4) return false;
        return std::fflush(file) == 0;
    }
    FILE *file;
    uint64_t dataBytes = 0;
};

// A 16-bit PCM WAV file read into memory and delivered in the queue's format: channels are
// copied, duplicated or averaged, the rate converted by taking the nearest earlier sample.
// After its last sample the source gives silence, as a quiet microphone would.
class WavSource : public kjAudioEndpoint {
public:
    static std::unique_ptr<kjAudioEndpoint> open(const std::string &path, const kjAudioStreamDescription &f) {
        FILE *file = std::fopen(path.c_str(), "rb");
        if (!file) return nullptr;
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(file);
        if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
            return nullptr;
        auto source = std::unique_ptr<WavSource>(new WavSource(f));
        bool haveFormat = false;
        for (size_t at = 12; at + 8 <= bytes.size();) {
            uint32_t size = getLE32(bytes.data() + at + 4);
            size_t body = at + 8, end = size > bytes.size() - body ? bytes.size() : body + size;
            if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && end - body >= 16) {
                if (getLE16(bytes.data() + body) != 1 || getLE16(bytes.data() + body + 14) != 16) return nullptr;
                source->channels = getLE16(bytes.data() + body + 2);
                source->rate = getLE32(bytes.data() + body + 4);
                haveFormat = source->channels >= 1 && source->rate > 0;
            } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && haveFormat) {
                size_t count = (end - body) / 2;
                source->samples.resize(count);
                for (size_t i = 0; i < count; i++) source->samples[i] = int16_t(getLE16(bytes.data() + body + 2 * i));
                return source;
            }
            at = body + size + (size & 1);
            if (at < body) break;
        }
        return nullptr;
    }
    long read(uint8_t *bytes, uint32_t count) override {
        uint32_t outChannels = format.channelsPerFrame, frames = count / format.bytesPerFrame;
        uint64_t sourceFrames = samples.size() / channels;
        int16_t *out = reinterpret_cast<int16_t *>(bytes);
        for (uint32_t k = 0; k < frames; k++, delivered++) {
            uint64_t at = uint64_t(double(delivered) * rate / format.sampleRate);
            for (uint32_t c = 0; c < outChannels; c++) {
                int32_t v = 0;
                if (at < sourceFrames) {
                    const int16_t *frame = samples.data() + at * channels;
                    if (channels == outChannels) v = frame[c];
                    else if (channels == 1) v = frame[0];
                    else {
                        for (uint32_t i = 0; i < channels; i++) v += frame[i];
                        v /= int32_t(channels);
                    }
                }
                out[k * outChannels + c] = int16_t(v);
            }
        }
        return long(frames) * format.bytesPerFrame;
    }

private:
    explicit WavSource(const kjAudioStreamDescription &f) : format(f) {}
    kjAudioStreamDescription format;
    std::vector<int16_t> samples;
    uint32_t channels = 1, rate = 1;
    uint64_t delivered = 0;
};

bool holdsSound(const kjAudioQueueBuffer *b) {
    for (uint32_t i = 0; i < b->dataSize; i++)
        if (b->data[i]) return true;
    return false;
}

}  // namespace

// ---- queues ---------------------------------------------------------------------------------

kjAudioQueue::kjAudioQueue(bool output, const kjAudioStreamDescription &f) : isOutput(output), format(f) {}

// The streams the endpoints handle: 16-bit linear PCM, mono or stereo.
static bool isPlayableFormat(const kjAudioStreamDescription &f) {
    return f.formatID == kjAudioFormatLinearPCM && f.bitsPerChannel == 16 && f.channelsPerFrame >= 1 &&
           f.channelsPerFrame <= 2 && f.sampleRate > 0 && f.sampleRate < 1e7;
}

kjAudioQueue *kjAudioQueue::newOutput(const kjAudioStreamDescription &f, kjAudioQueueOutputCallback callback,
                                      void *user) {
    if (!isPlayableFormat(f)) return nullptr;
    kjAudioQueue *q = new kjAudioQueue(true, f);
    q->outputCallback = callback, q->user = user;
    return q;
}

kjAudioQueue *kjAudioQueue::newInput(const kjAudioStreamDescription &f, kjAudioQueueInputCallback callback,
                                     void *user) {
    if (!isPlayableFormat(f)) return nullptr;
    kjAudioQueue *q = new kjAudioQueue(false, f);
    q->inputCallback = callback, q->user = user;
    return q;
}

kjAudioQueue::~kjAudioQueue() {
    listener = nullptr;
    stop();
}

kjAudioQueueBuffer *kjAudioQueue::allocateBuffer(uint32_t capacity) {
    auto b = std::make_unique<kjAudioQueueBuffer>();
    b->capacity = capacity, b->dataSize = 0;
    b->data.assign(capacity, 0);
    buffers.push_back(std::move(b));
    return buffers.back().get();
}

void kjAudioQueue::enqueueBuffer(kjAudioQueueBuffer *buffer) {
    std::lock_guard<std::mutex> hold(lock);
    enqueued.push_back(buffer);
    wake.notify_all();
}

void kjAudioQueue::setRunningListener(kjAudioQueuePropertyListener l, void *u) { listener = l, listenerUser = u; }

void kjAudioQueue::setRunning(uint32_t flag) {
    running = flag;
    if (listener) listener(listenerUser, this);
}

// Called with the lock held.
bool kjAudioQueue::openEndpoint() {
    EndpointSetting s = endpointSetting(isOutput);
    switch (s.kind) {
    case EndpointKind::Alsa: endpoint = openAlsa(isOutput, format); break;
    case EndpointKind::Wav: endpoint = isOutput ? WavSink::open(s.path, format) : WavSource::open(s.path, format); break;
    case EndpointKind::Nothing: endpoint = std::make_unique<kjAudioEndpoint>(); break;
    case EndpointKind::Invalid: break;
    }
    return endpoint != nullptr;
}

bool kjAudioQueue::start() {
    if (thread.joinable()) return true;
    {
        std::lock_guard<std::mutex> hold(lock);
        bool needed = !isOutput;
        for (kjAudioQueueBuffer *b : enqueued) needed = needed || holdsSound(b);
        // Not started: what was enqueued for the start is dropped, as a stop would drop it.
        if (!endpoint && needed && !openEndpoint()) {
            enqueued.clear();
            return false;
        }
        stopping = false;
    }
    thread = std::thread(isOutput ? &kjAudioQueue::runOutput : &kjAudioQueue::runInput, this);
    setRunning(1);
    return true;
}

void kjAudioQueue::stop() {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
        enqueued.clear();
        wake.notify_all();
    }
    thread.join();
    if (endpoint) endpoint->drop();
    setRunning(0);
}

// A paced stream waits until its clock, started at origin, reaches the frames done (or a stop).
// A blocking device sets the pace itself: the clock then only keeps a device that takes
// everything at once (ALSA's null device) from running more than a fifth of a second ahead,
// and follows a device slower than itself, so that one that fails hands over to the clock
// without a burst of buffers to catch up.
void kjAudioQueue::paceTo(Clock::time_point &origin, uint64_t frames, bool paced, std::unique_lock<std::mutex> &hold) {
    auto elapsed = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(frames) / format.sampleRate));
    Clock::duration lead = Clock::duration::zero();
    if (!paced) {
        lead = std::chrono::milliseconds(200);
        Clock::time_point now = Clock::now();
        if (now > origin + elapsed) origin = now - elapsed;
    }
    wake.wait_until(hold, origin + elapsed - lead, [this] { return stopping; });
}

// The oldest enqueued buffer, waiting for one; null once the queue stops.
kjAudioQueueBuffer *kjAudioQueue::nextEnqueued(std::unique_lock<std::mutex> &hold) {
    wake.wait(hold, [this] { return stopping || !enqueued.empty(); });
    if (stopping) return nullptr;
    kjAudioQueueBuffer *b = enqueued.front();
    enqueued.pop_front();
    return b;
}

void kjAudioQueue::runOutput() {
    std::unique_lock<std::mutex> hold(lock);
    Clock::time_point origin = Clock::now();
    uint64_t frames = 0;
    while (kjAudioQueueBuffer *b = nextEnqueued(hold)) {
        // The sink opens at the first sound; a device that cannot be opened, or that fails,
        // leaves the queue going on in silence, paced by the clock, marked as failed.
        if (!endpoint && !failed && holdsSound(b) && !openEndpoint()) failed = true;
        kjAudioEndpoint *sink = endpoint.get();
        bool paced = !sink || sink->paced();
        hold.unlock();
        bool ok = !sink || sink->write(b->data.data(), b->dataSize);
        hold.lock();
        if (!ok) {
            failed = true;
            endpoint.reset();
        }
        frames += b->dataSize / format.bytesPerFrame;
        paceTo(origin, frames, paced && ok, hold);
        if (stopping) break;
        hold.unlock();
        outputCallback(user, this, b);
        hold.lock();
    }
}

void kjAudioQueue::runInput() {
    std::unique_lock<std::mutex> hold(lock);
    Clock::time_point origin = Clock::now();
    uint64_t frames = 0;
    while (kjAudioQueueBuffer *b = nextEnqueued(hold)) {
        kjAudioEndpoint *source = endpoint.get();
        bool paced = !source || source->paced();
        hold.unlock();
        long got = source ? source->read(b->data.data(), b->capacity) : -1;
        hold.lock();
        if (got < 0) {
            failed = true;
            endpoint.reset();
            got = 0;
            paced = true;
        }
        b->dataSize = uint32_t(got);
        frames += b->capacity / format.bytesPerFrame;
        double seconds = double(frames) / format.sampleRate;
        paceTo(origin, frames, paced, hold);
        if (stopping) break;
        hold.unlock();
        inputCallback(user, this, b, seconds, uint32_t(got) / format.bytesPerFrame);
        hold.lock();
    }
}
