// The library's own umount: decodes escaped mount paths under /media, retries a busy drive once
// and tells the user when it stays busy.
#pragma once
#include "core/api.h"

ZOV_API int umount(const char* path);
ZOV_WEAK void umount_next_init();

// Decodes the mount table's octal escapes (\040 for a blank) into out (512 bytes). 1 when the
// decoded path differs and fits, 0 when the path is to be used as it is.
int umount_decode(const char* path, char* out, size_t size);

// Tests: the function umount forwards to, the pause before the retry (null restores both), and
// whether the process counts as the host (-1: as start-up found it).
using umount_fn = int (*)(const char*);
void umount_set_next_for_test(umount_fn next, void (*pause)(), int host);
