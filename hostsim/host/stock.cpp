// Stock bodies of the host functions that do more than record their call.
#include "host/hoststring.h"
#include "host/objects.h"
#include "host/record.h"
#include "host/shared_stock.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char* thread_name() {
    static thread_local char name[16];
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}
} // namespace

// The two input parsers: what reaches them was not consumed by a hook.
extern "C" uint64_t hs_stock_cchook(uint64_t parser, uint32_t cc, uint32_t value) {
    hs_record("stock cc parser=0x%lx cc=%u value=%u", (unsigned long)parser, cc, value);
    return 0;
}

extern "C" uint64_t hs_stock_notehook(uint64_t parser, uint32_t note, uint32_t velocity) {
    hs_record("stock note parser=0x%lx note=%u velocity=%u", (unsigned long)parser, note, velocity);
    return 0;
}

extern "C" uint64_t hs_site_padhit_select(uint64_t context, uint32_t pad);
extern uint64_t g_program_ctx[16];
extern int g_stock_pads;

// The stock pad handler plays the pad; its pad-hit path selects it (the "padhit_select" site).
// The message is the host's container: bytes inline below 9, else through its first word.
extern "C" uint64_t hs_stock_trksel_pad(uint64_t parser, uint32_t pad, const uint8_t* msg) {
    g_stock_pads++;
    uint32_t len = 0;
    const uint8_t* b = msg;
    if (msg) memcpy(&len, msg + 16, 4);
    if (msg && len > 8) memcpy(&b, msg, 8);
    if (!msg || len < 3) hs_record("stock pad parser=0x%lx pad=%u len=%u", (unsigned long)parser, pad, len);
    else
        hs_record("stock pad parser=0x%lx pad=%u msg=%02x %02x %02x", (unsigned long)parser, pad, b[0],
                  b[1], b[2]);
    hs_site_padhit_select((uint64_t)g_program_ctx, pad);
    return 0;
}

extern "C" uint64_t hs_stock_select_pad(uint64_t context, uint32_t pad) {
    hs_record("stock select_pad context=0x%lx pad=%u thread=%s", (unsigned long)context, pad,
              thread_name());
    return 0;
}

extern "C" uint64_t hs_stock_sfa(uint64_t audition, uint64_t entry) {
    hs_record("stock sfa audition=0x%lx entry=0x%lx", (unsigned long)audition,
              (unsigned long)entry);
    return 0;
}

extern "C" uint64_t hs_site_cchook(uint64_t parser, uint32_t cc, uint32_t value);
extern "C" uint64_t hs_site_notehook(uint64_t parser, uint32_t note, uint32_t velocity);
extern "C" uint64_t hs_site_trksel_pad(uint64_t parser, uint32_t pad, uint64_t msg);

// The host's MIDI input dispatch: a message record goes to the parser its status names, on the
// calling thread, through the same (hooked) entries as the scenario's input lines.
extern "C" uint64_t hs_stock_midi_dispatch(uint64_t parser, uint64_t msg) {
    hs_record("stock midi_dispatch parser=0x%lx msg=0x%lx thread=%s", (unsigned long)parser,
              (unsigned long)msg, thread_name());
    const uint8_t* m = reinterpret_cast<const uint8_t*>(msg);
    uint32_t len = 0;
    if (m) memcpy(&len, m + 16, 4);
    const uint8_t* b = m;
    if (m && len > 8) memcpy(&b, m, 8);
    if (!m || !b || len < 3) return 0;
    const uint8_t kind = b[0] & 0xf0, channel = b[0] & 0x0f;
    if (channel == 9 && (kind == 0x80 || kind == 0x90 || kind == 0xa0) && b[1] >= 36) {
        hs_site_trksel_pad(parser, b[1] - 36u, msg);
    } else if (kind == 0xb0) {
        hs_site_cchook(parser, b[1], b[2]);
    } else if (kind == 0x90) {
        hs_site_notehook(parser, b[1], b[2]);
    } else if (kind == 0x80) {
        hs_site_notehook(parser, b[1], 0);
    }
    return 0;
}


