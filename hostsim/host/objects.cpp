// The host's live objects as the object finder expects them: each begins with its class's
// vtable (an address in the image's data) and holds the words its class is known by, in
// anonymous memory. A decoy of the Question screen with a wrong check word lies before the real
// one. Each real object's expected log line is recorded as "want log ...".
#include "host/objects.h"
#include "host/popup.h"

#include "host/bytes.h"
#include "host/record.h"

#include <cstdio>
#include <cstring>
#include <sys/mman.h>

namespace {

constexpr size_t k_arena = 1 << 20;
uint8_t* g_arena;
size_t g_used;
uint64_t g_base;
uint8_t* g_pad_leds;
uint8_t* g_pad_controls;
uint8_t* g_midicfg;
uint8_t* g_fsel;
uint8_t* g_riruve;
uint8_t* g_saveload;
uint8_t* g_setter;
uint8_t* g_sequencer;
uint8_t* g_pad_bank;
uint8_t* g_other[24];
unsigned g_others;
uint8_t* g_stepedit;
uint8_t* g_question;
uint8_t* g_rrec; // the Riruve Record screen
uint8_t* g_sfa;  // the RiruveFileAudition object
uint8_t* g_stepled; // Step Edit's pad-LED object (its relight is vtable +32)
uint8_t* g_eraser;
uint8_t* g_knobfx;

uint8_t* alloc(size_t n) {
    uint8_t* p = g_arena + g_used;
    g_used += (n + 63) & ~size_t{63};
    return p;
}

// Every object made, by class, for the areas that lay their fields into them.
struct made {
    uint64_t vtable;
    uint8_t* object;
};
made g_made[96];
int g_made_count;

// An object of a class: its vtable, then the class's check words.
uint8_t* make(uint64_t vtable, size_t bytes) {
    uint8_t* o = alloc(bytes);
    put(o, 0, g_base + vtable);
    if (g_made_count < (int)(sizeof g_made / sizeof g_made[0]))
        g_made[g_made_count++] = {vtable, o};
    return o;
}

extern "C" uint64_t hs_site_padled_se(uint64_t object, uint64_t pad);
// Step Edit's relight of its pads: the Pad View LED function for the first four.
void stepled_relight(uint64_t object) {
    for (uint64_t pad = 0; pad < 4; pad++) hs_site_padled_se(object, pad);
}

// A stock screen: its second base's vtable at +176; bit 1 of the word at +168 when visible.
uint8_t* screen(uint64_t vtable, size_t bytes = 184, bool visible = false) {
    uint8_t* o = make(vtable, bytes);
    put(o, 176, g_base + vtable + 0x178);
    if (visible) objects_set_shown(o, true);
    return o;
}

// A word elsewhere in anonymous memory that holds the given image address.
uint64_t word_holding(uint64_t off) {
    uint8_t* w = alloc(8);
    put(w, 0, g_base + off);
    return (uint64_t)w;
}

void want(const char* fmt, const void* a, const void* b = nullptr) {
    char line[160];
    snprintf(line, sizeof line, fmt, a, b);
    hs_record("want log %s", line);
}

} // namespace

