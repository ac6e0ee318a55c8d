// The text stand-in against the real text module with the host's font: the same drawing calls
// must give the pen where each one's own advances put it, and no pen without text or buffer.
#include "font_host.h"
#include "screen/text.h"
#include "standin.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct text_fns {
    int (*draw)(uint32_t*, int, int, int, int, const char*, uint32_t, int);
    int (*width)(const char*, int);
};
const text_fns k_real{text_draw, text_width}, k_standin{standin_text_draw, standin_text_width};

// Where the pen ends: each character advances it by its width while the pen is left of w.
int pen_after(const text_fns& f, int x, int w, const char* text, int size) {
    if (!text)
        return x;
    const std::string t = text;
    int pen = x;
    for (size_t k = 1; k <= t.size() && pen < w; k++)
        pen = x + f.width(t.substr(0, k).c_str(), size);
    return pen;
}

TEST(TextContract, StandInDrawsAsTheRealText) {
    font_host font;
    ASSERT_TRUE(font.ok);
    const struct {
        const char* name;
        const char* text;
        int x, w;
        bool buffer;
        bool moves; // the pen goes right of x
    } cases[] = {
        {"fits", "Kick 01", 10, 320, true, true},
        {"from a negative x", "Snare", -8, 320, true, true},
        {"runs past the right edge", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 290, 320, true, true},
        {"starts at the right edge", "Kick", 320, 320, true, false},
        {"empty", "", 40, 320, true, false},
        {"no text", nullptr, 40, 320, true, false},
        {"no buffer", "Kick", 40, 320, false, false},
    };
    std::vector<uint32_t> px(320 * 40);
    for (const auto& c : cases) {
        for (const text_fns* f : {&k_real, &k_standin}) {
            const char* who = f == &k_real ? "real: " : "stand-in: ";
            const int pen = f->draw(c.buffer ? px.data() : nullptr, c.w, 40, c.x, 30, c.text,
                                    0xffffff, k_size_list);
            EXPECT_EQ(pen, c.buffer ? pen_after(*f, c.x, c.w, c.text, k_size_list) : c.x)
                << who << c.name;
            EXPECT_EQ(pen > c.x, c.moves) << who << c.name;
            if (c.moves && c.x + f->width(c.text, k_size_list) > c.w) {
                EXPECT_GE(pen, c.w) << who << c.name;
            }
        }
    }
    EXPECT_EQ(text_width(nullptr, k_size_list), 0);
    EXPECT_EQ(standin_text_width(nullptr, k_size_list), 0);
}

} // namespace
