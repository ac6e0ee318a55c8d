// To Seq's state shared by its hooks, its thread and its audio tick. All hand-over words are
// atomics; the hit record is the audio tick's own.
#pragma once
#include <atomic>
#include <cstdint>

struct tseq_trigger_state {
    std::atomic<int> pad{-1}; // written last by a poster, taken by exchange
    std::atomic<int64_t> delay_ns{0};
    std::atomic<float> velocity{1.0f};
    std::atomic<uint64_t> player{0}; // null: a plain hit
    std::atomic<int64_t> start{0};
    std::atomic<int64_t> loop{0};
    std::atomic<uint64_t> instrument{0};
    std::atomic<int> status{0}; // 1 played, 2 released, 3 skipped, 255 no player
    std::atomic<uint32_t> status_seq{0};
};

struct tseq_hit {
    int sounding = -1;
    uint64_t player = 0;
    int64_t start = 0, loop = 0;
    int64_t release_ns = 0;
    int64_t last_seen = -1;
    int64_t step = 0;
    std::atomic<int64_t> elapsed{0}, offset{0};
    std::atomic<int> shifted_count{0}, first_saved{0};
    // The layer offsets one hit shifted. state: 0 none, 1 being shifted (audio thread), 2 shifted,
    // 3 being restored; whoever moves it from 2 to 3 restores it.
    std::atomic<int> state{0};
    uint64_t block = 0;
    int32_t saved[8] = {};
    int32_t written[8] = {};
    uint32_t mask = 0;
    std::atomic<int> hold{0};       // save, New or load running: no shifts
    std::atomic<uint64_t> ticks{0}; // audio ticks, so the thread sees a stopped stream
    uint64_t thread_ticks = ~0ull;  // the count at the thread's last pass
};

struct tseq_measure {
    int64_t last_tick = -1;
    int64_t ticks_sum = 0, frames_sum = 0;
    uint64_t player = 0;
    uint32_t take_seen = 0;
};

struct tseq_note_job {
    std::atomic<int> pad{-1};
    std::atomic<int64_t> start{0}, length{0};
    std::atomic<uint64_t> player{0};
};

struct tseq_module {
    std::atomic<uint64_t> base{0};
    std::atomic<int> ready{0};
    std::atomic<uint64_t> take{0};
    std::atomic<int> armed{0}, finished{0}, sync{0};
    std::atomic<int64_t> loop{0};
    std::atomic<int64_t> T{-1};
    std::atomic<int> t_at_now{0};
    std::atomic<uint32_t> take_counter{0};
    std::atomic<uint64_t> handoff{0};
    std::atomic<int> countin_pending{0};
    tseq_note_job job;
    std::atomic<int> marker{0};
    std::atomic<int> replace_pad{-1};
    std::atomic<uint64_t> replace_list{0}, replace_program{0};
    tseq_measure measure;
    tseq_hit hit;
    std::atomic<int> label_shown{0};
    std::atomic<int> b2_consumed{0};
    int last_state = -2;
    std::atomic<int> relocate{0};
    // start-after, for the thread's log
    std::atomic<int> started_log{0}, started_mode{0}, started_counting{0};
    std::atomic<int64_t> started_ticks{0};
    std::atomic<int> label_value{-1};
    int64_t (*clock_ns)() = nullptr;
    uint32_t status_seen = 0;
};

extern tseq_module g_tseq;
extern tseq_trigger_state g_tseq_trig;

int64_t tseq_now_ns();
int64_t tseq_peek_i64(uint64_t addr, int64_t dflt);
int64_t tseq_mod(int64_t a, int64_t m);
