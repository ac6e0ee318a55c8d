// Chop mode: widened slice limits and K3 chop types, Threshold Max and Zero Snap, the pad's
// Link Slices switch, the rechop question and its replay, Manual when a pad is left, and the
// lazy pad bank that follows tapped slices.
#include "sampling/chop.h"

#include "core/context.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/padroute.h"
#include "core/patch.h"
#include "core/peek.h"
#include "core/records.h"
#include "core/thread.h"
#include "core/uijob.h"
#include "effects/eq.h"
#include "screen/dialog.h"
#include "screen/overlay.h"
#include "screen/settings.h"
#include "screen/text.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Each row holds an offset from the image base, the word expected there and its replacement.
// chop_patch applies the rows one by one; a row that fails lowers the logged count but does not
// stop the rest.
const chop_patch_row k_chop_limits[k_chop_limit_rows] = {
    {0x1535f24, 0x12000c41, 0x12001841}, {0x1535fa4, 0x12000c21, 0x12001821},
    {0x1525bb8, 0x12000c00, 0x12001800}, {0x1525ac4, 0x12000ef7, 0x12001af7},
    {0x152a920, 0x12000ea1, 0x12001aa1}, {0x14c24a4, 0x72000c22, 0x72001822},
    {0x14c24b0, 0x12000c21, 0x12001821}, {0x14b9674, 0x52000021, 0x52800021},
    {0x14b91d4, 0x52000021, 0x52800021}, {0x1516df4, 0x7100403f, 0x7102003f},
    {0x1656738, 0x71003c1f, 0x7100fc1f}, {0x16569e8, 0x71003c1f, 0x7100fc1f},
    {0x165504c, 0x7a4f1ae0, 0x7a5712e0}, {0x165651c, 0x7a4f1aa0, 0x7a5512a0},
    {0x1656814, 0x7a4f1aa0, 0x7a5512a0}, {0x1656ac4, 0x7a4f1aa0, 0x7a5512a0},
    {0x1656dcc, 0x7a4f1aa0, 0x7a5512a0},
};
// These four words belong together. chop_patch first checks that each one reads as its stock or
// its new word, and range_patched is set after all four writes succeed. manual_pos and the names
// hook rely on that flag.
const chop_patch_row k_chop_k3_range[4] = {
    {chop_off::k3_data, 0x40100000, 0x401c0000},
    {chop_off::k3_cmp, 0x7100101f, 0x71001c1f},
    {chop_off::k3_float_a, 0x1e221000, 0x1e239000},
    {chop_off::k3_float_b, 0x1e221000, 0x1e239000},
};

