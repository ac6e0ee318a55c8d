// The PCM tap table and the audio taps. The table is written by whoever sets up or closes a PCM
// and read by the audio thread; the taps run inside the audio period: no lock, no allocation,
// no log, no system call.
#include "sampling/pcmtap.h"

#include "core/lock.h"
#include "core/log.h"
#include "core/patch.h"
#include "core/peek.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

// One row per PCM handle. A null pcm marks the row free and the value 1 marks it as being filled.
// The name is plain memory, so it must be complete before the handle that makes the row findable
// is stored.
struct tap_row {
    std::atomic<snd_pcm_t*> pcm{nullptr};
    std::atomic<uint32_t> flags{0};
    char name[40];
};

tap_row g_rows[k_tap_rows];
tuner_tap_state g_tap;

// The ALSA getters, from the whole process (the library itself does not link ALSA).
struct alsa_getters {
    size_t (*info_sizeof)();
    int (*info)(snd_pcm_t*, snd_pcm_info_t*);
    int (*info_get_card)(const snd_pcm_info_t*);
    int (*card_get_name)(int, char**);
    int (*get_channels)(const snd_pcm_hw_params_t*, unsigned*);
    int (*get_access)(const snd_pcm_hw_params_t*, snd_pcm_access_t*);
    int (*get_rate)(const snd_pcm_hw_params_t*, unsigned*, int*);
    int (*get_period)(const snd_pcm_hw_params_t*, snd_pcm_uframes_t*, int*);
    const char* (*name)(snd_pcm_t*);
    snd_pcm_stream_t (*stream)(snd_pcm_t*);
    int (*get_format)(const snd_pcm_hw_params_t*, snd_pcm_format_t*);
};
alsa_getters g_alsa;
// Set once the lookup has run, whether or not each symbol was found. A getter that was missing
// stays null for the life of the process, so callers test the pointers, not this flag.
std::atomic<int> g_alsa_done{0};
pthread_mutex_t g_alsa_mu = PTHREAD_MUTEX_INITIALIZER;

