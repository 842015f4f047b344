// Helpers shared by the loader, allocation and snapshot tests: load a test image in
// this process and give its memory back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <vector>
#include "hostservices.h"
#include "memory/imagefile.h"
#include "objectmemory.h"
#include "testimage.h"

inline Word loadImageBytes(const std::vector<uint8_t> &bytes, UWord heapSize = 16u << 20, Long offset = 0) {
    FILE *f = temporaryFileWith(bytes);
    Word n = readImageFromFileHeapSizeStartingAt(f, heapSize, offset);
    std::fclose(f);
    return n;
}

// The loaded address of an object of a test image.
inline UWord loaded(const TestImage &im, UWord writtenAddress) { return heapBase + (writtenAddress - im.base); }

// A fixture that resets the host's desired sizes and unmaps each image it loaded.
class LoadedHeapTest : public ::testing::Test {
protected:
    void SetUp() override {
        desiredNumStackPages = desiredEdenBytes = desiredJovCodeSize = 0;
        memory = 0;
    }
    void TearDown() override { releaseHeap(); }
    static void releaseHeap() {
        // The host reserves more than the image asked for; it alone knows the mapping.
        if (memory) kjMacMemoryFree();
        memory = 0;
    }
};

// The heap from heapBase to freeStart with every pointer (class words and pointer fields)
// turned into an offset from heapBase: equal for two loads of the same image wherever
// they were placed.
std::vector<UWord> heapSignature();