namespace {
using u64 = uint64_t;
// chop_place compares the first word of set_bank with this before it turns the lazy bank on,
// because the jobs here call that address directly as a function.
constexpr uint32_t k_paciasp = 0xd503233f;
constexpr int k_row_link = 14, k_link_w = 92, k_link_h = 40;

using k3_fn = u64 (*)(u64, float);
using reset_fn = u64 (*)(u64, u64, u64, u64);
using text_fn = chop_text (*)(u64, double);
using make_text_fn = void (*)(chop_text* dst, const char* text);
using setmode_fn = void (*)(u64 chop, u64 mode);
using refresh_fn = void (*)(u64 k3);
using prop_fn = void (*)(u64 prop, u64 value);
using bank_fn = void (*)(u64 bank, u64 index);

// Notes whether a pad carries the user's own slice edits: flag 1 for edited, 0 for clean. An instr
// of 0 marks a slot that was not used yet.
struct own_entry {
    std::atomic<u64> instr{0};
    std::atomic<int> flag{0};
};
// The chop pointer is kept beside the instrument so that make_manual can tell whether the pad
// still owns the same chop object. An instr of 0 marks a free slot.
struct pad_entry {
    u64 instr, chop;
};

// One instance is shared by the 30 ms thread, the posted jobs and the host hooks. That is why the
// shared fields are atomics and the pads list has its own mutex; the plain fields at the end
// belong to chop_thread_pass.
struct module_state {
    std::atomic<u64> base{0};
    std::atomic<int> range_patched{0}, lazy_bank{0};
    std::atomic<k3_fn> k3_stock{nullptr};
    std::atomic<reset_fn> reset_stock{nullptr};
    std::atomic<text_fn> text_stock{nullptr};
    std::atomic<int> shift{0};
    // A counter, not a flag: chop_shift and chop_cc raise it, and the thread pass redraws the Link
    // box when it differs from box_changes.
    std::atomic<uint32_t> changes{0};
    // The rechop question.
    std::atomic<int> open{0};
    // The K3 object and the pad the question was asked for. replay_job refuses to run if another
    // pad is selected by then.
    std::atomic<u64> q_k3{0}, q_instr{0};
    std::atomic<float> q_pos{0};
    // -1 means K3 has not moved since the question opened, so the replay uses q_pos; otherwise
    // this is the latest raw controller value.
    std::atomic<int> q_raw{-1};
    // A ring of 32: own_next grows without wrapping back, and its value modulo 32 picks the slot.
    // The 33rd new instrument has count 32, so it lands in slot 0 and replaces the oldest entry.
    own_entry own[32];
    std::atomic<uint32_t> own_next{0};
    // One bit for each of 128 slice indexes, set when a slice is tapped in and cleared when it is
    // played. Index 70 is bit 6 of the second word.
    std::atomic<uint64_t> new_mask[2];
    pthread_mutex_t pads_mu = PTHREAD_MUTEX_INITIALIZER;
    pad_entry pads[16];
    // in_k3 and setting_manual tell chop_setmode_hook that a mode change comes from this module's
    // own call and says nothing about user edits. replaying makes chop_k3_wrap go straight to
    // stock instead of asking again.
    std::atomic<int> in_k3{0}, replaying{0}, setting_manual{0};
    // A pad the tap hook remembered in chop mode, for the exit pass even when no 30 ms pass saw it.
    std::atomic<int> tapped{0};
    ui_once refresh_job, engine_job, bank_job, manual_job, replay_job;
    // The Threshold Max now encoded in the patched word, needed as the expected value of the next
    // patch. 0 means a patch failed and no more are tried.
    std::atomic<int> cap{128};
    std::atomic<int> zero_applied{0}; // 0 Stock, 1 Always
    // Thread-only state.
    u64 current = 0;
    // -2 differs from the -1 that chop_type returns when nothing is readable, so the first pass
    // logs even that state.
    int logged_active = -2, logged_type = -2, logged_link = -2, logged_zero = -2;
    int box_shown = 0, box_value = -1;
    uint32_t box_changes = 0;
    uint32_t box[k_link_w * k_link_h];
};
module_state g;

u64 base() { return g.base.load(std::memory_order_acquire); }
// Gives null as long as no base is stored, so a caller that may run before chop_patch has to test
// the result.
template <typename F> F host_fn(u64 off) {
    const u64 b = base();
    return b ? reinterpret_cast<F>(b + off) : nullptr;
}

int32_t s32(u64 addr, int32_t dflt) { return (int32_t)zov_peek_u32(addr, (uint32_t)dflt); }
// Addresses up to 0x10000 are refused before the read, so a null pointer plus a small field offset
// gives the default.
uint8_t byte_at(u64 addr, uint8_t dflt) {
    uint8_t v = dflt;
    if (addr <= 0x10000 || zov_peek_mem(addr, &v, 1) != 0) return dflt;
    return v;
}

u64 smode() { return context_smode_object(); }
u64 chop_model() {
    const u64 s = smode();
    return s ? zov_peek_ptr(s + chop_off::sm_model) : 0;
}
int chop_active() {
    const u64 a = chop_model();
    return a ? byte_at(a + chop_off::model_active, 0) & 1 : 0;
}
int chop_type() {
    const u64 s = smode();
    const u64 b = s ? zov_peek_ptr(s + chop_off::sm_settings) : 0;
    return b ? s32(b + chop_off::settings_type, -1) : -1;
}
u64 props() {
    const u64 a = chop_model();
    return a ? zov_peek_ptr(a + chop_off::model_props) : 0;
}
// The more exact query is optional and is tested as a pointer first. Without it, another screen
// does not count as covering this one while note repeat is active.
bool other_over(u64 s) {
    if (context_other_screen_active_but_nr) return context_other_screen_active_but_nr(s) != 0;
    return context_other_screen_active(s) && !context_note_repeat_active();
}
bool chop_screen_shown() {
    const u64 s = smode();
    if (!s || !context_riruve_mode_active() || other_over(s)) return false;
    // The defaults are chosen so that a failed read means not shown: 1 fails the zero test and 0
    // lacks the flag bit.
    return zov_peek_u32(s + chop_off::sm_word, 1) == 0 &&
           (zov_peek_u32(s + chop_off::sm_flags, 0) & 2) != 0;
}
u64 selected() { return eq_current_instr ? eq_current_instr() : 0; }

int slice_count_of_sample(u64 sample) {
    const u64 data = sample ? zov_peek_ptr(sample + chop_off::sample_chop) : 0;
    if (!data) return 0;
    const u64 b = zov_peek_ptr(data + chop_off::chop_slices);
    const u64 e = zov_peek_ptr(data + chop_off::chop_slices_end);
    // The slices are a range of 8-byte entries, so a distance of 64 bytes means 8 slices. A null
    // start or an empty range counts as 0.
    return b && e > b ? (int)((e - b) / 8) : 0;
}
int slice_count(u64 instr) {
    const u64 layer = instr ? zov_peek_ptr(instr + chop_off::instr_layer) : 0;
    return slice_count_of_sample(layer ? zov_peek_ptr(layer + chop_off::layer_sample) : 0);
}

// The pad's explicit Link Slices choice: -1 the default applies, else 0 Off / 1 On.
int pad_link() {
    const u64 params = eq_current_params ? eq_current_params() : 0;
    float v = 0;
    if (!params || zov_peek_mem(params + chop_off::params_link, &v, 4) != 0) return -1;
    // The stored float has three zones: below 0.1667 no choice, from there to below 0.5 Off, from
    // 0.5 On. chop_cc writes 0.3333 and 0.6667, well inside the last two. The negated test also
    // sends a NaN to the default.
    if (!(v >= 0.1667f)) return -1;
    return v >= 0.5f ? 1 : 0;
}
// The pad's explicit choice wins; the global setting decides only when the pad has none.
int effective_link() {
    const int p = pad_link();
    return p >= 0 ? p : (settings_link_slices() ? 1 : 0);
}

// The limit sits from bit 10 upward in the word: a cap of 128 contributes 0x20000, which is then
// joined with the fixed bits of thrmax_base.
uint32_t thrmax_word(int cap) { return (uint32_t)cap << 10 | chop_off::thrmax_base; }

// Called from chop_patch at start-up and from engine_job later. The word for the current cap must
// still be in place for the patch to succeed; after a failure cap becomes 0, which stops both this
// step and the sync test in the thread pass from trying again.
void thrmax_step() {
    const int cap = g.cap.load();
    const int want = settings_threshold_max();
    if (cap == 0 || cap == want) return;
    const u64 b = base();
    if (b && zov_patch_word(b + chop_off::thrmax, thrmax_word(cap), thrmax_word(want), "thrmax") == 0) {
        g.cap.store(want);
        zov_log("chop: Threshold Max %d\n", want);
    } else {
        g.cap.store(0);
        zov_log("chop: Threshold Max not set -- Threshold stays at %d\n", cap);
    }
}

// The own-edits ring: the entry of an instrument, or null.
own_entry* own_of(u64 instr) {
    for (own_entry& e : g.own)
        if (e.instr.load() == instr) return &e;
    return nullptr;
}
void own_set(u64 instr, int flag) {
    own_entry* e = own_of(instr);
    // A pad without an entry counts as clean, so marking an unknown pad clean returns here and
    // uses up no ring slot.
    const int now = e ? e->flag.load() : 0;
    if (now == flag) return;
    if (!e) {
        e = &g.own[g.own_next.fetch_add(1) % 32];
        e->instr.store(instr);
    }
    e->flag.store(flag);
    zov_log("chop: pad %p %s\n", (void*)instr, flag ? "has own edits" : "clean");
}

void remember(u64 instr, u64 chop) {
    zov_guard lock(g.pads_mu);
    pad_entry* free_slot = nullptr;
    // The whole list is searched for the instrument before a free slot is used. Taking the first
    // free slot at once could store a pad twice, since manual_job leaves holes in the list.
    for (pad_entry& p : g.pads) {
        if (p.instr == instr) {
            p.chop = chop;
            return;
        }
        if (!p.instr && !free_slot) free_slot = &p;
    }
    if (!free_slot) {
        zov_log("chop: pad %p not remembered (list full)\n", (void*)instr);
        return;
    }
    *free_slot = pad_entry{instr, chop};
}

// A remembered pointer may outlive its pad. The pad counts as present only if a current drum track
// uses its program and that program's pad list, read up to 128 entries, still holds the pointer.
bool pad_exists(u64 instr) {
    u64 tracks[k_drum_tracks_max];
    const int n = padroute_drum_tracks(tracks);
    const u64 program = zov_peek_ptr(instr + chop_off::instr_program);
    if (!program) return false;
    for (int t = 0; t < n && t < k_drum_tracks_max; t++) {
        if (zov_peek_ptr(tracks[t] + chop_off::track_program) != program) continue;
        const u64 b = zov_peek_ptr(program + chop_off::program_pads);
        const u64 e = zov_peek_ptr(program + chop_off::program_pads_end);
        for (u64 it = b, i = 0; b && it + 8 <= e && i < 128; it += 8, i++)
            if (zov_peek_ptr(it) == instr) return true;
    }
    return false;
}

// Switches one pad's chop to Manual through the host's own setter. Before the call, the chop must
// be non-null, still be the one the instrument points to, and start with the expected vtable
// address; otherwise the pad is logged as gone and left alone.
void make_manual(u64 instr, u64 chop, bool check, const char* reason) {
    const u64 b = base();
    if (!instr || !b || (check && !pad_exists(instr)) ||
        zov_peek_ptr(instr + chop_off::instr_chop) != chop || !chop ||
        zov_peek_ptr(chop) != b + chop_off::chop_vt) {
        zov_log("chop: %s: pad %p gone -- skipped\n", reason, (void*)instr);
        return;
    }
    const int mode = s32(chop + chop_off::chop_mode, -1);
    // Only modes 1 and 2 are converted. Mode 0 is already Manual, and an unreadable mode comes
    // back as -1, so both leave without a call.
    if (mode != 1 && mode != 2) return;
    // Setting mode 0 would make chop_setmode_hook mark the selected pad as having own edits; the
    // flag around the call prevents that.
    g.setting_manual.store(1);
    host_fn<setmode_fn>(chop_off::setmode)(chop, 0);
    g.setting_manual.store(0);
    zov_log("chop: %s: pad %p type %d -> Manual (now %d)\n", reason, (void*)instr, mode,
            s32(chop + chop_off::chop_mode, -1));
}

// Brings the host in line with the settings: Threshold Max, then the Link Slices and Zero Snap
// properties, then the Zero Snap code word. Without a props object it stops after the first step,
// and the thread pass posts it again once the values can be compared.
void engine_job(void*) {
    ui_once_begin(g.engine_job);
    thrmax_step();
    const u64 e = props();
    if (!e) return;
    const prop_fn set = host_fn<prop_fn>(chop_off::prop_set);
    const int link = effective_link();
    // The setter is called only on a difference, so a property already in step is not written
    // again. An unreadable byte reads as 0xff, which matches neither 0 nor 1.
    if (byte_at(e + chop_off::props_link + chop_off::prop_value, 0xff) != link && set)
        set(e + chop_off::props_link, (u64)link);
    const int zero = settings_zero_snap() ? 1 : 0;
    if (byte_at(e + chop_off::props_zero + chop_off::prop_value, 0xff) != zero && set)
        set(e + chop_off::props_zero, (u64)zero);
    if (zero != g.zero_applied.load()) {
        const u64 b = base();
        const uint32_t from = zero ? chop_off::zerosnap_stock : chop_off::zerosnap_always;
        const uint32_t to = zero ? chop_off::zerosnap_always : chop_off::zerosnap_stock;
        // Written here only: this job runs on the UI thread, where the host runs that code.
        if (b && zov_patch_word(b + chop_off::zerosnap, from, to, "zerosnap") == 0) {
            // Recorded after a successful patch only. While it differs from the engine's value,
            // chop_thread_pass keeps posting this job, so a failed patch is tried again.
            g.zero_applied.store(zero);
            zov_log("chop: Zero Snap %s\n", zero ? "Always On" : "Stock");
        }
    }
}

// Runs after chop_k3_wrap has held back a turn, on the K3 object that the wrap stored in q_k3.
void refresh_job(void*) {
    ui_once_begin(g.refresh_job);
    const u64 k3 = g.q_k3.load();
    const refresh_fn f = host_fn<refresh_fn>(chop_off::k3_refresh);
    if (k3 && f) f(k3);
}

void bank_job(void*) {
    ui_once_begin(g.bank_job);
    const u64 instr = selected();
    if (!chop_active() || !instr) return;
    const u64 pb = context_padbank_object();
    const u64 bank = pb ? zov_peek_ptr(pb + chop_off::padbank_bank) : 0;
    if (!bank) return;
    const int b = s32(bank + chop_off::bank_current, 0);
    const int n = slice_count(instr);
    // Bank b starts at slice b * 16. With 20 slices, bank C (b = 2) starts at 32 and is left for
    // bank A, while bank B starts at 16 and stays.
    if (b >= 1 && b * 16 >= (n > 1 ? n : 1)) {
        host_fn<bank_fn>(chop_off::set_bank)(bank, 0);
        zov_log("chop: bank %c has no slices (%d): bank A\n", 'A' + b, n);
    }
}

// Sets the pads that were left to Manual. While chop mode is active the selected pad is kept in
// the list; after an exit, or with no pad selected, the whole list is taken.
void manual_job(void*) {
    ui_once_begin(g.manual_job);
    const u64 instr = selected();
    const bool stay = chop_active() && instr;
    const char* reason = stay ? "pad change" : "exit";
    pad_entry out[16];
    int n = 0;
    {
        // Entries are moved to a local array and cleared under the lock, so each is handled once.
        // The host setter runs in the loop below, after the lock is released.
        zov_guard lock(g.pads_mu);
        for (pad_entry& p : g.pads) {
            if (!p.instr || (stay && p.instr == instr)) continue;
            out[n++] = p;
            p = pad_entry{};
        }
    }
    for (int i = 0; i < n; i++) make_manual(out[i].instr, out[i].chop, true, reason);
}

// The K3 position that means Manual is the last one: 7 with the widened range, 4 without it. Code
// that compares K3 positions has to ask here rather than assume a number.
int manual_pos() { return g.range_patched.load() ? 7 : 4; }

void replay_job(void*) {
    ui_once_begin(g.replay_job);
    const u64 k3 = g.q_k3.load();
    // The job runs some time after the answer, so pad, screen and chop mode are tested again
    // before slices are replaced.
    if (!k3 || selected() != g.q_instr.load() || !smode() || !chop_active()) {
        zov_log("chop: Do It, but the pad or screen changed -- not replayed\n");
        return;
    }
    const int raw = g.q_raw.load();
    const int M = manual_pos();
    float pos = g.q_pos.load();
    // Maps 0..127 onto 0..M, rounded to the nearest step. With M = 7, raw 64 gives (448 + 63) /
    // 127 = 4 and raw 127 gives 7; with M = 4, raw 64 gives 2.
    if (raw >= 0) pos = (float)((M * raw + 63) / 127);
    if ((int)pos == M) {
        zov_log("chop: Do It, but K3 is on Manual -- slices kept\n");
        return;
    }
    const k3_fn stock = g.k3_stock.load();
    g.replaying.store(1);
    if (stock) stock(k3, pos);
    g.replaying.store(0);
    zov_log("chop: Do It -- Chop Type %d (K3 cc %d)\n", (int)pos, raw);
}

// Handed to the dialog as its check: true only while the chop screen's mode is active, no other
// screen is over it and the pad asked about is still selected.
int ask_check() {
    const u64 s = smode();
    return s && context_riruve_mode_active() && !context_other_screen_active(s) &&
           selected() == g.q_instr.load();
}

void ask_answer(int answer) {
    // Cleared before the replay is posted: chop_reset_wrap drops slice resets while the question
    // is open, which would include the reset a replay needs.
    g.open.store(0);
    zov_log("chop: answer %s\n", answer == 3 ? "Do It!" : "Cancel");
    if (answer == 3) ui_once_post(g.replay_job, replay_job);
}

void draw_box(int link) {
    memset(g.box, 0, sizeof g.box);
    text_draw(g.box, k_link_w, k_link_h, 15, 22, link ? "Link: On" : "Link: Off", 0xffffff, 768);
    for (int y = 30; y <= 33; y++) {
        // Two bars under the text act as a switch: the left one is white for Off, the right one
        // for On, and the other is grey.
        for (int x = 14; x <= 49; x++) g.box[y * k_link_w + x] = link ? 0x45454d : 0xffffff;
        for (int x = 53; x <= 88; x++) g.box[y * k_link_w + x] = link ? 0xffffff : 0x45454d;
    }
}

void* chop_thread(void*) {
    for (;;) {
        chop_thread_pass();
        usleep(30000);
    }
    return nullptr;
}
} // namespace