template <typename F> void find(F& out, const char* name) {
    out = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

void look_up_getters() {
    // Double-checked: the acquire load pairs with the release store at the end, so a thread that
    // skips the lock still sees the filled pointers. The second check under the lock stops a
    // waiting thread from repeating the lookup.
    if (g_alsa_done.load(std::memory_order_acquire)) return;
    zov_guard g(g_alsa_mu);
    if (g_alsa_done.load(std::memory_order_relaxed)) return;
    find(g_alsa.info_sizeof, "snd_pcm_info_sizeof");
    find(g_alsa.info, "snd_pcm_info");
    find(g_alsa.info_get_card, "snd_pcm_info_get_card");
    find(g_alsa.card_get_name, "snd_card_get_name");
    find(g_alsa.get_channels, "snd_pcm_hw_params_get_channels");
    find(g_alsa.get_access, "snd_pcm_hw_params_get_access");
    find(g_alsa.get_rate, "snd_pcm_hw_params_get_rate");
    find(g_alsa.get_period, "snd_pcm_hw_params_get_period_size");
    find(g_alsa.name, "snd_pcm_name");
    find(g_alsa.stream, "snd_pcm_stream");
    find(g_alsa.get_format, "snd_pcm_hw_params_get_format");
    g_alsa_done.store(1, std::memory_order_release);
}

// The acquire load pairs with the release store of the handle in tuner_pcm_params, so the flags
// and name written before it are visible once a row is found. -1 means the handle has no row.
int find_row(snd_pcm_t* pcm) {
    for (int r = 0; r < k_tap_rows; r++)
        if (g_rows[r].pcm.load(std::memory_order_acquire) == pcm) return r;
    return -1;
}

// ALSA's numbers for S16_LE, S24_LE, S32_LE and FLOAT_LE. A format added here also needs a case in
// sample_at, whose default reads the word as a float.
bool is_tapped_format(int f) { return f == 2 || f == 6 || f == 10 || f == 14; }

inline float sample_at(const void* p, size_t i, uint32_t fmt) {
    switch (fmt) {
    case 2:
        return (float)static_cast<const int16_t*>(p)[i] / 32768.0f;
    case 6: {
        // 24 bits in the low part of a 32-bit word: sign-extend from bit 23.
        const int32_t v = (int32_t)((uint32_t)static_cast<const int32_t*>(p)[i] << 8) >> 8;
        // A word of 0x00800000 becomes 0x80000000 after the shift left and -8388608 after the
        // shift back, which gives -1.0 here.
        return (float)v / 8388608.0f;
    }
    case 10:
        return (float)((double)static_cast<const int32_t*>(p)[i] / 2147483648.0);
    default:
        return static_cast<const float*>(p)[i];
    }
}

// Steps 1-7 of a tap: 0 means do not feed.
int tap_admit(snd_pcm_t* pcm, int playback, const void* buffer, snd_pcm_sframes_t frames,
              bool planar, uint32_t* flags_out) {
    // Kind 0 is off, 2 takes playback on a main PCM, 3 takes capture on a USB PCM, and 1 takes
    // capture on a main PCM. The acquire pairs with tuner_tap_set, which stores the kind last.
    const int kind = g_tap.kind.load(std::memory_order_acquire);
    if (kind == 0) return 0;
    // With the gain stage wrapped, tuner_gain_wrap feeds the ring for kind 2. Admitting the PCM as
    // well would give the ring two writers and the same sound twice.
    if (kind == 2 && g_tap.gain_next.load(std::memory_order_acquire)) return 0;
    const int r = find_row(pcm);
    if (r < 0) {
        // Bit 16 records a tap call for a PCM that has no row, for example one opened while the
        // table was full.
        g_tap.seen.fetch_or(1u << 16, std::memory_order_relaxed);
        return 0;
    }
    // Bits 0-7 record interleaved calls by row and bits 8-15 planar ones, so a planar call on row
    // 3 sets bit 11. It is set before the checks below, so a rejected call leaves its trace too.
    g_tap.seen.fetch_or(1u << (planar ? 8 + r : r), std::memory_order_relaxed);
    if (!buffer || frames < 1) return 0;
    const uint32_t fl = g_rows[r].flags.load(std::memory_order_acquire);
    // The access mode in the table must agree with the tap that was called. Otherwise sample data
    // would be taken for channel pointers, or the reverse.
    if (planar != ((fl & tapflag::noninterleaved) != 0)) return 0;
    if (kind == 2 ? playback != 1 : playback != 0) return 0;
    if (!(fl & (kind == 3 ? tapflag::role_usb : tapflag::role_main))) return 0;
    // One PCM at a time may feed the ring. The first to pass the checks claims it and keeps it
    // until it is closed or the tap kind changes; others are turned away, so their samples never
    // mix.
    snd_pcm_t* held = g_tap.claimed.load(std::memory_order_acquire);
    if (held != pcm) {
        if (held) return 0;
        snd_pcm_t* expect = nullptr;
        // Another audio thread can claim the ring between the load and this exchange. The loser
        // feeds nothing in this period.
        if (!g_tap.claimed.compare_exchange_strong(expect, pcm, std::memory_order_acq_rel))
            return 0;
    }
    *flags_out = fl;
    return 1;
}

// Called after the samples are stored: the release makes them visible to a reader that loads
// written with acquire. The count runs freely and wraps at 2^32, a multiple of the ring size, so
// masking stays right. From 8190, 4 frames fill slots 8190, 8191, 0 and 1, and written becomes
// 8194.
inline void publish(uint32_t at, uint32_t frames) {
    g_tap.written.store(at + frames, std::memory_order_release);
}

} // namespace

tuner_tap_state& tuner_taps() { return g_tap; }

