// A take's file as the recorder or another computer left it: the first four input bytes give the
// loop length in frames, the next two the take's channels and bits, the rest is the file, folded
// in place. A fold must leave a RIFF/WAVE
// whose sizes add up and whose data is exactly one loop; any other answer leaves the file alone.
#include "fuzz.h"
#include "sampling/wavfold.h"

#include <cstring>

namespace {

uint32_t le32(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Where the chunk walk of a file stops short of its end (what no chunk header covers), and the
// data chunk's size; -1 when a chunk claims more than the file holds.
long walk(const std::string& f, uint32_t* data_size) {
    size_t pos = 12;
    bool data = false;
    while (pos + 8 <= f.size()) {
        const uint32_t sz = le32(f, pos + 4);
        if ((uint64_t)pos + 8 + sz > f.size()) return -1;
        if (!data && f.compare(pos, 4, "data") == 0) data = true, *data_size = sz;
        pos = (pos + 8 + sz + 1) & ~(size_t)1;
    }
    return pos >= f.size() ? 0 : (long)(f.size() - pos);
}

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzz_root().path("take.wav");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const int64_t loop = (int64_t)((uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 |
                                   (uint32_t)(data[3] & 0x7f) << 24);
    // What the take says of its file (0: nothing imposed).
    const int channels = data[4], bits = data[5];
    const std::string before = fuzz_text(data + 6, size - 6);
    write_file(g_path, before);
    float preview[8 * 64];
    wavfold_result res;
    char msg[256];
    const int r = wavfold(g_path.c_str(), loop, channels, 0, bits, preview, 64, &res, msg, sizeof msg);
    const std::string after = read_file(g_path);
    FUZZ_CHECK(r >= -1 && r <= 1, "answer %d", r);
    if (r != 0) {
        FUZZ_CHECK(after == before, "answer %d (%s) but the file changed", r, msg);
        FUZZ_CHECK(r != -1 || msg[0], "a failure without a message");
        return 0;
    }
    FUZZ_CHECK(after.size() >= 44 && after.compare(0, 4, "RIFF") == 0 && after.compare(8, 4, "WAVE") == 0,
               "the fold did not leave a RIFF/WAVE file");
    FUZZ_CHECK(le32(after, 4) == after.size() - 8, "RIFF size %u for a file of %zu bytes", le32(after, 4),
               after.size());
    uint32_t in_data = 0, out_data = 0;
    const long in_tail = walk(before, &in_data), out_tail = walk(after, &out_data);
    FUZZ_CHECK(out_tail >= 0, "a chunk of the folded file runs past its end");
    // Bytes no chunk covers are kept as they were, never made more of.
    FUZZ_CHECK(out_tail == in_tail, "%ld bytes outside the chunks, %ld before", out_tail, in_tail);
    const int64_t align = (int64_t)res.channels * res.bits / 8;
    FUZZ_CHECK(res.frames > loop && res.passes == (res.frames + loop - 1) / loop,
               "%lld frames in %d passes of %lld", (long long)res.frames, res.passes, (long long)loop);
    FUZZ_CHECK((int64_t)out_data == loop * align, "data of %u bytes for %lld frames of %lld bytes", out_data,
               (long long)loop, (long long)align);
    return 0;
}
