// File-name parts, tempo text, sequence labels and folder making.
#include "xfixture.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Checks the helpers that turn project data into file names, and the one that makes folders,
// mostly with tables of input and expected text. The text helpers write into a buffer the caller
// provides; cleaning works in place and swaps each unsafe character for one underscore, so the
// length stays the same. The tempo test reads the fake host's project memory and therefore needs
// the fixture.
TEST(ExportNames, CleanNameReplacesEveryUnsafeCharacter) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"My Song", "My Song"},
        {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there\nnl", "tab_here_nl"},
        {"..", "__"},            // would name the parent of the export folder
        {".", "_"},
        {"...", "___"},
        {"../x", ".._x"},        // no slash left: one harmless name
        {"v1.2", "v1.2"},
        {"", ""},
    };
    for (auto& c : cases) {
        char b[64];
        snprintf(b, sizeof b, "%s", c.in);
        export_clean_name(b);
        EXPECT_STREQ(b, c.out) << c.in;
    }
}

// The text has at most two decimals: 140.004 is rounded to 140.00 and then loses its zeros and
// point. A tempo of 0 gives no text, not even the separator.
TEST(ExportNames, BpmTextTrimsZerosAndFollowsTheSeparator) {
    struct {
        const char* sep;
        double tempo;
        const char* out;
    } cases[] = {
        {" - ", 120, " - 120 BPM"}, {"_", 92.5, "_92.5BPM"}, {" - ", 0, ""},
        {"_", 99.99, "_99.99BPM"},  {" - ", 100.10, " - 100.1 BPM"}, {"_", 140.004, "_140BPM"},
    };
    for (auto& c : cases) {
        char b[48];
        export_bpm_text(c.sep, c.tempo, b, sizeof b);
        EXPECT_STREQ(b, c.out) << c.tempo;
    }
}

// The number is the index plus 1 in two digits. "Sequencer" shows that a name is not dropped
// merely for starting like a default one.
TEST(ExportNames, SequenceLabelDropsDefaultNames) {
    struct {
        int index;
        const char* name;
        const char* out;
    } cases[] = {{2, "Sequence 3", "S03"}, {2, "Verse", "S03 Verse"}, {0, "", "S01"},
                 {11, "Sequencer", "S12 Sequencer"}};
    for (auto& c : cases) {
        export_sequence_row r{c.index, 4, {}};
        snprintf(r.name, sizeof r.name, "%s", c.name);
        char b[96];
        export_sequence_label(&r, b, sizeof b);
        EXPECT_STREQ(b, c.out);
    }
}

struct ExportTempo : export_fixture {};

TEST_F(ExportTempo, ProjectTempoRulesWhenItsBitIsSetAndOutOfRangeIsZero) {
    const uint64_t seq = add_sequence(0, 8, "A", 92.5f);
    float project_tempo = 140;
    memcpy(reinterpret_cast<void*>(g_m.project + 0xac0), &project_tempo, 4);
    EXPECT_DOUBLE_EQ(export_tempo(g_m.project, seq), 92.5);
    *reinterpret_cast<uint32_t*>(g_m.project + 0xa68) = 1;
    EXPECT_DOUBLE_EQ(export_tempo(g_m.project, seq), 140);
    // These values lie outside the accepted range. Names then get 0, which means no tempo text,
    // while rendering falls back to 20 and so has a usable tempo.
    for (float bad : {19.9f, 1000.0f, 0.0f, -5.0f}) {
        memcpy(reinterpret_cast<void*>(g_m.project + 0xac0), &bad, 4);
        EXPECT_EQ(export_tempo(g_m.project, seq), 0) << bad;
        EXPECT_EQ(export_render_tempo(g_m.project, seq), 20) << bad;
    }
    EXPECT_EQ(export_tempo(0, 0), 0);
}

TEST(ExportMkdir, MakesEveryMissingFolderAndRefusesAFileInTheWay) {
    test_root root;
    const std::string deep = root.path("a/b/c");
    EXPECT_EQ(export_mkdir_p(deep.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(export_mkdir_p(deep.c_str()), 0) << "an existing folder is fine";
    write_file(root.path("a/file"), "x");
    // Cleared so that the ENOTDIR checked below comes from this call.
    errno = 0;
    EXPECT_EQ(export_mkdir_p(root.path("a/file/d").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(export_mkdir_p(""), -1);
}

} // namespace
