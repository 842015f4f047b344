// Entry point of the tolvan executable.
#include <cstdio>

int main(int, char **) {
    std::fprintf(stderr, "tolvan: start-up is not built yet\n");
    return 1;
}
