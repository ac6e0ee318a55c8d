// The popup stand-in against the real context_popup over a laid-out host: the Riruve screen the
// finder keeps, its host object with the lookup's mutex, the lookup and the popup's show call.
#include "core/context.h"
#include "core/hostcall.h"
#include "fakehost.h"
#include "standin.h"
#include "testenv.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

// SetUp puts f_lookup and f_show at these offsets from the image base. They must be the ones the
// real popup calls, or f_show records nothing and the cases that expect a popup fail.
constexpr uint64_t k_lookup = 0x143ad50;
constexpr uint64_t k_show = 0x205c3b0;

// Each state but full breaks one link of the chain from kept screen to host object to lookup entry
// to manager, so each way to a -1 is tried by itself.
enum host_state { full, no_screen, no_host_object, lookup_empty, no_manager };

// All the laid words share one mapping, and lay links them: smode points to host at +256, and
// entry points to manager.
struct host_words {
    uint64_t smode[64];                  // the Riruve screen (vtable, second base at +176)
    alignas(16) unsigned char host[128]; // +56 the lookup's mutex
    uint64_t entry;                      // the place the lookup gives, holding the manager
    uint64_t manager[4];
};

// Globals, because the fake host functions are plain functions and cannot reach the fixture's
// members.
host_words* g_mem;
int g_lookup_empty;
std::vector<std::string> g_shown;

// A wrong host gets 0, the same as an empty lookup, so a popup that passes on the wrong pointer
// fails the cases that expect text.
uint64_t f_lookup(uint64_t host, uint64_t) {
    if (host != reinterpret_cast<uint64_t>(g_mem->host)) return 0;
    return g_lookup_empty ? 0 : reinterpret_cast<uint64_t>(&g_mem->entry);
}
// Records "title|text", with a null string as an empty one: title "Duplicate" without text gives
// "Duplicate|". A call with another manager leaves no record.
void f_show(uint64_t manager, host_string* title, host_string* text) {
    if (manager != reinterpret_cast<uint64_t>(g_mem->manager)) return;
    g_shown.push_back(std::string(title->text ? title->text : "") + "|" +
                      (text->text ? text->text : ""));
}
// The copy is heap memory that f_release frees, so the two must be installed as a pair. text must
// not be null.
void f_assign(host_string* s, const char* text) {
    s->text = strdup(text);
    s->len = strlen(text);
}
void f_release(void* s) { free(static_cast<host_string*>(s)->text); }

struct PopupContract : ::testing::Test {
    test_root root;
    fake_host h;
    void* mem = nullptr;
    host_calls saved_hc;
    void SetUp() override {
        h = fakehost_create();
        fakehost_fn(h, k_lookup, f_lookup);
        fakehost_fn(h, k_show, f_show);
        // The image is not writable anonymous memory: the finder's walk passes it by.
        mprotect(reinterpret_cast<void*>(h.base), h.size, PROT_READ | PROT_EXEC);
        context_test_max_mapping(64ull << 20);
        mem = mmap(nullptr, sizeof(host_words), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        g_mem = new (mem) host_words{};
        // g_hc is shared by the whole test program, so it is saved whole before two of its calls
        // are replaced.
        saved_hc = g_hc;
        g_hc.string_assign = f_assign;
        g_hc.release = f_release;
    }
    void TearDown() override {
        g_hc = saved_hc;
        // The context is reset while the laid memory and the image are still mapped; both go only
        // afterwards.
        context_test_reset(0);
        munmap(mem, sizeof(host_words));
        fakehost_destroy(h);
    }
    // Lays the host as state says and lets the finder keep what it finds.
    void lay(host_state state) {
        *g_mem = host_words{};
        g_shown.clear();
        g_lookup_empty = state == lookup_empty;
        // Clearing g_mem has just wiped the mutex too, so it is initialised again for each case.
        pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(g_mem->host + 56), nullptr);
        g_mem->smode[0] = h.base + ctx_vt::riruve_screen;
        // The offsets are in bytes and smode is in 8-byte words: 176 / 8 is word 22, and 256 / 8
        // below is word 32.
        g_mem->smode[176 / 8] = h.base + ctx_vt::riruve_screen + ctx_vt::screen_second;
        if (state != no_host_object) g_mem->smode[256 / 8] = reinterpret_cast<uint64_t>(g_mem->host);
        if (state != no_manager) g_mem->entry = reinterpret_cast<uint64_t>(g_mem->manager);
        context_test_reset(h.base);
        // For no_screen the screen is laid all the same, but without a pass after the reset the
        // finder keeps nothing.
        if (state != no_screen) context_finder_pass();
    }
};

TEST_F(PopupContract, StandInAnswersAsTheRealPopup) {
    const struct {
        const char* name;
        host_state state;
        const char *title, *text;
        int result;
        std::vector<std::string> shown;
    } cases[] = {
        {"shown", full, "Extract Failed", "No Track", 0, {"Extract Failed|No Track"}},
        {"no title", full, nullptr, "Follow Cursor", 0, {"|Follow Cursor"}},
        {"no text", full, "Duplicate", nullptr, 0, {"Duplicate|"}},
        {"no Riruve screen", no_screen, "T", "X", -1, {}},
        {"no host object", no_host_object, "T", "X", -1, {}},
        {"lookup finds nothing", lookup_empty, "T", "X", -1, {}},
        {"no popup manager", no_manager, "T", "X", -1, {}},
    };
    for (const auto& c : cases) {
        lay(c.state);
        // Checks the layout first: if the finder missed the screen, every -1 below would pass for
        // the wrong reason.
        ASSERT_EQ(context_smode_object() != 0, c.state != no_screen) << c.name;
        EXPECT_EQ(context_popup(c.title, c.text), c.result) << "real: " << c.name;
        EXPECT_EQ(g_shown, c.shown) << "real: " << c.name;
        standin_popup_reset();
        standin_popup_available(c.state == full);
        EXPECT_EQ(standin_popup(c.title, c.text), c.result) << "stand-in: " << c.name;
        EXPECT_EQ(standin_popups(), c.shown) << "stand-in: " << c.name;
    }
    standin_popup_reset();
}

} // namespace
