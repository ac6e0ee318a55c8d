// Host string texts read for the paint path: in blocks, up to the end of what is mapped.
#include "testenv.h"
#include "tracks/trksel_mod.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

TEST(HostStringText, ReadUpToItsEndOrTheMappingsEnd) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    uint8_t* m = static_cast<uint8_t*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(munmap(m + 2 * page, page), 0); // the text's mapping ends after two pages
    uint8_t* end = m + 2 * page;
    struct {
        const char* what;
        uint8_t* at;
        const char* bytes; // laid at `at`, with its NUL when it has one
        size_t len;
        size_t size;
        const char* want;
    } cases[] = {
        {"ends with the mapping", end - 5, "Kick", 5, 64, "Kick"},
        {"across a page boundary", m + page - 6, "Long name here", 15, 64, "Long name here"},
        {"no end before the mapping ends", end - 3, "abc", 3, 64, "abc"},
        {"longer than the buffer", m + 100, "ABCDEFGHIJ", 11, 8, "ABCDEFG"},
        {"empty", m + 200, "", 1, 64, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memcpy(c.at, c.bytes, c.len);
        const uint64_t text = (uint64_t)c.at;
        char out[64];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(trksel_string_text((uint64_t)&text, out, c.size), 1);
        EXPECT_EQ(std::string(out), c.want);
    }
    char out[8] = "x";
    EXPECT_EQ(trksel_string_text(0, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    const uint64_t gone = (uint64_t)end;
    EXPECT_EQ(trksel_string_text((uint64_t)&gone, out, sizeof out), 1);
    EXPECT_STREQ(out, "");
    munmap(m, 2 * page);
}

} // namespace