// The index is the K3 position in the widened range, so Manual sits at 7 as in manual_pos. Any
// other position gives an empty string, not null.
const char* chop_type_names(int position) {
    static const char* const names[8] = {"Threshold", "Regions 4",  "Regions 8",  "Regions 16",
                                         "Regions 32", "Regions 64", "Regions 128", "Manual"};
    return position >= 0 && position < 8 ? names[position] : "";
}

chop_text::chop_text(const chop_text& o) : text(o.text), len(o.len) {
    memcpy(inline_buf, o.inline_buf, sizeof inline_buf);
    // A text pointer into the source's own inline buffer must be turned to this object's buffer;
    // copied as it is, it would dangle once the source is gone.
    if (o.text == o.inline_buf) text = inline_buf;
}

chop_text chop_type_text(uint64_t, double position) {
    chop_text r;
    const make_text_fn make = host_fn<make_text_fn>(chop_off::make_text);
    // The position is cut to a whole number, so 5.9 names entry 5. Values outside 0 to below 8 are
    // passed as -1 and give the empty name.
    if (make) make(&r, chop_type_names(position >= 0 && position < 8 ? (int)position : -1));
    return r;
}

// One round of polling. It compares settings, engine state and the selected pad with what was last
// seen and posts jobs for whatever must change in the host; it calls no host setter itself. Only
// the Link box is updated directly.
void chop_thread_pass() {
    const int link = effective_link();
    const u64 e = props();
    const int zero = settings_zero_snap() ? 1 : 0;
    const int cap = g.cap.load();
    bool sync = cap != 0 && cap != settings_threshold_max();
    if (e) {
        const int el = byte_at(e + chop_off::props_link + chop_off::prop_value, 0xff);
        const int ez = byte_at(e + chop_off::props_zero + chop_off::prop_value, 0xff);
        sync = sync || el != link || ez != zero || g.zero_applied.load() != ez;
        if (el != g.logged_link || ez != g.logged_zero) {
            g.logged_link = el, g.logged_zero = ez;
            zov_log("chop: engine Link Slices = %d, Zero Snap = %d (props %p)\n", el, ez, (void*)e);
        }
    }
    if (sync) ui_once_post(g.engine_job, engine_job);
    const int active = chop_active(), type = chop_type();
    if (active != g.logged_active || type != g.logged_type) {
        g.logged_active = active, g.logged_type = type;
        zov_log("chop: active=%d type=%d\n", active, type);
    }
    const u64 instr = selected();
    if (!active) {
        // The exchange comes first so that a pending tap is used up even when a current pad is
        // known. A tap followed by an exit between two passes leaves current at 0, and tapped
        // alone then triggers the exit job.
        if (g.tapped.exchange(0) || g.current) ui_once_post(g.manual_job, manual_job);
        g.current = 0;
    } else if (instr && instr != g.current) {
        const u64 chop = zov_peek_ptr(instr + chop_off::instr_chop);
        // The new pad joins the list before manual_job is posted; the job skips the selected pad
        // and converts those left behind.
        if (chop) remember(instr, chop);
        if (g.lazy_bank.load()) ui_once_post(g.bank_job, bank_job);
        if (g.current) ui_once_post(g.manual_job, manual_job);
        g.current = instr;
    }
    const bool box = g.shift.load() && chop_screen_shown() && !dialog_open();
    if (box) {
        const uint32_t changes = g.changes.load();
        // While the box stays up, it is drawn again only after a counted change or a new Link
        // value, not on each 30 ms pass.
        if (!g.box_shown || changes != g.box_changes || link != g.box_value) {
            draw_box(link);
            overlay_update(k_row_link, g.box, 1);
            g.box_shown = 1, g.box_changes = changes, g.box_value = link;
        }
    } else if (g.box_shown) {
        overlay_update(k_row_link, nullptr, 0);
        g.box_shown = 0;
    }
}

