// Method lookup and the method cache the sends probe.
#pragma once

#include "vmtypes.h"

// ---- Lookup and the method cache (vm/interpreter/methodcache.cpp) --------
constexpr int MethodCacheEntries = 1024;
constexpr int MethodCacheWords = 4 * MethodCacheEntries + 1;
constexpr UWord MethodCacheMask = 0xFFC;
extern UWord methodCache[MethodCacheWords];
extern UWord lastMethodCacheProbeWrite;
UWord methodCacheAddress();
UWord lookupMethodInClass(UWord classOop);
void findNewMethodInClass(UWord classOop);
Word lookupMethodNoMNUEtcInClass(UWord classOop);
UWord lookupreceiver(UWord selector, UWord receiver);
void addNewMethodToCache(UWord selector, UWord classOop, UWord methodOop, UWord function);
bool probeMethodCache(UWord selector, UWord classOop);  // sets newMethod and primitiveFunctionPointer on a hit
void flushMethodCache();
UWord primitiveFunctionOfMethod(UWord methodOop);