// Writes the text word alone: the host's string object is one word wide (a question record's
// answer labels lie 8 bytes apart).
extern "C" uint64_t hs_stock_string_assign(host_string* dst, const char* text) {
    size_t n = text ? strlen(text) : 0;
    char* p = static_cast<char*>(malloc(n + 1));
    if (!p) return 0;
    memcpy(p, text ? text : "", n + 1);
    dst->text = p;
    hs_record("stock string_assign \"%s\"", p);
    return 0;
}

// The browser's selected entry: an optional record {entry, present} returned through x8 (the
// record is not trivially copyable, as the host's is not). Each entry call then tells whether
// it got the record, whose first word is the entry given out, or something else.
struct browser_entry {
    char name[32];
};
uint64_t g_last_entry = 0;
struct optional_entry {
    uint64_t entry;
    uint8_t present;
    optional_entry(uint64_t e, uint8_t p) : entry(e), present(p) {}
    optional_entry(const optional_entry&) = delete;
};
int is_record(uint64_t at) {
    uint64_t first = 0;
    if (at) memcpy(&first, reinterpret_cast<void*>(at), 8);
    return g_last_entry && first == g_last_entry;
}

extern "C" optional_entry hs_stock_browser_selected(uint64_t view) {
    auto* e = static_cast<browser_entry*>(calloc(1, sizeof(browser_entry)));
    strcpy(e->name, "Folder A");
    g_last_entry = reinterpret_cast<uint64_t>(e);
    hs_record("stock browser_selected view=0x%lx", (unsigned long)view);
    return optional_entry(g_last_entry, 1);
}

extern "C" uint64_t hs_stock_entry_is_file(uint64_t record) {
    hs_record("stock entry_is_file record=%d", is_record(record));
    return 0; // a folder
}

extern "C" uint64_t hs_stock_nf_content_free(uint64_t record) {
    hs_record("stock content_free record=%d", is_record(record));
    return 0;
}

extern "C" uint64_t hs_stock_entry_destroy(host_string* value) {
    if (is_record(reinterpret_cast<uint64_t>(value))) {
        // The record's destroy frees the entry it holds.
        hs_record("stock entry_destroy record=1");
        free(reinterpret_cast<void*>(g_last_entry));
        g_last_entry = 0;
        value->text = nullptr;
        return 0;
    }
    hs_record("stock release 0x%lx", (unsigned long)value);
    if (value && value->text && value->text != value->inline_buf) free(value->text);
    if (value) value->text = nullptr;
    return 0;
}

extern "C" uint64_t hs_stock_text_append(host_string* dst, const char* text) {
    hs_record("stock text_append \"%s\"", text ? text : "");
    (void)dst;
    return 0;
}

// The pad-LED setter: (LED object, {colour, brightness}).
struct led_colour {
    uint32_t rgb;
    float brightness;
};

extern "C" uint64_t hs_stock_pad_led_set(uint64_t led, const led_colour* c) {
    hs_record("stock pad_led_set pad=%d colour=%06x brightness=%.2f thread=%s", objects_pad_of_led(led),
              c ? c->rgb : 0, c ? (double)c->brightness : -1.0, thread_name());
    return 0;
}

// The pad-bank paint: the host paints its own pad colours.
extern "C" uint64_t hs_stock_padled_pbs(uint64_t object) {
    hs_record("stock padbank_paint controls=%d thread=%s", objects_is_pad_controls(object), thread_name());
    return 0;
}

// The host's Pad View LED function: one pad's colour through its call of the LED colour
// function.
extern "C" uint64_t hs_site_padled_pv(uint64_t led, uint64_t pad, uint64_t colour);
extern "C" uint64_t hs_stock_padled_se(uint64_t object, uint64_t pad) {
    hs_site_padled_pv(object + 0x100 + pad, pad, 0x40302 * (pad + 1));
    return 0;
}
extern "C" uint64_t hs_stock_padled_pv_callee(uint64_t led, uint64_t pad, uint64_t colour) {
    hs_record("stock pv_led pad=%u colour=%06x thread=%s", (unsigned)pad,
              (unsigned)(colour & 0xffffff), thread_name());
    (void)led;
    return 0;
}