void chop_shift(int shift) {
    g.shift.store(shift ? 1 : 0);
    g.changes.fetch_add(1);
}

// While the question is open the last value wins, so Do It follows where the knob ended up, not
// where it was when the dialog appeared.
void chop_k3_raw(int value) {
    if (g.open.load()) g.q_raw.store(value);
}

// Returns 0 when the message is not for the Link switch, which needs controller 18, shift held and
// the chop screen showing. Otherwise it returns 1, even if the pad already has that choice.
int chop_cc(int controller, int value) {
    if (controller != 18 || !g.shift.load() || !chop_screen_shown()) return 0;
    const int want = value >= 64 ? 1 : 0;
    // Compared with the pad's explicit choice, not the effective one: a pad on the default still
    // gets its own value stored when the two agree.
    if (pad_link() == want) return 1;
    if (eq_set_post) eq_set_post(k_chop_link_param, want ? 0.6667f : 0.3333f);
    g.changes.fetch_add(1);
    zov_log("chop: Link Slices %s (pad)\n", want ? "On" : "Off");
    return 1;
}

void chop_set_manual(uint64_t instrument, const char* reason) {
    const u64 chop = instrument ? zov_peek_ptr(instrument + chop_off::instr_chop) : 0;
    // The pad_exists search is skipped on this path, so the caller must pass an instrument that is
    // still alive.
    make_manual(instrument, chop, false, reason ? reason : "?");
}