// Classifies a PCM and packs the result into one flags word, so the audio thread needs a single
// load and no ALSA call. Interleaved stereo S16_LE playback at 44100 Hz on a main device gives 0x2
// + 0x200 + 0x20000 = 0x20202.
void tuner_pcm_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
    if (!pcm) return;
    look_up_getters();
    const alsa_getters& a = g_alsa;
    // The card getters are left out of this test on purpose: without them the card name stays "?"
    // and the role rests on the PCM name alone.
    if (!a.get_format || !a.get_channels || !a.get_access || !a.get_rate || !a.get_period ||
        !a.name || !a.stream) {
        zov_log("tuner: ALSA getters missing, no tap\n");
        return;
    }
    snd_pcm_format_t fmt = (snd_pcm_format_t)-1;
    unsigned ch = 0, rate = 0;
    snd_pcm_access_t acc = (snd_pcm_access_t)-1;
    snd_pcm_uframes_t period = 0;
    int dir = 0;
    if (params) {
        // A getter that fails may leave its output unset, so each value is put back to one that
        // earns no role. Null params end the same way: the PCM still gets a row, but no tap admits
        // it.
        if (a.get_format(params, &fmt) < 0) fmt = (snd_pcm_format_t)-1;
        if (a.get_channels(params, &ch) < 0) ch = 0;
        if (a.get_access(params, &acc) < 0) acc = (snd_pcm_access_t)-1;
        if (a.get_rate(params, &rate, &dir) < 0) rate = 0;
        if (a.get_period(params, &period, &dir) < 0) period = 0;
    }
    const char* pn = a.name(pcm);
    char name[40];
    snprintf(name, sizeof name, "%s", pn && *pn ? pn : "?");

    char card_name[40] = "?";
    int card = -1;
    if (a.info_sizeof && a.info && a.info_get_card) {
        const size_t sz = a.info_sizeof();
        // ALSA tells the size of this opaque record only at run time. A stack buffer avoids an
        // allocation; if the record were larger than 1024 bytes, the card would stay -1.
        if (sz <= 1024) {
            alignas(16) unsigned char info[1024];
            memset(info, 0, sizeof info);
            if (a.info(pcm, reinterpret_cast<snd_pcm_info_t*>(info)) == 0)
                card = a.info_get_card(reinterpret_cast<snd_pcm_info_t*>(info));
            if (card >= 0 && a.card_get_name) {
                char* cn = nullptr;
                if (a.card_get_name(card, &cn) == 0 && cn) {
                    snprintf(card_name, sizeof card_name, "%s", cn);
                    // snd_card_get_name hands over an allocated string that the caller must free.
                    free(cn);
                }
            }
        }
    }
    // ALSA numbers the playback stream 0 and capture 1.
    const int capture = a.stream(pcm) != 0;
    const int f = (int)fmt;
    uint32_t flags = (uint32_t)f & tapflag::format_mask;
    flags |= (ch & 0xff) << tapflag::channel_shift;
    // ALSA's access modes 1 (mmap) and 4 (read/write) are the non-interleaved ones, where each
    // channel has its own buffer.
    if (acc == 1 || acc == 4) flags |= tapflag::noninterleaved;
    if (capture) flags |= tapflag::capture;
    const char* role = "none";
    // Without a role bit tap_admit refuses the PCM, so this test also keeps other rates and
    // formats out of the ring. At 48000 Hz a PCM is listed and logged, but its role stays "none".
    if (rate == 44100 && is_tapped_format(f) && ch >= 1 && ch <= 8) {
        const bool usb = strcasestr(name, "uac") || strcasestr(name, "gadget") ||
                         strcasestr(card_name, "uac") || strcasestr(card_name, "gadget");
        flags |= usb ? tapflag::role_usb : tapflag::role_main;
        role = usb ? "usb" : "main";
    }

    // A handle that already has a row is being set up again: its flags are replaced in place and
    // the name from the first setup stays.
    const int r = find_row(pcm);
    if (r >= 0) {
        g_rows[r].flags.store(flags, std::memory_order_release);
    } else {
        int slot = -1;
        for (int i = 0; i < k_tap_rows && slot < 0; i++) {
            // Reset on each turn, because a failed exchange overwrites expect with the value it
            // found.
            snd_pcm_t* expect = nullptr;
            // A free row is claimed by a marker first, so two openers never share one.
            if (g_rows[i].pcm.load(std::memory_order_relaxed) == nullptr &&
                g_rows[i].pcm.compare_exchange_strong(expect, reinterpret_cast<snd_pcm_t*>(1),
                                                      std::memory_order_acq_rel))
                slot = i;
        }
        if (slot < 0) {
            zov_log("tuner: pcm table full, %p not tapped\n", (void*)pcm);
        } else {
            // Name and flags go in before the handle replaces the marker. A thread that finds the
            // row by its handle thus never sees it half filled.
            memcpy(g_rows[slot].name, name, sizeof name);
            g_rows[slot].flags.store(flags, std::memory_order_release);
            g_rows[slot].pcm.store(pcm, std::memory_order_release);
        }
    }
    zov_log("tuner: pcm %p '%s' card=%d '%s' %s fmt=%d ch=%u rate=%u period=%lu access=%d "
            "role=%s\n",
            (void*)pcm, name, card, card_name, capture ? "capture" : "playback", f, ch, rate,
            (unsigned long)period, (int)acc, role);
}

