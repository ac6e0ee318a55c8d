// The host's ordered event containers (a track's events in one sequence, and the event sets the
// edit command takes), walked with the safe reads.
#pragma once
#include "core/peek.h"

// One host event, as the host copies it.
struct automate_event {
    int64_t tick;
    uint32_t type; // low byte: 2 automation, 3 note; 0x100 an anchor point
    uint32_t pad0;
    uint32_t target;
    float value;
    uint32_t param;
    uint32_t more[7];
};
static_assert(sizeof(automate_event) == 56, "the host copies 56-byte events");

// An event set the host fills: an empty ordered tree (compare word, header node, count).
struct automate_set {
    uint64_t compare;
    uint32_t colour;
    uint32_t pad0;
    uint64_t parent; // the root
    uint64_t left;
    uint64_t right;
    uint64_t count;
};
static_assert(sizeof(automate_set) == 48, "the host's ordered set is 48 bytes");

inline void automate_set_init(automate_set* s) {
    *s = automate_set{};
    const uint64_t header = reinterpret_cast<uint64_t>(s) + 8;
    s->left = header;
    s->right = header;
}

// An event list's tree: header node at 104, first node at 120, last at 128, count at 136.
constexpr uint64_t k_list_header = 104;
constexpr uint64_t k_list_first = 120;
constexpr uint64_t k_list_last = 128;
constexpr uint64_t k_list_count = 136;

// The next node in tick order; 0 at the end (the header, a null or an unreadable pointer).
inline uint64_t automate_node_next(uint64_t node, uint64_t header) {
    uint64_t r = zov_peek_ptr(node + 24);
    if (r) {
        for (int i = 0; i < 64; i++) {
            const uint64_t l = zov_peek_ptr(r + 16);
            if (!l) break;
            r = l;
        }
        return r == header ? 0 : r;
    }
    uint64_t p = zov_peek_ptr(node + 8);
    for (int i = 0; i < 64 && p && p != header && zov_peek_ptr(p + 24) == node; i++) {
        node = p;
        p = zov_peek_ptr(p + 8);
    }
    return p == header ? 0 : p;
}

// The node before, for walks from the last event backwards.
inline uint64_t automate_node_prev(uint64_t node, uint64_t header) {
    uint64_t l = zov_peek_ptr(node + 16);
    if (l) {
        for (int i = 0; i < 64; i++) {
            const uint64_t r = zov_peek_ptr(l + 24);
            if (!r) break;
            l = r;
        }
        return l == header ? 0 : l;
    }
    uint64_t p = zov_peek_ptr(node + 8);
    for (int i = 0; i < 64 && p && p != header && zov_peek_ptr(p + 16) == node; i++) {
        node = p;
        p = zov_peek_ptr(p + 8);
    }
    return p == header ? 0 : p;
}

// A walk over one list: first() then next() until it gives 0; at most `count` nodes.
struct automate_walk {
    uint64_t header;
    uint64_t node;
    int64_t left;
};

inline automate_walk automate_walk_begin(uint64_t list, bool backwards = false) {
    automate_walk w{0, 0, 0};
    if (!list) return w;
    int64_t count = 0;
    if (zov_peek_mem(list + k_list_count, &count, 8) != 0 || count <= 0) return w;
    w.header = list + k_list_header;
    w.node = zov_peek_ptr(list + (backwards ? k_list_last : k_list_first));
    if (w.node == w.header) w.node = 0;
    w.left = count;
    return w;
}

// The current event into ev; false when the walk is over or the node is unreadable.
inline bool automate_walk_event(const automate_walk& w, automate_event* ev) {
    if (!w.node || w.left <= 0) return false;
    return zov_peek_mem(w.node + 32, ev, sizeof *ev) == 0;
}

inline void automate_walk_next(automate_walk& w, bool backwards = false) {
    if (!w.node) return;
    w.left--;
    w.node = w.left > 0 ? (backwards ? automate_node_prev(w.node, w.header)
                                     : automate_node_next(w.node, w.header))
                        : 0;
}

#include "core/hostcall.h"
#include "core/uijob.h"

// One pending job of a kind, posted in the common form whose manager copies the whole job.
inline int automate_post_all(ui_once& flag, void (*invoker)(void*)) {
    if (flag.posted.exchange(1, std::memory_order_acq_rel)) return 0;
    if (!g_hc.ui_post) {
        flag.posted.store(0, std::memory_order_release);
        return -1;
    }
    ui_job job{{0, 0}, zov_job_copy_all, invoker};
    g_hc.ui_post(&job);
    return 1;
}
