// The loader's entry into the library: the constructor is its only initialiser.
#include "core/start.h"

__attribute__((constructor)) static void brinzo_loaded() { zov_constructor(); }