// Tracks own edits from mode changes this module did not cause: going to mode 0 marks the selected
// pad as edited, any other mode marks it clean.
int chop_setmode_hook(uint64_t, uint64_t mode) {
    if (g.in_k3.load() || g.setting_manual.load()) return 0;
    const u64 instr = selected();
    if (!chop_active() || !instr) return 0;
    const int want = (int)(uint32_t)mode == 0 ? 1 : 0;
    own_set(instr, want);
    return 0;
}

int chop_tap_hook(uint64_t object) {
    const u64 instr = selected();
    if (chop_active() && instr) {
        own_set(instr, 1);
        // edited in chop mode: leaving it must find the pad even if no pass has taken it yet
        if (const u64 chop = zov_peek_ptr(instr + chop_off::instr_chop)) {
            remember(instr, chop);
            g.tapped.store(1);
        }
    }
    if (object && zov_peek_ptr(object + 16)) {
        // The slice count at this moment serves as the zero-based index of the tapped slice: with
        // 15 slices, bit 15 is set. chop_tapplay_hook looks for the same bit.
        const int n = slice_count_of_sample(zov_peek_ptr(object + 32));
        if (n >= 0 && n < 128) g.new_mask[n / 64].fetch_or(1ull << (n % 64));
    }
    return 0;
}

