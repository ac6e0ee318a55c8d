// The pad-label writer's calling form, read from the instructions before each call site: a call
// that forms a result pointer in x8 is not redirected to a (string, pad index) handler.
#include "fakehost.h"
#include "testenv.h"
#include "tracks/trksel.h"
#include "tracks/trksel_mod.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t k_nop = 0xd503201f;

struct form_case {
    const char* what;
    std::vector<uint32_t> before; // the words just before the BL, the last one nearest
    int ok;
};

const form_case k_cases[] = {
    {"the double's caller: PACIASP, STP, MOV x29", {0xd503233f, 0xa9bf7bfd, 0x910003fd}, 1},
    {"string and pad index: mov x0, x19; mov w1, #3", {0xaa1303e0, 0x52800061}, 1},
    {"add x8, sp, #16", {0xaa1303e0, 0x910043e8}, 0},
    {"sub x8, x29, #32", {0xd10083a8, 0x52800061}, 0},
    {"mov x8, x19", {0xaa1303e8}, 0},
    {"mov x8, sp", {0x910003e8, 0x52800061, 0xaa1303e0}, 0},
    {"w8 as a scratch: mov w8, #5; mov w1, w8", {0x528000a8, 0x2a0803e1}, 1},
    {"x8 loaded as a scratch: ldr x8, [x19]", {0xf9400268, 0xaa0803e0}, 1},
    {"x8 set up for an earlier call", {0x910043e8, 0x94000010, 0x52800061}, 1},
};

void lay(const fake_host& h, uint64_t site, uint64_t callee, const std::vector<uint32_t>& before) {
    for (int k = 1; k <= 8; k++) fakehost_word(h, site - 4 * k, k_nop);
    for (size_t i = 0; i < before.size(); i++)
        fakehost_word(h, site - 4 * (before.size() - i), before[i]);
    fakehost_bl(h, site, callee);
}

TEST(PadLabelForm, InstructionsBeforeTheCallDecide) {
    test_root root;
    fake_host h = fakehost_create();
    const uint64_t site = 0x100100, callee = 0x200000;
    for (const auto& c : k_cases) {
        SCOPED_TRACE(c.what);
        lay(h, site, callee, c.before);
        log_clear();
        EXPECT_EQ(trksel_padname_form_ok(h.base, h.base + site, "padlabel"), c.ok);
        EXPECT_EQ(log_text(), c.ok ? ""
                                   : "padlabel: the pad-name call at +0x100100 sets x8 (a result "
                                     "pointer) -- not placed\n");
    }
    fakehost_destroy(h);
}

// The selection label's redirect: placed over the (string, pad index) form only.
TEST(PadLabelForm, SelectionLabelPlacedOnlyOverTheStringForm) {
    using namespace trksel_off;
    for (const auto& c : k_cases) {
        SCOPED_TRACE(c.what);
        test_root root;
        fake_host h = fakehost_create();
        lay(h, label_site, pad_label, c.before);
        const uint32_t stock = fakehost_read_word(h, label_site);
        log_clear();
        trksel_label_place(h.base);
        EXPECT_EQ(fakehost_read_word(h, label_site) != stock, c.ok == 1);
        EXPECT_EQ(log_text().find("trksel_label: the pad-name call at +0x1655b44 sets x8") !=
                      std::string::npos,
                  c.ok == 0);
        fakehost_destroy(h);
    }
}

} // namespace
