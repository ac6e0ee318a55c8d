/* The raw-MIDI devices of the host double: what the host writes to a device arrives here (the
 * library's snd_rawmidi_write passes it on to the next definition, this one) and is written to
 * the wire record, one line per write: "wire DEVICE n=N HEX...". Linked by the host ahead of
 * ALSA, so its open, write and close are the ones the host and the library reach. */
#include <alsa/asoundlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define API __attribute__((visibility("default")))

struct _snd_rawmidi {
    char name[32];
};

static FILE* wire(void) {
    static FILE* f;
    if (!f) {
        const char* path = getenv("HOSTSIM_WIRE_RECORD");
        f = fopen(path ? path : "/tmp/hostsim-wire.txt", "we");
    }
    return f;
}

API int snd_rawmidi_open(snd_rawmidi_t** in, snd_rawmidi_t** out, const char* name, int mode) {
    (void)mode;
    if (in) *in = NULL;
    if (!out || !name) return -EINVAL;
    snd_rawmidi_t* h = calloc(1, sizeof *h);
    if (!h) return -ENOMEM;
    snprintf(h->name, sizeof h->name, "%s", name);
    *out = h;
    return 0;
}

API ssize_t snd_rawmidi_write(snd_rawmidi_t* h, const void* buffer, size_t size) {
    if (!h) return -EBADFD;
    FILE* f = wire();
    if (f) {
        fprintf(f, "wire %s n=%zu", h->name, size);
        for (size_t i = 0; i < size; i++) fprintf(f, " %02x", ((const unsigned char*)buffer)[i]);
        fputc('\n', f);
        fflush(f);
    }
    return (ssize_t)size;
}

API int snd_rawmidi_close(snd_rawmidi_t* h) {
    free(h);
    return 0;
}
