// Screen queries and the object readings the finder offers once its slots are filled.
#include "core/context.h"
#include "core/hostcall.h"
#include "core/uijob.h"
#include "objfixture.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <vector>

ZOV_WEAK int newfolder_shown();
int g_newfolder = 0;
extern "C" int newfolder_shown() { return g_newfolder; }

namespace {

// Fills the slots from one pass over what the test laid out.
void find_all() {
    // Call this after the objects are laid: a slot is filled by the pass, not by laying the
    // object. Fields the finder does not check can still be changed later, since the queries read
    // them when called.
    context_test_reset(obj_host().base);
    context_finder_pass();
}

class Queries : public ::testing::Test {
  protected:
    test_root root;
    // Each test's arena is unmapped before this runs, so the slots must not keep addresses into it
    // for the next test.
    void TearDown() override { context_test_reset(0); }
};

TEST_F(Queries, ScreenWithWrongSecondVtableIsNotCounted) {
    arena a(1 << 16);
    const uint64_t good = a.take(200), bad = a.take(200);
    lay_screen(a, good, ctx_vt::step_edit, 1);
    lay_screen(a, bad, ctx_vt::fader_menu, 1);
    // The first word stays right and the screen stays marked visible, so the second vtable pointer
    // alone is what rejects it.
    a.put(bad + 176, obj_host().base + ctx_vt::fader_menu + 0x170);
    find_all();
    EXPECT_EQ(context_step_edit_screen(), good);
    EXPECT_EQ(context_screen_object(ctx_vt::fader_menu), 0u);
    EXPECT_EQ(context_fader_menu_active(), 0);
    EXPECT_EQ(context_step_edit_active(), 1);
}

TEST_F(Queries, VisibleScreenNeverReportsKnobFxOrNoteRepeat) {
    arena a(1 << 16);
    const uint64_t kfx = a.take(200), nr = a.take(200), save = a.take(200), step = a.take(200);
    lay_screen(a, kfx, ctx_vt::knob_fx, 1);
    lay_screen(a, nr, ctx_vt::note_repeat, 1);
    lay_screen(a, save, ctx_vt::project_save, 0);
    lay_screen(a, step, ctx_vt::step_edit, 0);
    find_all();
    // The argument is a screen to leave out, and 0 leaves out none. Two screens are visible here,
    // yet neither counts for this query.
    EXPECT_EQ(context_visible_screen(0), 0u);
    EXPECT_EQ(context_visible_screen_vt(0), 0u);
    EXPECT_EQ(context_knob_fx_active(), 1);
    EXPECT_EQ(context_note_repeat_active(), 1);
    // Knob FX counts as another screen; Note Repeat can be ignored on request.
    EXPECT_EQ(context_other_screen_active(step), 1);
    set_visible(kfx, 0);
    // Note Repeat is still visible, and this query counts it; the next one does not.
    EXPECT_EQ(context_other_screen_active(step), 1);
    EXPECT_EQ(context_other_screen_active_but_nr(step), 0);
    set_visible(save, 1);
    EXPECT_EQ(context_visible_screen(step), save);
    EXPECT_EQ(context_visible_screen_vt(step), ctx_vt::project_save);
    EXPECT_EQ(context_visible_screen(save), 0u);
    EXPECT_EQ(context_project_save_object(), save);
    EXPECT_EQ(context_is_screen(save, ctx_vt::project_save), 1);
    EXPECT_EQ(context_is_screen(save, ctx_vt::step_edit), 0);
    // A fresh zeroed block has no vtable pointer, so it is no screen of any class.
    EXPECT_EQ(context_is_screen(a.take(200), ctx_vt::project_save), 0);
}

TEST_F(Queries, FocusSlotOfTheRiruveScreenBottomBand) {
    arena a(1 << 17);
    // Far more than the 184 bytes the finder needs, because the focus coordinates lie at +39544
    // and +39548.
    const uint64_t sm = a.take(40000);
    lay_object(a, CO_SMODE, sm);
    find_all();
    // The rows sit on the edges of the band: y from 190 to 239 and x from 1 to 319 count, and one
    // step outside gives -1. x = 106 is still slot 0 and x = 107 is slot 1.
    struct row {
        int x, y, want;
    } rows[] = {{0, 200, -1}, {106, 189, -1}, {106, 190, 0}, {107, 239, 1},
                {319, 200, 2}, {320, 200, -1}, {200, 240, -1}, {1, 190, 0}};
    for (const row& r : rows) {
        a.put32(sm + 39544, (uint32_t)r.x);
        a.put32(sm + 39548, (uint32_t)r.y);
        EXPECT_EQ(context_smode_focus_slot(), r.want) << r.x << "," << r.y;
    }
}

TEST_F(Queries, PadVelocityAfterFullLevel) {
    arena a(1 << 16);
    const uint64_t csb = a.take(700);
    lay_object(a, CO_SURFACE, csb);
    // p is the pointer at +624 (its first word is the check word); FULL LEVEL hangs off p+440.
    const uint64_t p = a.take(500), q = a.take(300);
    a.put(p, obj_host().base + 0x6d98388);
    a.put(csb + 624, p);
    find_all();
    ASSERT_EQ(context_slot(CO_SURFACE), csb);
    a.put(p + 440, q);
    const float fixed = 0.7f;
    memcpy(reinterpret_cast<void*>(q + 224), &fixed, 4);
    // Mode 2 lifts a velocity above zero to 1.0 and leaves zero and negative values alone. Mode 1
    // gives the fixed level at q+224, here 0.7. Modes 0 and 5 pass the input through.
    struct row {
        uint32_t mode;
        float in, want;
    } rows[] = {{2, 0.3f, 1.0f}, {2, 1.0f, 1.0f}, {2, 0.0f, 0.0f},  {2, -0.5f, -0.5f},
                {1, 0.3f, 0.7f}, {0, 0.3f, 0.3f}, {5, 0.3f, 0.3f}};
    for (const row& r : rows) {
        a.put32(q + 104, r.mode);
        EXPECT_FLOAT_EQ(context_pad_vel(r.in), r.want) << r.mode << " " << r.in;
    }
    // With a null pointer at p+440 there is no mode to read, and the velocity comes back
    // unchanged.
    a.put(p + 440, 0);
    EXPECT_FLOAT_EQ(context_pad_vel(0.4f), 0.4f);
}

TEST_F(Queries, SequencerPlayheadAndValidity) {
    arena a(1 << 16);
    const uint64_t s = a.take(2000);
    lay_object(a, CO_SEQUENCER, s);
    find_all();
    // This is the 16-byte block lay_object took for the check word. The fields at +136 and +304
    // written below lie past it, in arena memory nothing else has taken; a later take from this
    // arena could overlap them.
    const uint64_t q = *reinterpret_cast<uint64_t*>(s + 1936);
    EXPECT_EQ(context_sequencer_valid(s, q), 1);
    EXPECT_EQ(context_sequencer_valid(s, q + 8), 0);
    a.put(q + 304, 960);
    a.put(q + 136, 1);
    int playing = -1;
    EXPECT_EQ(context_playhead(&playing), 960);
    EXPECT_EQ(playing, 1);
    a.put(s + 1048, 1);
    a.put(s + 1640, 40);
    a.put(q + 136, 0);
    // The 40 at +1640 is added to the 960 at q+304, with +1048 set: 960 + 40 = 1000.
    EXPECT_EQ(context_playhead(&playing), 1000);
    EXPECT_EQ(playing, 0);
    // An object that no longer reads as the Sequencer gives no playhead and keeps the flag.
    a.put(s + 16, 0);
    playing = 7;
    EXPECT_EQ(context_playhead(&playing), -1);
    EXPECT_EQ(playing, 7);
    EXPECT_EQ(context_sequencer_valid(s, q), 0);
}

TEST_F(Queries, SelectedRowAndAudioEntry) {
    arena a(1 << 16);
    const uint64_t fs = a.take(5100);
    lay_object(a, CO_FSEL, fs);
    // lay_object leaves this second vtable pointer out for CO_FSEL, but the queries below also
    // treat the object as a screen.
    a.put(fs + 176, obj_host().base + ctx_vt::riruve_select + ctx_vt::screen_second);
    find_all();
    EXPECT_EQ(context_selected_row(), -1);
    const uint64_t list = a.take(200);
    a.put32(list + 152, 5);
    a.put(fs + 4272, list);
    EXPECT_EQ(context_selected_row(), 5);
    // The value 2 at +2304 marks the audio entry, but it counts only while the screen is visible
    // and newfolder_shown gives 0.
    a.put32(fs + 2304, 2);
    EXPECT_EQ(context_selected_is_audio(), 0); // not visible
    set_visible(fs, 1);
    EXPECT_EQ(context_riruve_select_active(), 1);
    EXPECT_EQ(context_selected_is_audio(), 1);
    g_newfolder = 1;
    EXPECT_EQ(context_selected_is_audio(), 0);
    g_newfolder = 0;
}

// The host's UI thread, here run at once: copy the job through its manager, then invoke it.
std::vector<int> g_set_calls;
uint64_t g_props;
void fake_ui_post(const ui_job* job) {
    // The host keeps the two function pointers itself and has the manager clone the data.
    ui_job copy{{0, 0}, job->manager, job->invoker};
    job->manager(&copy, job, 2);
    // The copy began with zeroed data, so equal bytes prove that the manager filled it in. The job
    // has run when this function returns, so a test can check its effects at once.
    EXPECT_EQ(memcmp(&copy, job, sizeof copy), 0) << "the takeover job copies all 32 bytes";
    copy.invoker(copy.data);
}
void fake_takeover_setter(uint64_t obj, int mode) {
    // The parameter takeover uses the block's start and the fader one the address 64 bytes in,
    // logged as 100 + mode. Writing at +28 of each lands on +28 and +92 of the block, the two
    // words the queries read.
    g_set_calls.push_back(obj == g_props ? mode : 100 + mode);
    memcpy(reinterpret_cast<void*>(obj + 28), &mode, 4);
}

TEST_F(Queries, TakeoverModesAreSetOnTheUiThreadAndLogged) {
    const fake_host& h = obj_host();
    fakehost_fn(h, 0xff4f70, fake_ui_post);
    fakehost_fn(h, 0x14c9ae0, fake_takeover_setter);
    hostcall_init(h.base);
    EXPECT_EQ(context_takeover_set(1, 1), -1);
    EXPECT_NE(log_text().find("context: ktmode: no SoftTakeoverProperties\n"), std::string::npos);

    arena a(1 << 16);
    const uint64_t resp = a.take(200);
    g_props = lay_object(a, CO_SOFTTAKE, resp);
    a.put32(g_props + 28, 0);
    a.put32(g_props + 92, 1);
    find_all();
    EXPECT_EQ(context_param_takeover(), 0);
    EXPECT_EQ(context_fader_takeover(), 1);
    log_clear();
    g_set_calls.clear();
    EXPECT_EQ(context_takeover_set(2, 0), 0);
    // Parameter mode 2 is logged as 2, and fader mode 0 as 100.
    EXPECT_EQ(g_set_calls, (std::vector<int>{2, 100}));
    EXPECT_EQ(log_text(), "context: ktmode param 0 -> 2, fader 1 -> 0\n");
    // A mode outside 0-2 is left alone.
    log_clear();
    g_set_calls.clear();
    EXPECT_EQ(context_takeover_set(-1, 2), 0);
    // The setter runs for the fader alone, while the log line still shows both modes, the
    // parameter one as unchanged.
    EXPECT_EQ(g_set_calls, (std::vector<int>{102}));
    EXPECT_EQ(log_text(), "context: ktmode param 2 -> 2, fader 0 -> 2\n");
    // An unreadable mode reads as none.
    a.put32(g_props + 92, 9);
    EXPECT_EQ(context_fader_takeover(), -1);
    hostcall_init(0);
}

// The host's message popup, as context_popup reaches it: the popup host's mutex around the
// manager's lookup, two host strings for the show call, both released.
struct popup_host {
    uint64_t host = 0, entry_place = 0, manager = 0;
    pthread_mutex_t* mutex = nullptr;
    int lookups = 0, locked_during = 0, shows = 0;
    uint64_t key = 0, lookup_host = 0, show_manager = 0;
    std::string title, text;
    std::vector<std::string> made, released;
    bool give_entry = true;
};
popup_host g_ph;
uint64_t fake_lookup(uint64_t host, uint64_t key) {
    g_ph.lookups++;
    g_ph.lookup_host = host;
    g_ph.key = key;
    // Locked by the caller: another thread could not take it now.
    if (pthread_mutex_trylock(g_ph.mutex) == EBUSY) g_ph.locked_during++;
    else pthread_mutex_unlock(g_ph.mutex);
    return g_ph.give_entry ? g_ph.entry_place : 0;
}
void fake_show(uint64_t manager, host_string* title, host_string* text) {
    g_ph.shows++;
    g_ph.show_manager = manager;
    // Copied now, because the caller releases both host strings after the show call.
    g_ph.title = title->text ? title->text : "(null)";
    g_ph.text = text->text ? text->text : "(null)";
}
void fake_assign(host_string* s, const char* text) {
    s->text = strdup(text);
    s->len = strlen(text);
    g_ph.made.push_back(text);
}
void fake_release(void* value) {
    auto* s = static_cast<host_string*>(value);
    g_ph.released.push_back(s->text);
    free(s->text);
}

TEST_F(Queries, MessagePopupThroughTheHostsPopupHost) {
    const fake_host& h = obj_host();
    fakehost_fn(h, 0x143ad50, fake_lookup);
    fakehost_fn(h, 0x205c3b0, fake_show);
    fakehost_fn(h, host_off::string_assign, fake_assign);
    fakehost_fn(h, host_off::release, fake_release);
    hostcall_init(h.base);
    arena a(1 << 17);
    const uint64_t sm = a.take(40000), host = a.take(256), place = a.take(16), manager = a.take(64);
    lay_object(a, CO_SMODE, sm);
    // The mutex is built inside the host block at +56, where context_popup locks it, and has to be
    // destroyed before the arena is unmapped.
    pthread_mutex_t* mu = new (reinterpret_cast<void*>(host + 56)) pthread_mutex_t;
    pthread_mutex_init(mu, nullptr);
    a.put(place, manager);
    g_ph = popup_host{};
    g_ph.host = host;
    g_ph.entry_place = place;
    g_ph.manager = manager;
    g_ph.mutex = mu;

    EXPECT_EQ(context_popup("T", "x"), -1) << "before the Riruve screen is found";
    find_all();
    EXPECT_EQ(context_popup("T", "x"), -1) << "no popup host yet";
    EXPECT_EQ(g_ph.lookups, 0);
    // Set after the pass: the popup host is read from the screen at each call, so no new pass is
    // needed.
    a.put(sm + 256, host);

    EXPECT_EQ(context_popup("Duplicate", "Past the end"), 0);
    EXPECT_EQ(g_ph.lookups, 1);
    EXPECT_EQ(g_ph.lookup_host, host);
    EXPECT_EQ(g_ph.key, h.base + 0x6e08d30);
    EXPECT_EQ(g_ph.locked_during, 1) << "the lookup runs under the host's mutex";
    EXPECT_EQ(pthread_mutex_trylock(mu), 0) << "and it is released after";
    pthread_mutex_unlock(mu);
    EXPECT_EQ(g_ph.shows, 1);
    EXPECT_EQ(g_ph.show_manager, manager);
    EXPECT_EQ(g_ph.title, "Duplicate");
    EXPECT_EQ(g_ph.text, "Past the end");
    EXPECT_EQ(g_ph.made, (std::vector<std::string>{"Duplicate", "Past the end"}));
    EXPECT_EQ(g_ph.released.size(), 2u) << "both host strings released";

    // A lookup that finds nothing, or a place without a manager: -1, nothing shown, unlocked.
    for (int no_manager : {0, 1}) {
        // The first round has the lookup return 0. The second returns a place whose word is null.
        // Both must fail before a host string is made, so there is nothing to release.
        g_ph.give_entry = no_manager == 1;
        a.put(place, no_manager ? 0 : manager);
        g_ph.shows = 0;
        g_ph.made.clear();
        EXPECT_EQ(context_popup("T", "x"), -1);
        EXPECT_EQ(g_ph.shows, 0);
        EXPECT_TRUE(g_ph.made.empty());
        EXPECT_EQ(pthread_mutex_trylock(mu), 0);
        pthread_mutex_unlock(mu);
    }
    pthread_mutex_destroy(mu);
    hostcall_init(0);
}

} // namespace
