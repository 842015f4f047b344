// The test module compiled into this program, published through an export table.
#define LINKED_IN 1
#define MODULE_NAME "TolvanLinkedPlugin"
#include "testplugin.cpp"