void objects_create() {
    g_base = hs_base();
    void* m = mmap(nullptr, k_arena, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        hs_record("objects: no memory");
        return;
    }
    g_arena = static_cast<uint8_t*>(m);

    // The decoy first: a Question screen whose second vtable is wrong.
    uint8_t* decoy = make(0x6e1fe48, 184);
    put(decoy, 176, g_base + 0x6e1ffc0 + 8);

    uint8_t* fsel = screen(0x6e1cfb8, 5004, true);
    g_fsel = fsel;
    put(fsel, 4080, 0x20000);
    put32(fsel, 5000, 0);
    want("context: Riruve Select object @ %p", fsel);

    // room for its fields up to the volume (+272, a float the K3 turn sets)
    uint8_t* sfa = make(0x6da3d18, 288);
    put(sfa, 32, g_base + 0x6da3d70);
    g_sfa = sfa;
    want("context: RiruveFileAudition object @ %p", sfa);

    g_midicfg = screen(0x6e1e9e8);
    want("context: MIDI Config screen @ %p", g_midicfg);
    want("context: Resample screen @ %p", screen(0x6e20070));

    uint8_t* setter = make(0x6d8ee00, 48);
    put(setter, 24, (uint64_t)g_arena);
    put(setter, 32, (uint64_t)g_arena + 64);
    put(setter, 40, (uint64_t)g_arena + 128);
    g_setter = setter;
    want("context: AutomationParameterSetter @ %p", setter);

    uint8_t* eraser = alloc(64);
    g_eraser = eraser;
    uint8_t* listener = make(0x6e083e8, 80);
    put(listener, 64, (uint64_t)eraser);
    put(listener, 72, g_base + 0x1497300);
    want("context: AutomationEraser @ %p (listener %p)", eraser, listener);

    uint8_t* seq = make(0x6e7f2d0, 1944);
    put(seq, 16, g_base + 0x6e7f3b8);
    // +1936 leads to the transport: a word holding its image address, its flags at +0x88 (bit 0
    // while playing)
    uint8_t* transport = alloc(0x90);
    put(transport, 0, g_base + 0x6e80218);
    put(seq, 1936, (uint64_t)transport);
    put(seq, 1864, word_holding(0x6da4328));
    g_sequencer = seq;
    want("context: Sequencer @ %p", seq);

    g_rrec = screen(0x6e22970);
    want("context: Riruve Record screen @ %p", g_rrec);

    // room for the controller's fields the step screen's jobs read (+112 to +648)
    uint8_t* step = make(0x6d8ec20, 704);
    put(step, 48, g_base + 0x6d8ec60);
    g_stepedit = step;
    want("context: StepEditController @ %p", step);

    uint8_t* midi = make(0x6e61830, 16);
    put(midi, 8, g_base + 0x6e61880);
    want("context: ZorMidiHandler @ %p", midi);

    uint8_t* kfx = make(0x6d8e1e0, 408);
    g_knobfx = kfx;
    put(kfx, 32, g_base + 0x6d8e278);
    put(kfx, 48, g_base + 0x6d8e2e0);
    want("context: DO50KnobFxInserts @ %p", kfx);

    // Large enough for the chop-mode and B1-row fields the sampling areas lay on it.
    g_riruve = screen(0x6e212a0, 0x4100);
    popup_attach(g_riruve);
    want("context: Riruve screen @ %p", g_riruve);
    g_question = screen(0x6e1fe48);
    want("context: Question screen @ %p", g_question);

    uint8_t* popup = make(0x6e17468, 192);
    put(popup, 184, g_base + 0x6e175e0);
    want("context: Message popup @ %p", popup);

    uint8_t* files = make(0x6d8cc00, 152);
    put(files, 144, (uint64_t)g_arena + 256);
    want("context: DO50FileManagement @ %p", files);

    // Its pad-bank controls (+368) lead through +6848 and +40 to the holder of the 16 pad LEDs.
    uint8_t* bank = make(0x6d8c6f0, 376);
    put(bank, 184, g_base + 0x6d8bc70);
    uint8_t* controls = alloc(6880);
    uint8_t* leds = alloc(48);
    g_pad_leds = alloc(32 + 296 * 16);
    put(bank, 368, (uint64_t)controls);
    put(controls, 6848, (uint64_t)leds);
    put(leds, 40, (uint64_t)g_pad_leds);
    g_pad_controls = controls;
    // Step Edit's pad-LED object: its relight (vtable +32) runs the host's Pad View LED function
    // for each pad, and bit 0 of +43 says Step Edit lights the pads.
    g_stepled = make(0x6e10fb8, 224);
    g_stepled[43] = 1;
    put(reinterpret_cast<uint8_t*>(g_base + 0x6e10fb8), 32, (uint64_t)stepled_relight);
    g_pad_bank = bank;
    want("context: PadBankControls @ %p", bank);

    // SoftTakeoverProperties is reached through its fader responder: (responder+160) - 64.
    uint8_t* props = alloc(128);
    put32(props, 28, 1);
    put32(props, 92, 2);
    uint8_t* responder = make(0x6d8c568, 176);
    put(responder, 160, (uint64_t)props + 64);
    put(responder, 168, g_base + 0x6d8c298);
    want("context: SoftTakeoverProperties @ %p (fader responder %p), mode 1 fader 2", props,
         responder);

    uint8_t* fader = make(0x6d8c3b8, 256);
    put(fader, 48, g_base + 0x6d8c3f0);
    put(fader, 80, g_base + 0x6d8c430);
    put(fader, 248, (uint64_t)g_arena + 512);
    want("context: DO50FaderResponder @ %p", fader);

    uint8_t* csb = make(0x6d8bee8, 632);
    put(csb, 624, word_holding(0x6d98388));
    want("context: DO50ControlSurfaceBehaviour @ %p", csb);

    // The other stock screens, one of each class, and two more of two classes: 28 in all.
    static const uint64_t k_others[] = {0x6e1bf30, 0x6e1c3d0, 0x6e1c6c8, 0x6e1cab8, 0x6e1d3f0,
                                        0x6e1d890, 0x6e1dd80, 0x6e1e258, 0x6e1e4d0, 0x6e1f060,
                                        0x6e1f400, 0x6e1f788, 0x6e1faa0, 0x6e20258, 0x6e22e18,
                                        0x6e23e38, 0x6e24618, 0x6e24a00, 0x6e24f38, 0x6e25470,
                                        0x6e1bf30, 0x6e25470};
    // Big enough for the fields the library reads of them (the sequence screen's name field at
    // +3056); the project save/load screen leads to its controller at +0x118, the render screen
    // holds its mode manager, message service and generator up to +0x130.
    for (uint64_t vt : k_others) {
        // the Save Riruve and project save screens' drive bytes lie at +0x10b9 and +0x10a1
        uint8_t* o = screen(vt, vt == 0x6e22e18 || vt == 0x6e1faa0 ? 0x1100 : 3072);
        if (vt == 0x6e1f788) {
            put(o, 0x118, (uint64_t)alloc(64));
            g_saveload = o;
        }
        if (g_others < sizeof g_other / sizeof g_other[0]) g_other[g_others++] = o;
    }
    hs_record("want log context: 28 of 28 stock screens found");
    hs_record("objects: %zu bytes at %p", g_used, (void*)g_arena);
}