// The eject step: the card is already unmounted; like the host, it leaves its stock folders in
// the bare mount point behind it.
extern "C" uint64_t hs_stock_ejectfix(uint64_t a, uint64_t, uint64_t) {
    mkdir("/media/sd/ZOR-Riruve", 0755);
    mkdir("/media/sd/ZOR-Riruve/Riruves", 0755);
    mkdir("/media/sd/ZOR-Riruve/Projects", 0755);
    hs_record("stock eject a0=0x%lx folders=%s", (unsigned long)a,
              access("/media/sd/ZOR-Riruve/Riruves", F_OK) == 0 ? "left" : "none");
    return 0;
}

// The browsers' entry filter: every entry is shown.
extern "C" uint64_t hs_stock_hideauto(uint64_t value, uint64_t path_ref) {
    const char* path = path_ref ? *reinterpret_cast<const char* const*>(path_ref) : "";
    hs_record("stock filter %s value=%lu", path, (unsigned long)value);
    return 1;
}

// The load of a project or kit file: the path string's first word points to its text.
extern "C" uint64_t hs_stock_loadguard(uint64_t controller, uint64_t path, uint64_t kind) {
    const char* text = path ? *reinterpret_cast<const char* const*>(path) : nullptr;
    hs_record("stock load %s kind=%lu controller=%s", text ? text : "(none)", (unsigned long)kind,
              controller ? "set" : "none");
    return 1;
}

// The event list the host keeps for (sequence, track): whichever area laid that project.
extern "C" uint64_t hs_stock_event_container(uint64_t sequence, uint64_t track, uint64_t) {
    if (const uint64_t list = stepedit_event_container(sequence, track)) return list;
    return export_event_container(sequence, track);
}

// Leaving the name mode: the drum-track name screen's manager, or any other (recorded).
extern "C" uint64_t hs_stock_name_mode_leave(uint64_t manager, uint64_t zero, uint64_t to) {
    if (!tracks_name_mode_leave(manager, zero, to)) export_name_mode_leave(manager, (uint32_t)to);
    return 0;
}

// A program's parameter value (target 257 the program's own, else a pad): the chop area's
// program answers its mute groups; any other has every level at 0.8.
extern "C" float hs_stock_pad_param_get(uint64_t program, uint32_t pad, uint32_t id) {
    float v = 0;
    return sampling_pad_param_get(program, pad, id, &v) ? v : 0.8f;
}

// The bool property setter: the input monitor's gate, the export project's fields, or recorded.
extern "C" uint64_t hs_stock_inmon_bset(uint64_t property, uint64_t value, uint64_t c) {
    if (!audio_inmon_bset(property, value) && !export_bset(reinterpret_cast<uint8_t*>(property), value))
        hs_record("stock inmon_bset 0x%lx 0x%lx 0x%lx", (unsigned long)property, (unsigned long)value,
                  (unsigned long)c);
    return 0;
}

extern "C" uint64_t hs_stock_set_param(uint64_t target, uint64_t object, uint32_t pad, uint32_t id,
                                       float value) {
    mixview_set_param(object, pad, id, value);
    if (!padmix_set_param(target, object, pad, id, value) &&
        !knobfx_model_set_param(target, object, pad, id, value))
        sampling_set_param(target, object, pad, id, value);
    return 0;
}

extern "C" uint64_t hs_stock_knobfx_getfx(uint64_t chain, uint64_t slot, uint64_t c) {
    uint64_t fx = 0;
    if (sampling_knobfx_getfx(chain, slot, &fx) || knobfx_model_getfx(chain, slot, &fx)) return fx;
    hs_record("stock knobfx_getfx 0x%lx 0x%lx 0x%lx", (unsigned long)chain, (unsigned long)slot,
              (unsigned long)c);
    return padmix_knobfx_getfx(chain, slot);
}

extern "C" uint64_t hs_stock_knobfx_geten(uint64_t chain, uint64_t slot, uint64_t c) {
    uint64_t on = 0;
    if (sampling_knobfx_geten(chain, slot, &on) || knobfx_model_geten(chain, slot, &on)) return on;
    hs_record("stock knobfx_geten 0x%lx 0x%lx 0x%lx", (unsigned long)chain, (unsigned long)slot,
              (unsigned long)c);
    return padmix_knobfx_geten(chain, slot);
}