int chop_tapplay_hook(uint64_t object) {
    // An unreadable index becomes 0xffffffff and is turned away by the range test below.
    const uint32_t a = object ? zov_peek_u32(object + 16, 0xffffffffu) : 0xffffffffu;
    if (a > 127) return 0;
    const uint64_t bit = 1ull << (a % 64);
    // fetch_and returns the old word, so the bit is tested and cleared in one step, and playing
    // the same slice again does not move the bank a second time.
    const bool was = g.new_mask[a / 64].fetch_and(~bit) & bit;
    // Only the last slice of a bank goes on: index 15 leads to bank 1, index 31 to bank 2. Index
    // 127 ends the last of the eight banks and has no next one.
    if (!was || a == 127 || a % 16 != 15 || !g.lazy_bank.load() || !chop_active()) return 0;
    const u64 pb = context_padbank_object();
    const u64 bank = pb ? zov_peek_ptr(pb + chop_off::padbank_bank) : 0;
    // The bank is moved only if the one on show holds this slice; if the user has switched
    // elsewhere, it stays.
    if (!bank || s32(bank + chop_off::bank_current, -1) != (int)(a / 16)) return 0;
    host_fn<bank_fn>(chop_off::set_bank)(bank, a / 16 + 1);
    zov_log("chop: slice %u fills bank %c: bank %c\n", a + 1, 'A' + (int)(a / 16),
            'A' + (int)(a / 16) + 1);
    return 0;
}