// Must run before the handle's address can be reused, or a new PCM at that address would be found
// with the old row's flags.
void tuner_pcm_close(snd_pcm_t* pcm) {
    if (!pcm) return;
    for (auto& row : g_rows) {
        if (row.pcm.load(std::memory_order_acquire) != pcm) continue;
        row.pcm.store(nullptr, std::memory_order_release);
        row.flags.store(0, std::memory_order_release);
    }
    // Gives up the ring if this PCM held it; a claim by another PCM makes the exchange fail and
    // stays as it is.
    snd_pcm_t* expect = pcm;
    g_tap.claimed.compare_exchange_strong(expect, nullptr, std::memory_order_acq_rel);
}

uint32_t tuner_pcm_info(snd_pcm_t* pcm) {
    // Free rows hold null, so find_row would match a null handle to one of them.
    if (!pcm) return 0;
    const int r = find_row(pcm);
    return r < 0 ? 0 : g_rows[r].flags.load(std::memory_order_acquire);
}

int tuner_pcm_row(int row, char* name, size_t size, uint32_t* flags) {
    if (row < 0 || row >= k_tap_rows) return 0;
    snd_pcm_t* p = g_rows[row].pcm.load(std::memory_order_acquire);
    // A row that still holds the marker is being filled, so it counts as free here.
    if (!p || p == reinterpret_cast<snd_pcm_t*>(1)) return 0;
    if (name && size) snprintf(name, size, "%s", g_rows[row].name);
    if (flags) *flags = g_rows[row].flags.load(std::memory_order_acquire);
    return 1;
}

int tuner_usb_capture_seen() {
    for (int r = 0; r < k_tap_rows; r++) {
        uint32_t fl = 0;
        if (tuner_pcm_row(r, nullptr, 0, &fl) &&
            (fl & (tapflag::role_usb | tapflag::capture)) == (tapflag::role_usb | tapflag::capture))
            return 1;
    }
    return 0;
}

// Mixes the first two channels of each frame to mono and skips the rest. With 4 channels, frame 3
// starts at sample 12 and averages samples 12 and 13; mono is stored as it is.
void tuner_tap_interleaved(snd_pcm_t* pcm, int playback, const void* buffer,
                           snd_pcm_sframes_t frames) {
    uint32_t fl = 0;
    if (!tap_admit(pcm, playback, buffer, frames, false, &fl)) return;
    const uint32_t ch = tapflag::channels(fl);
    if (ch < 1) return;
    const uint32_t fmt = fl & tapflag::format_mask;
    // Relaxed is enough, since the claim in tap_admit leaves one writer. The count moves once,
    // after the loop, so a reader is not told of samples that are not yet stored.
    const uint32_t at = g_tap.written.load(std::memory_order_relaxed);
    const float div = ch >= 2 ? 2.0f : 1.0f;
    for (snd_pcm_sframes_t i = 0; i < frames; i++) {
        const size_t base = (size_t)i * ch;
        float x = sample_at(buffer, base, fmt);
        if (ch >= 2) x += sample_at(buffer, base + 1, fmt);
        g_tap.ring[(at + (uint32_t)i) & k_tuner_ring_mask].store(x / div, std::memory_order_relaxed);
    }
    publish(at, (uint32_t)frames);
}

void tuner_tap_planar(snd_pcm_t* pcm, int playback, void** bufs, snd_pcm_sframes_t frames) {
    uint32_t fl = 0;
    if (!tap_admit(pcm, playback, bufs, frames, true, &fl)) return;
    const uint32_t ch = tapflag::channels(fl);
    // The first two channel pointers are the ones read below, so a null there drops the whole
    // period. Further channels are neither checked nor used.
    if (ch < 1 || !bufs[0] || (ch >= 2 && !bufs[1])) return;
    const uint32_t fmt = fl & tapflag::format_mask;
    const uint32_t at = g_tap.written.load(std::memory_order_relaxed);
    const float div = ch >= 2 ? 2.0f : 1.0f;
    for (snd_pcm_sframes_t i = 0; i < frames; i++) {
        float x = sample_at(bufs[0], (size_t)i, fmt);
        if (ch >= 2) x += sample_at(bufs[1], (size_t)i, fmt);
        g_tap.ring[(at + (uint32_t)i) & k_tuner_ring_mask].store(x / div, std::memory_order_relaxed);
    }
    publish(at, (uint32_t)frames);
}

