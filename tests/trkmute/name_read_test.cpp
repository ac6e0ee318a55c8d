// A track's name read for the mute grid: in blocks, up to its end, never past its mapping.
#include "testenv.h"
#include "tracks/trkmute_int.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

TEST(TrackNameRead, UpToItsEndWithinTheMapping) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    uint8_t* m = static_cast<uint8_t*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    // With the third page gone, the byte at end is unmapped, so a read that runs even one byte
    // past the mapping faults instead of passing unnoticed.
    ASSERT_EQ(munmap(m + 2 * page, page), 0);
    uint8_t* end = m + 2 * page;
    alignas(8) static uint8_t track[3100];
    // Each len says whether the final NUL is copied: 5 for "Bass" includes it, 3 for "abc" leaves
    // the name without one.
    struct {
        const char* what;
        uint8_t* at;
        const char* bytes;
        size_t len;
        int size, ok;
        const char* want;
    } cases[] = {
        {"ends with the mapping", end - 5, "Bass", 5, 64, 1, "Bass"},
        {"across a page boundary", m + page - 3, "Drums 02", 9, 64, 1, "Drums 02"},
        {"no end before the mapping ends", end - 3, "abc", 3, 64, 0, ""},
        {"longer than the buffer", m + 100, "ABCDEFGHIJ", 11, 8, 1, "ABCDEFG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memcpy(c.at, c.bytes, c.len);
        const uint64_t text = (uint64_t)c.at;
        // The track keeps a pointer to its characters at 2080, so each case only swaps that
        // pointer. A size of 8 leaves room for seven characters and the NUL.
        memcpy(track + 2080, &text, 8);
        char out[64] = "";
        EXPECT_EQ(tm_track_name((uint64_t)track, out, c.size), c.ok);
        EXPECT_EQ(std::string(out), c.want);
    }
    munmap(m, 2 * page);
}

} // namespace
