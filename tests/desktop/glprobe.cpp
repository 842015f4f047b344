// The OpenGL view driven directly, for the OpenGL tests:
//   glprobe colormap                      the view's 256 colours, as the bytes of each (hex)
//   glprobe convert D W H L R T B         converts the words (hex) on standard input as a Form of
//                                         depth D, W x H, rectangle L R T B; prints each pixel's
//                                         four bytes (hex) a row a line, or "none"
//   glprobe draw VW VH FW FH              a VW x VH window whose view draws a FW x FH Form of a
//                                         known pattern whole; says "glx" or "fallback", then
//                                         "drawn", and ends when standard input does
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "platform/mac/openglview.h"

static void printBytes(const uint8_t *p) { std::printf("%02x%02x%02x%02x", p[0], p[1], p[2], p[3]); }

static uint32_t pattern(int x, int y) {
    return 0xFF000000u | uint32_t((x * 7) & 255) << 16 | uint32_t((y * 11) & 255) << 8 | uint32_t((x + y) & 255);
}

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "colormap") == 0) {
        kjTolvanOSXOpenGLView view(nullptr);
        for (int i = 0; i < 256; i++) {
            printBytes(reinterpret_cast<const uint8_t *>(&view.colorMap32[i]));
            std::printf("\n");
        }
        return 0;
    }
    if (argc == 9 && std::strcmp(argv[1], "convert") == 0) {
        int a[7];
        for (int i = 0; i < 7; i++) a[i] = std::atoi(argv[2 + i]);
        std::vector<uint32_t> words;
        unsigned w;
        while (std::scanf("%x", &w) == 1) words.push_back(w);
        kjTolvanOSXOpenGLView view(nullptr);
        uint32_t *memory = nullptr;
        kjBitmapImage image;
        if (!view.computeBitmapFromBitsIndex(words.data(), a[1], a[2], a[0], a[3], a[4], a[5], a[6], &memory, image)) {
            std::printf("none\n");
            return 0;
        }
        for (int y = 0; y < image.height; y++) {
            for (int x = 0; x < image.width; x++) {
                if (x) std::printf(" ");
                printBytes(image.bytes + size_t(y) * size_t(image.bytesPerRow) + size_t(x) * 4);
            }
            std::printf("\n");
        }
        std::free(memory);
        return 0;
    }
    if (argc == 6 && std::strcmp(argv[1], "draw") == 0) {
        int vw = std::atoi(argv[2]), vh = std::atoi(argv[3]), fw = std::atoi(argv[4]), fh = std::atoi(argv[5]);
        kjHostWindow *window = kjCreateX11Window(vw, vh, "glprobe");
        if (!window) return 2;
        window->makeKeyAndOrderFront();
        kjHostEvent event;
        for (bool exposed = false; !exposed;)
            while (window->nextEvent(event)) exposed = exposed || event.type == kjWindowExposed;
        kjTolvanOSXOpenGLView view(window);
        std::printf("%s\n", view.hasOpenGL() ? "glx" : "fallback");
        std::vector<uint32_t> form(size_t(fw) * size_t(fh));
        for (int y = 0; y < fh; y++)
            for (int x = 0; x < fw; x++) form[size_t(y) * size_t(fw) + size_t(x)] = pattern(x, y);
        view.drawPixelsInRect(form.data(), fw, fh, {0, 0, float(vw), float(vh)});
        std::printf("drawn\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {}
        return 0;
    }
    std::fprintf(stderr, "usage: glprobe colormap | convert D W H L R T B | draw VW VH FW FH\n");
    return 2;
}
