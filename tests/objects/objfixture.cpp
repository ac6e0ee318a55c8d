/*
 * Builds the memory that the object tests search: one shared host image and arenas of zeroed
 * memory. A test takes room from an arena, has an object or screen written there whose first word
 * points into the image, then runs the finder over it. Objects whose checks follow a pointer draw
 * the words behind it from the arena passed in. Nothing is freed singly, so a laid object stays
 * readable until its arena is destroyed.
 */
#include "objfixture.h"

#include <unistd.h>

const fake_host& obj_host() {
    static fake_host h = [] {
        fake_host f = fakehost_create();
        // The image is not writable anonymous memory on the device; keep the walk off it.
        mprotect(reinterpret_cast<void*>(f.base), f.size, PROT_READ | PROT_EXEC);
        // A sanitizer's shadow is writable anonymous memory of terabytes: not a heap to walk.
        context_test_max_mapping(64ull << 20);
        return f;
    }();
    return h;
}

arena::arena(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    lo = next = (uint64_t)p;
    hi = lo + size;
}
arena::~arena() { munmap(reinterpret_cast<void*>(lo), hi - lo); }

uint64_t arena::take(size_t bytes) {
    // Rounds up to a multiple of 16: 0x1008 becomes 0x1010, and 0x1010 stays. The rounded sizes of
    // all that is taken have to fit the mapping.
    next = (next + 15) & ~15ull;
    uint64_t at = next;
    next += bytes;
    memset(reinterpret_cast<void*>(at), 0, bytes);
    return at;
}

namespace {
struct shape {
    uint64_t vt;
    size_t bytes;
};
// Indexed by the CO_ value, so the rows must keep the order of those constants. vt is an offset,
// added to the image base when the object is laid.
const shape k_shape[CO_COUNT] = {
    {ctx_vt::sequencer, 1944},      {ctx_vt::plugin_manager, 480},
    {ctx_vt::riruve_select, 5004},  {ctx_vt::sfa, 40},
    {ctx_vt::midi_config, 184},     {ctx_vt::resample, 184},
    {ctx_vt::setter, 48},           {ctx_vt::eraser_listener, 80},
    {ctx_vt::riruve_record, 184},   {ctx_vt::stepedit_ctl, 56},
    {ctx_vt::midi_handler, 16},     {ctx_vt::knobfx_inserts, 408},
    {ctx_vt::riruve_screen, 184},   {ctx_vt::question, 184},
    {ctx_vt::message, 192},         {ctx_vt::file_mgmt, 152},
    {ctx_vt::pad_bank, 192},        {ctx_vt::fader_soft, 176},
    {ctx_vt::fader_responder, 256}, {ctx_vt::surface, 632},
};
} // namespace

size_t object_bytes(int k) { return k_shape[k].bytes; }

uint64_t lay_object(arena& aux, int k, uint64_t at) {
    const uint64_t b = obj_host().base;
    auto put = [&](uint64_t off, uint64_t v) { aux.put(at + off, v); };
    // Some fields hold the address of a checked word, not the word itself. The value goes into a
    // block of its own and the field gets that block's address.
    auto word = [&](uint64_t v) {
        uint64_t w = aux.take(16);
        aux.put(w, v);
        return w;
    };
    put(0, b + k_shape[k].vt);
    uint64_t kept = at;
    switch (k) {
    case CO_SEQUENCER:
        put(16, b + 0x6e7f3b8);
        put(1936, word(b + 0x6e80218));
        put(1864, word(b + 0x6da4328));
        break;
    case CO_PLUGIN_MANAGER: put(472, 0x20000); break;
    // The object ends at 5004, so its last field is written as four bytes; an eight-byte put would
    // run past the end.
    case CO_FSEL: put(4080, 0x10001); aux.put32(at + 5000, 0); break;
    case CO_SFA: put(32, b + 0x6da3d70); break;
    case CO_MIDICFG: put(176, b + 0x6e1eb60); break;
    case CO_RESAMPLE: put(176, b + 0x6e201e8); break;
    case CO_SETTER: put(24, 0x10000); put(32, 0x20008); put(40, aux.take(64)); break;
    case CO_ERASER:
        kept = aux.take(64);
        put(64, kept);
        put(72, b + 0x1497300);
        break;
    case CO_RREC: put(176, b + 0x6e22ae8); break;
    case CO_STEPEDIT: put(48, b + 0x6d8ec60); break;
    case CO_MIDIHANDLER: put(8, b + 0x6e61880); break;
    case CO_KNOBFX: put(32, b + 0x6d8e278); put(48, b + 0x6d8e2e0); break;
    case CO_SMODE: put(176, b + 0x6e21418); break;
    case CO_QUESTION: put(176, b + 0x6e1ffc0); break;
    case CO_MESSAGE: put(184, b + 0x6e175e0); break;
    case CO_FILEMGMT: put(144, 0x20000); break;
    case CO_PADBANK: put(184, b + 0x6d8bc70); break;
    case CO_SOFTTAKE: {
        // The object stores an address 64 bytes into this block, but the block's start is
        // returned: with props at 0x1000, +160 holds 0x1040 and the result is 0x1000.
        const uint64_t props = aux.take(128);
        put(160, props + 64);
        put(168, b + 0x6d8c298);
        kept = props;
        break;
    }
    case CO_FADER:
        put(48, b + 0x6d8c3f0);
        put(80, b + 0x6d8c430);
        put(248, 0x30000);
        break;
    case CO_SURFACE: put(624, word(b + 0x6d98388)); break;
    }
    return kept;
}

void lay_screen(arena& a, uint64_t at, uint64_t vt, int visible) {
    const uint64_t b = obj_host().base;
    a.put(at, b + vt);
    a.put(at + 176, b + vt + ctx_vt::screen_second);
    set_visible(at, visible);
}

void set_visible(uint64_t screen, int visible) {
    // The flag is two bytes wide at +168, so the second vtable pointer at +176 is left as it was.
    uint16_t w = visible ? 2 : 0;
    memcpy(reinterpret_cast<void*>(screen + 168), &w, 2);
}
