// Load Kit on a project of several drum tracks: the host keeps the sample pool, and a kit that
// names the current track like another gets a unique name, in the undo step's name too.
#include "fixture.h"
#include "tracks/newtrack.h"
#include "tracks/newtrack_mod.h"

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_kit_calls;
uint64_t g_ltc_result = 0;
uint64_t s_csp(uint64_t o, uint64_t, uint64_t, uint64_t) {
    g_kit_calls.push_back("stock csp " + std::to_string(o != 0));
    return 4;
}
uint64_t s_ltc(uint64_t, uint64_t, uint64_t, uint64_t) {
    g_kit_calls.push_back("stock ltc");
    return g_ltc_result;
}
void f_assign(host_string* s, const char* text) {
    g_kit_calls.push_back(std::string("assign ") + text);
    put_name(reinterpret_cast<uint64_t>(s), text);
}

} // namespace

TEST_F(nt_fixture, load_kit_keeps_the_pool_and_makes_the_kit_name_unique) {
    fakehost_fn(h, nt_off::string_assign, f_assign);
    newtrack_kit_test_set(reinterpret_cast<uint64_t>(s_ltc), reinterpret_cast<uint64_t>(s_csp));
    // one drum track: the host's own pool handling
    add_track("Kick");
    const uint64_t obj = blk(256), pool = blk(128), vec = blk(48);
    put64(obj + 120, pool);
    put64(pool + 56, vec);
    put64(pool + 64, vec + 48); // three samples
    g_kit_calls.clear();
    EXPECT_EQ(newtrack_csp_hook(obj, 0, 0, 0), 4u);
    EXPECT_EQ(g_kit_calls, (std::vector<std::string>{"stock csp 1"}));
    // two drum tracks: the pool is kept, and counted before and after the kit
    add_track("Snare");
    set_current(tracks[1]);
    g_kit_calls.clear();
    log_clear();
    EXPECT_EQ(newtrack_csp_hook(obj, 0, 0, 0), 0u);
    EXPECT_TRUE(g_kit_calls.empty());
    EXPECT_NE(log_text().find("newtrack: Load Kit: 2 drum tracks -- sample pool kept\n"
                              "newtrack: Load Kit: pool before kit: 3 samples\n"),
              std::string::npos);
    // the kit names the current track "Kick", as track 1 is named
    struct {
        const char* what;
        uint64_t vt;
        uint64_t result;
        const char* after; // the current track's name after the job
        const char* log;
        int after_kit; // the kept pool counted after the kit (the first kit after it only)
    } cases[] = {
        {"the Load Kit command", nt_off::load_kit_vt, 0, "Kick-2",
         "newtrack: Load Kit: track 2 \"Kick\" -> \"Kick-2\"\n", 1},
        {"another command", 0x100, 0, "Kick-2", "-- undo name stays\n", 0},
        {"the load failed", nt_off::load_kit_vt, 1, "Kick", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_name(tracks[1] + 2080, "Kick");
        const uint64_t cmd = blk(256);
        put64(cmd, h.base + c.vt);
        put_name(cmd + 120, "Kick");
        g_ltc_result = c.result;
        g_kit_calls.clear();
        log_clear();
        EXPECT_EQ(newtrack_ltc_hook(cmd, 0, 0, 0), c.result);
        EXPECT_EQ(g_kit_calls.front(), "stock ltc"); // the host's load first
        EXPECT_EQ(log_text().find("newtrack: Load Kit: pool after kit: 3 samples\n") !=
                      std::string::npos,
                  c.after_kit == 1);
        run_jobs();
        EXPECT_EQ(name_of(tracks[1]), c.after);
        const bool renamed_cmd = c.vt == nt_off::load_kit_vt && c.result == 0;
        EXPECT_EQ(get_name(cmd + 120), renamed_cmd ? "Kick-2" : "Kick");
        if (c.log) {
            EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
        } else {
            EXPECT_EQ(log_text().find("newtrack: Load Kit: track"), std::string::npos);
        }
    }
    newtrack_kit_test_set(0, 0);
}
