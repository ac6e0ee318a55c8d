// The undo-name stand-in against the real undo_name: the same bytes for one table of names,
// buffer sizes included.
#include "core/undo.h"
#include "standin.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(UndoNameContract, StandInNamesAsTheRealOne) {
    const struct {
        const char *first, *second;
        size_t size;
        const char* name;
    } cases[] = {
        {"Mute", "T01", 64, "Mute\xc2\xa0T01 "},
        {"Paste Steps", "S01/T01", 64, "Paste\xc2\xa0Steps\nS01/T01 "},
        {"To Seq", "", 64, "To\xc2\xa0Seq "},
        {"To Seq", nullptr, 64, "To\xc2\xa0Seq "},
        {"", "T01", 64, " "},
        {nullptr, nullptr, 64, " "},
        {"Pad Color", "A01", 64, "Pad\xc2\xa0""Color\xc2\xa0""A01 "},
        {"Automate", "T01 T02", 64, "Automate\nT01\xc2\xa0T02 "},
        {"Unmute", "T01234", 64, "Unmute\xc2\xa0T01234 "}, // 13 characters joined
        {"Unmute", "T0123456", 64, "Unmute\nT0123456 "},  // 15 on two lines
        // a short buffer keeps room for a no-break space and the end at every step
        {"Mute", "T01", 6, "Mut\n "},
        {"Mute All", "T01", 8, "Mute\xc2\xa0\n"},
        {"Mute", "T01", 1, ""},
    };
    for (const auto& c : cases) {
        char real[64], stand[64];
        memset(real, 'x', sizeof real);
        memset(stand, 'x', sizeof stand);
        undo_name(real, c.size, c.first, c.second);
        standin_undo_name(stand, c.size, c.first, c.second);
        const std::string label = std::string(c.first ? c.first : "(null)") + "|" +
                                  (c.second ? c.second : "(null)") + " in " +
                                  std::to_string(c.size);
        EXPECT_EQ(std::string(real), c.name) << "real: " << label;
        EXPECT_EQ(std::string(stand), std::string(real)) << "stand-in: " << label;
    }
}

} // namespace