int objects_pad_of_led(uint64_t led) {
    const uint64_t first = (uint64_t)g_pad_leds + 32;
    if (!g_pad_leds || led < first || (led - first) % 296 || (led - first) / 296 >= 16) return -1;
    return (int)((led - first) / 296);
}

int objects_show(const char* name, int visible) {
    uint8_t* o = !strcmp(name, "midicfg")    ? g_midicfg
                 : !strcmp(name, "fsel")     ? g_fsel
                 : !strcmp(name, "riruve")   ? g_riruve
                 : !strcmp(name, "saveload") ? g_saveload
                 : !strcmp(name, "question") ? g_question
                 : !strcmp(name, "rrec")     ? g_rrec
                                             : nullptr;
    if (!o) return -1;
    objects_set_shown(o, visible);
    hs_record("screen %s %s", name, visible ? "shown" : "hidden");
    return 0;
}

void objects_set_shown(uint8_t* screen, bool shown) {
    const uint32_t w = get<uint32_t>(screen, 168);
    __atomic_store_n(reinterpret_cast<uint32_t*>(screen + 168), shown ? (w | 2u) : (w & ~2u),
                     __ATOMIC_RELEASE);
}

bool objects_shown(const uint8_t* screen) { return get<uint32_t>(screen, 168) & 2u; }

uint8_t* objects_riruve_screen() { return g_riruve; }

uint8_t* objects_find(uint64_t vtable) {
    for (int i = g_made_count - 1; i >= 0; i--)
        if (g_made[i].vtable == vtable) return g_made[i].object;
    return nullptr;
}

int objects_is_pad_controls(uint64_t object) { return g_pad_controls && object == (uint64_t)g_pad_controls; }

uint8_t* objects_setter() { return g_setter; }
uint64_t objects_sequencer() { return (uint64_t)g_sequencer; }
uint64_t objects_pad_bank() { return (uint64_t)g_pad_bank; }

uint64_t objects_screen(uint64_t vtable) {
    for (unsigned i = 0; i < g_others; i++)
        if (get(g_other[i]) == g_base + vtable) return (uint64_t)g_other[i];
    return 0;
}
uint8_t* objects_stepedit() { return g_stepedit; }
uint8_t* objects_padbank() { return g_pad_bank; }
uint8_t* objects_eraser() { return g_eraser; }
uint64_t objects_knobfx() { return (uint64_t)g_knobfx; }

extern "C" uint64_t hs_site_sfa(uint64_t audition, uint64_t entry);

int objects_audition(const char* what) {
    if (!g_sfa || !g_fsel) return -1;
    if (!strcmp(what, "call")) {
        hs_site_sfa((uint64_t)g_sfa, 0);
        hs_record("input audition call");
    } else if (!strcmp(what, "volume")) {
        float v;
        memcpy(&v, g_sfa + 272, 4);
        hs_record("audition volume=%.3f", (double)v);
    } else if (!strcmp(what, "audio") || !strcmp(what, "folder")) {
        // The browser's selected row: an audio file (bit 1 of +2304) or a folder.
        uint32_t w;
        memcpy(&w, g_fsel + 2304, 4);
        w = !strcmp(what, "audio") ? (w | 2u) : (w & ~2u);
        __atomic_store_n(reinterpret_cast<uint32_t*>(g_fsel + 2304), w, __ATOMIC_RELEASE);
        hs_record("audition row %s", what);
    } else {
        return -1;
    }
    return 0;
}

extern "C" uint64_t hs_site_padled_pbsmode(uint64_t object, uint64_t mode);

void objects_bank_select(int on) {
    if (!g_pad_controls) return;
    // The host shows its own bank selection on the pads (+6864 bit 0) around its mode change.
    if (on) __atomic_store_n(g_pad_controls + 6864, (uint8_t)1, __ATOMIC_RELEASE);
    hs_record("input bank select mode=%d", on);
    hs_site_padled_pbsmode((uint64_t)g_pad_controls, on ? 1 : 0);
    if (!on) __atomic_store_n(g_pad_controls + 6864, (uint8_t)0, __ATOMIC_RELEASE);
}

void objects_stepled() {
    hs_record("input stepedit relight");
    stepled_relight((uint64_t)g_stepled);
}
