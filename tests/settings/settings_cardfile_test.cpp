// brinzo.conf on a card someone else prepared: a FIFO, a link, a huge file. Start-up goes on.
#include "screen/settings.h"
#include "sdcard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each search resumes one character after the previous hit, so overlapping matches count too. The
// tests use it to demand exactly one log line, where a plain find would let a repeated message
// pass.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

} // namespace

TEST(SettingsCardFile, FifoOrLinkAtTheConfLeavesTheDefaults) {
    sd_card sd;
    ASSERT_EQ(mkfifo(sd.conf().c_str(), 0644), 0); // read without O_NONBLOCK, start-up hangs here
    log_clear();
    settings_load();
    EXPECT_EQ(count_of(log_text(), "settings: no " + sd.conf() + ", defaults\n"), 1u) << log_text();
    EXPECT_EQ(settings_monitor(), settings_table()[43].def);
    unlink(sd.conf().c_str());

    const std::string elsewhere = sd.root.path("data/other.conf");
    // The target sets monitor=1, which is not the default, so following the link would show in row
    // 43. Its unknown key must not reach the log either.
    write_file(elsewhere, "monitor=1\ntunerpad7=1\nsecret=value\n");
    ASSERT_EQ(symlink(elsewhere.c_str(), sd.conf().c_str()), 0);
    log_clear();
    settings_load();
    EXPECT_EQ(count_of(log_text(), "settings: no " + sd.conf() + ", defaults\n"), 1u) << log_text();
    EXPECT_EQ(settings_monitor(), settings_table()[43].def);
    EXPECT_EQ(log_text().find("secret"), std::string::npos);
}

TEST(SettingsCardFile, ReadingStopsAt64KiBWithOneLine) {
    sd_card sd;
    // These keys stand in the first 22 bytes, and two-byte lines then fill the text to exactly
    // 10485760. The chopwarn line makes it 10485771 bytes, so the log must report 10420235
    // dropped.
    std::string text = "monitor=1\ntunerpad7=1\n";
    const std::string junk = "x\n"; // no "=": ignored without a line of its own
    while (text.size() < (10u << 20)) text += junk;
    text += "chopwarn=2\n";
    write_file(sd.conf(), text);
    log_clear();
    settings_load();
    EXPECT_EQ(settings_monitor(), 1);
    EXPECT_EQ(settings_chop_warn(), 0) << "a line past the cap was read";
    EXPECT_EQ(count_of(log_text(), "settings: brinzo.conf too large, " + std::to_string(text.size() - 65536) +
                                       " bytes past 65536 dropped\n"),
              1u)
        << log_text().substr(0, 400);
    EXPECT_EQ(count_of(log_text(), "settings: loaded "), 1u);
}

TEST(SettingsCardFile, LineCutByTheCapIsNotRead) {
    sd_card sd;
    int row = -1;
    // Rows without a key hold a null pointer, which must not reach std::string. A missing key
    // leaves -1, and the assertion below stops the test before that indexes the table.
    for (int i = 0; i < k_settings_rows; i++)
        if (settings_table()[i].key && std::string(settings_table()[i].key) == "rstail") row = i;
    ASSERT_GE(row, 0);
    ASSERT_NE(settings_table()[row].def, 1);
    // "rstail=10" straddles the cap: cut, it would read as 1.
    std::string text = "tunerpad7=1\n";
    while (text.size() < 65536 - 8) text += "y\n";
    text.resize(65536 - 8, 'y');
    text += "\nrstail=10\n";
    write_file(sd.conf(), text);
    settings_load();
    EXPECT_EQ(settings_row_value(row), settings_table()[row].def);
}