// Follows the host's pointers with the peek calls, away from the audio thread, and publishes what
// it found for tuner_gain_wrap. It has nothing to look at until that wrap has run with kind 2 and
// stored its mixer.
void pcmtap_mixer_pass() {
    tuner_tap_state& t = g_tap;
    const uint64_t mixer = t.mixer_seen.load(std::memory_order_acquire);
    uint64_t buf = 0, l = 0, r = 0, chan = 0;
    const uint64_t beg = mixer ? zov_peek_ptr(mixer + 0x200) : 0;
    const uint64_t end = mixer ? zov_peek_ptr(mixer + 0x208) : 0;
    // The master bus: the first channel entry whose first word is 0.
    uint64_t entry = 0;
    // The bound of 64 entries stops the walk if the end pointer is nonsense. Null entries are
    // passed over, not taken as the end.
    for (int i = 0; beg && i < 64 && beg + 8ull * i < end; i++) {
        const uint64_t e = zov_peek_ptr(beg + 8ull * i);
        if (e && zov_peek_u32(e, 1) == 0) {
            entry = e;
            break;
        }
    }
    const uint64_t holder = entry ? zov_peek_ptr(entry + 8) : 0;
    buf = holder ? zov_peek_ptr(holder + 8) : 0;
    host_audio_buffer b;
    if (buf && zov_peek_mem(buf, &b, sizeof b) == 0 && b.channels >= 1) {
        chan = (uint64_t)b.chan;
        l = zov_peek_ptr((uint64_t)b.chan);
        r = b.channels >= 2 ? zov_peek_ptr((uint64_t)b.chan + 8) : 0;
        float probe;
        // A non-null channel pointer may still lead nowhere, so the first float of each channel is
        // read as a trial. A mono buffer has r = 0 and skips that half.
        if (!l || (b.channels >= 2 && !r) || zov_peek_mem(l, &probe, 4) != 0 ||
            (r && zov_peek_mem(r, &probe, 4) != 0))
            buf = 0;
    } else {
        buf = 0;
    }
    // Zero withdraws the old result before the fields change, and the mixer is stored last with
    // release. A wrap that loads the new mixer with acquire therefore sees the fields that belong
    // to it.
    t.pub_mixer.store(0, std::memory_order_release);
    if (!buf) return;
    t.pub_buf.store(buf, std::memory_order_relaxed);
    t.pub_l.store(l, std::memory_order_relaxed);
    t.pub_r.store(r, std::memory_order_relaxed);
    t.pub_entries.store(beg, std::memory_order_relaxed);
    t.pub_chan.store(chan, std::memory_order_relaxed);
    t.pub_mixer.store(mixer, std::memory_order_release);
}

uint64_t tuner_gain_wrap(uint64_t mixer, uint64_t frames, uint64_t a2, uint64_t a3, uint64_t a4,
                         uint64_t a5, uint64_t a6, uint64_t a7) {
    tuner_gain_fn next = g_tap.gain_next.load(std::memory_order_acquire);
    // The tap runs before next is called, so the ring gets the sound as it was before the gain
    // stage. The lower bound on mixer rejects null and small values that cannot be the object.
    if (g_tap.kind.load(std::memory_order_acquire) == 2 && mixer > 0x10000) {
        // Only what the detector's pass checked is read here: a changed layout or a freed
        // mixer array must not crash the audio thread.
        if (g_tap.mixer_seen.load(std::memory_order_relaxed) != mixer)
            g_tap.mixer_seen.store(mixer, std::memory_order_release);
        // Until the pass has published this mixer, periods go by untapped. 8192 frames is the
        // ring's size, so one period cannot overwrite its own samples.
        if (g_tap.pub_mixer.load(std::memory_order_acquire) == mixer && frames >= 1 &&
            frames <= 8192) {
            const auto* b =
                reinterpret_cast<const host_audio_buffer*>(g_tap.pub_buf.load(std::memory_order_relaxed));
            const float* l = reinterpret_cast<const float*>(g_tap.pub_l.load(std::memory_order_relaxed));
            const float* r = reinterpret_cast<const float*>(g_tap.pub_r.load(std::memory_order_relaxed));
            // The mixer is the host's live argument: an entry array it renewed since the pass
            // means the bus may be gone, and a buffer whose channels moved is not read.
            const uint64_t entries = *reinterpret_cast<const uint64_t*>(mixer + 0x200);
            if (entries != g_tap.pub_entries.load(std::memory_order_relaxed) ||
                (uint64_t)b->chan != g_tap.pub_chan.load(std::memory_order_relaxed) ||
                b->chan[0] != l || (r && (b->channels < 2 || b->chan[1] != r)))
                return next ? next(mixer, frames, a2, a3, a4, a5, a6, a7) : 0;
            const uint32_t at = g_tap.written.load(std::memory_order_relaxed);
            const uint32_t n = (uint32_t)frames;
            std::atomic<float>* ring = g_tap.ring;
            // One loop per case, so that each is a straight copy the compiler can unroll.
            if (b->silent & 1) {
                for (uint32_t i = 0; i < n; i++)
                    ring[(at + i) & k_tuner_ring_mask].store(0.0f, std::memory_order_relaxed);
            } else if (r) {
                for (uint32_t i = 0; i < n; i++)
                    ring[(at + i) & k_tuner_ring_mask].store((l[i] + r[i]) * 0.5f,
                                                             std::memory_order_relaxed);
            } else {
                for (uint32_t i = 0; i < n; i++)
                    ring[(at + i) & k_tuner_ring_mask].store(l[i], std::memory_order_relaxed);
            }
            publish(at, (uint32_t)frames);
        }
    }
    return next ? next(mixer, frames, a2, a3, a4, a5, a6, a7) : 0;
}

