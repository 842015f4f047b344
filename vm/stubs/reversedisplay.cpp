// Stand-in for the display primitives' reverseDisplayFromto, which the leak checker calls to
// flash a strip of the screen. Weak, so that the real one replaces it as soon as it is linked in.
#include "validity.h"

__attribute__((weak)) void reverseDisplayFromto(Word, Word) {}