// Stands in front of the host's K3 handler. A turn away from type 0 to anything but Manual may
// open the question; it is then held back, and replay_job carries it out after Do It. Other turns
// go through to stock.
uint64_t chop_k3_wrap(uint64_t k3, float position) {
    const k3_fn stock = g.k3_stock.load();
    if (g.replaying.load()) return stock ? stock(k3, position) : 0;
    const u64 settings = k3 ? zov_peek_ptr(k3 + chop_off::k3_settings) : 0;
    // An unreadable type counts as 1, so the turn passes without a question.
    const int t = settings ? s32(settings + chop_off::settings_type, 1) : 1;
    const int M = manual_pos();
    // While the question is open, turns do not reach stock. The object is stored again so that the
    // refresh and a later replay use the latest one.
    if (g.open.load()) {
        g.q_k3.store(k3);
        if ((int)position != M) ui_once_post(g.refresh_job, refresh_job);
        return 0;
    }
    if (t == 0 && (int)position != M) {
        const u64 instr = selected();
        const int warn = settings_chop_warn();
        const own_entry* own = instr ? own_of(instr) : nullptr;
        // A warn setting of 1 asks every time, 0 asks only for a pad marked with own edits, and
        // other values do not ask.
        if (warn == 1 || (warn == 0 && own && own->flag.load() == 1)) {
            g.q_k3.store(k3);
            ui_once_post(g.refresh_job, refresh_job);
            g.q_pos.store(position);
            g.q_instr.store(instr);
            // The question's fields are filled before open is set, because chop_k3_raw starts to
            // store values at that point and a later -1 would wipe them out.
            g.q_raw.store(-1);
            g.open.store(1);
            dialog_request r{};
            r.title = "CHANGE CHOP TYPE";
            r.line1 = "Your own slice edits";
            r.line2 = "on this pad will";
            r.line3 = "be lost.";
            r.b3_label = "Do It!";
            r.b3_highlight = 1;
            r.check = ask_check;
            r.answer = ask_answer;
            if (dialog_ask(&r) == 0) {
                zov_log("chop: asked (K3 %d blocked)\n", (int)position);
            } else {
                g.open.store(0);
            }
            return 0;
        }
    }
    // Stock may change the chop mode while it handles the turn; in_k3 keeps chop_setmode_hook from
    // taking that for a user's edit.
    g.in_k3.store(1);
    const u64 r = stock ? stock(k3, position) : 0;
    g.in_k3.store(0);
    return r;
}

// Keeps the pad's slices as they are until the question is answered; a reset that arrives
// meanwhile is dropped, not queued.
uint64_t chop_reset_wrap(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
    if (g.open.load()) {
        zov_log("chop: slice reset skipped (question open)\n");
        return 0;
    }
    const reset_fn stock = g.reset_stock.load();
    return stock ? stock(a0, a1, a2, a3) : 0;
}

// The protection /proc/self/maps gives the page holding addr, -1 when no line covers it. Read
// once at start-up, before the patch makes the page writable.
static int page_prot_of(uint64_t addr) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[4096];
    size_t have = 0;
    int prot = -1;
    for (;;) {
        // One byte stays free for the terminator, and new data goes behind the unfinished line
        // kept from the previous read.
        const ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
        if (n <= 0) break;
        have += (size_t)n;
        buf[have] = 0;
        char* line = buf;
        char* nl;
        while ((nl = strchr(line, '\n')) != nullptr) {
            *nl = 0;
            unsigned long lo = 0, hi = 0;
            char perms[8] = {};
            if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && addr >= lo && addr < hi) {
                prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                       (perms[2] == 'x' ? PROT_EXEC : 0);
                break;
            }
            line = nl + 1;
        }
        if (prot >= 0) break;
        // What follows the last newline is a partial line. It moves to the front of the buffer so
        // that the next read completes it before it is parsed.
        have = (size_t)(buf + have - line);
        memmove(buf, line, have);
        if (have >= sizeof buf - 1) have = 0; // a line longer than the buffer: not an address line
    }
    close(fd);
    return prot;
}

void chop_patch(uint64_t b) {
    // Stored before anything else here because thrmax_step, at the end, builds its address from
    // it.
    g.base.store(b);
    int patched = 0;
    for (const chop_patch_row& r : k_chop_limits)
        if (zov_patch_word(b + r.off, r.stock, r.word, "choplimits") == 0) patched++;
    zov_log("chop: slice limits: %d of %d words patched\n", patched, k_chop_limit_rows);

    bool range_ok = true;
    for (const chop_patch_row& r : k_chop_k3_range) {
        // All four words are checked before the first is written, so an unexpected image is left
        // untouched. The new word is accepted too, so a range already patched does not count as a
        // mismatch.
        const uint32_t w = zov_peek_u32(b + r.off, 0);
        if (w != r.stock && w != r.word) {
            zov_log("chop: K3 regions: 0x%lx is 0x%08x -- not patched\n", (unsigned long)r.off, w);
            range_ok = false;
            break;
        }
    }
    if (range_ok) {
        const int data_prot = page_prot_of(b + chop_off::k3_data);
        for (const chop_patch_row& r : k_chop_k3_range) {
            if (zov_patch_word(b + r.off, r.stock, r.word, "chopk3range") != 0) {
                range_ok = false;
                break;
            }
            // The double lives in read-only data: its page gets back what it had, not the
            // code pages' protection the patch leaves (nor a fixed one, should it share code).
            if (r.off == chop_off::k3_data)
                zov_page_protect(b + r.off, data_prot >= 0 ? data_prot : PROT_READ);
        }
        if (range_ok) {
            g.range_patched.store(1);
            zov_log("chop: K3 regions up to 128 (Manual = 7)\n");
        }
    }
    thrmax_step();
}