// Takes effect on the first call, whatever its base. With no base or a failed hook gain_next stays
// null, and that is what lets tap_admit take kind 2 from the playback PCM instead.
void tuner_master_init(uint64_t base) {
    static std::atomic<int> once{0};
    if (once.exchange(1)) return;
    void* stock = base ? zov_hook_wrap(base + tuner_off::gain_stage,
                                       reinterpret_cast<void*>(tuner_gain_wrap), "tuner_gain")
                       : nullptr;
    g_tap.gain_next.store(reinterpret_cast<tuner_gain_fn>(stock), std::memory_order_release);
    zov_log("tuner: output tap %s\n",
            stock ? "before MAIN VOLUME (gain stage wrap)" : "on the I2S writei (after MAIN VOLUME)");
}

void tuner_tap_set(int kind) {
    if (kind < 1 || kind > 3) kind = 0;
    if (kind != 0 && tuner_detector_start() != 0) zov_log("tuner: no detector thread\n");
    if (kind == 3 && !tuner_usb_capture_seen())
        zov_log("tuner: USB tap, but no gadget capture pcm seen\n");
    zov_guard g(g_tap.mu);
    // Choosing the current kind again leaves the ring position and the claim alone, and just wakes
    // the waiters below.
    if (kind != g_tap.kind.load(std::memory_order_relaxed)) {
        // Marks where the new source begins: if written is 50000, samples before 50000 belong to
        // the old source.
        g_tap.start.store(g_tap.written.load(std::memory_order_acquire), std::memory_order_relaxed);
        g_tap.reset.store(1, std::memory_order_relaxed);
        g_tap.claimed.store(nullptr, std::memory_order_relaxed);
        // Stored last with release, so an audio thread that sees the new kind also sees the
        // cleared claim and can take the ring for a PCM of the new kind.
        g_tap.kind.store(kind, std::memory_order_release);
    }
    pthread_cond_broadcast(&g_tap.cv);
}

// The ALSA getters and the once flag in tuner_master_init are not reset, so they carry over from
// one test to the next.
void pcmtap_reset_for_test() {
    for (auto& r : g_rows) {
        r.pcm.store(nullptr);
        r.flags.store(0);
        r.name[0] = 0;
    }
    for (auto& s : g_tap.ring) s.store(0.0f);
    g_tap.kind.store(0);
    g_tap.claimed.store(nullptr);
    g_tap.written.store(0);
    g_tap.start.store(0);
    g_tap.reset.store(0);
    g_tap.seen.store(0);
    g_tap.gain_next.store(nullptr);
    for (auto* a : {&g_tap.mixer_seen, &g_tap.pub_mixer, &g_tap.pub_buf, &g_tap.pub_l, &g_tap.pub_r,
                    &g_tap.pub_entries, &g_tap.pub_chan})
        a->store(0);
}

// Lets a test pick the kind 2 path without a hook: a function selects the gain wrap, null the
// playback PCM.
void pcmtap_set_gain_next_for_test(tuner_gain_fn fn) { g_tap.gain_next.store(fn); }