void chop_place(uint64_t b) {
    // The patches come first: the names hook further down is placed only if they set
    // range_patched.
    chop_patch(b);
    zov_hook_entry(b + chop_off::setmode, reinterpret_cast<void*>(&chop_setmode_hook), "chopsetmode");
    zov_hook_entry(b + chop_off::tap, reinterpret_cast<void*>(&chop_tap_hook), "choptap");
    if (zov_peek_u32(b + chop_off::set_bank, 0) == k_paciasp) {
        // lazy_bank needs both the check of set_bank and a placed hook; with it at 0, neither
        // bank_job is posted nor does a played slice move the bank.
        if (zov_hook_entry(b + chop_off::tapplay, reinterpret_cast<void*>(&chop_tapplay_hook),
                           "choptapplay") == 0)
            g.lazy_bank.store(1);
    } else {
        zov_log("chop: 0x%x not PACIASP -- lazy chop bank off\n", (unsigned)chop_off::set_bank);
    }
    g.k3_stock.store(reinterpret_cast<k3_fn>(
        zov_hook_wrap(b + chop_off::k3, reinterpret_cast<void*>(&chop_k3_wrap), "chopk3")));
    g.reset_stock.store(reinterpret_cast<reset_fn>(
        zov_hook_wrap(b + chop_off::reset, reinterpret_cast<void*>(&chop_reset_wrap), "chopreset")));
    // The eight names fit only the widened range. Without it, K3 has five positions and the stock
    // names remain in use.
    if (g.range_patched.load()) {
        chop_text (*text)(uint64_t, double) = chop_type_text;
        void* s = zov_hook_wrap(b + chop_off::typetext, reinterpret_cast<void*>(text), "choptypetext");
        g.text_stock.store(reinterpret_cast<text_fn>(s));
        zov_log(s ? "chop: K3 names for 8 Chop Types\n"
                  : "chop: K3 names hook failed -- positions 4-7 show stock names\n");
    }
}

void chop_init(uint64_t b) {
    static std::atomic<int> once{0};
    // The exchange runs before the test of b, so a call with 0 also counts as the one run and
    // later calls do nothing.
    if (once.exchange(1) || !b) return;
    chop_place(b);
    if (zov_thread_start(chop_thread, nullptr, "chop") != 0) zov_log("chop: thread not started\n");
    zov_log("chop: init (Link Slices default %s)\n", settings_link_slices() ? "On" : "Off");
}

int chop_manual_position() { return manual_pos(); }
int chop_question_open() { return g.open.load(); }
int chop_thrmax_cap() { return g.cap.load(); }
int chop_new_slice_bit(int index) {
    return index >= 0 && index < 128 ? (int)((g.new_mask[index / 64].load() >> (index % 64)) & 1) : 0;
}

// Places no hooks and patches nothing: the stock pointers are aimed straight at the functions in
// the test image.
void chop_attach_for_test(uint64_t b, int range_patched, int lazy_bank) {
    g.base.store(b);
    g.range_patched.store(range_patched);
    g.lazy_bank.store(lazy_bank);
    g.k3_stock.store(reinterpret_cast<k3_fn>(b + chop_off::k3));
    g.reset_stock.store(reinterpret_cast<reset_fn>(b + chop_off::reset));
}

// The base and the stock pointers are kept, so a test can reset between cases without attaching
// again.
void chop_reset_for_test() {
    g.range_patched.store(0);
    g.lazy_bank.store(0);
    g.shift.store(0);
    g.changes.store(0);
    g.open.store(0);
    g.q_k3.store(0);
    g.q_instr.store(0);
    g.q_raw.store(-1);
    for (own_entry& e : g.own) {
        e.instr.store(0);
        e.flag.store(0);
    }
    g.own_next.store(0);
    g.new_mask[0].store(0);
    g.new_mask[1].store(0);
    for (pad_entry& p : g.pads) p = pad_entry{};
    g.in_k3.store(0);
    g.replaying.store(0);
    g.setting_manual.store(0);
    g.tapped.store(0);
    for (ui_once* j : {&g.refresh_job, &g.engine_job, &g.bank_job, &g.manual_job, &g.replay_job})
        j->posted.store(0);
    g.cap.store(128);
    g.zero_applied.store(0);
    g.current = 0;
    g.logged_active = g.logged_type = g.logged_link = g.logged_zero = -2;
    g.box_shown = 0;
    g.box_value = -1;
}
