// A fake host for the automation modules: event lists as the host's ordered trees, the event
// and edit functions, the getter and setters, drum tracks and programs at their field offsets.
#pragma once
#include "fakehost.h"
#include "stepedit/automate.h"
#include "stepedit/automate_list.h"

#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

struct by_tick {
    bool operator()(const automate_event& a, const automate_event& b) const {
        return a.tick < b.tick;
    }
};
using event_tree = std::multiset<automate_event, by_tick>;

// A track's events in one sequence: the tree at 96 (header 104 ... count 136), the node list
// the restore reads at 168.
struct host_list {
    char pad[96];
    event_tree tree;
    char pad2[24];
    std::list<uint64_t> nodes;
};

automate_event auto_ev(int64_t tick, uint32_t target, uint32_t param, float value,
                       bool anchor = false);
automate_event note_ev(int64_t tick, int note);

// Objects in plain memory: a program, a track and a sequence at the host's field offsets.
struct world {
    fake_host h;
    std::vector<void*> blocks;
    std::vector<host_list*> lists;
    std::map<std::pair<uint64_t, uint64_t>, host_list*> list_of; // (sequence, track)
    std::map<std::tuple<uint64_t, uint32_t, uint32_t>, float> params;
    std::vector<std::string> calls;
    uint64_t project = 0, seq = 0, ctl = 0, writer = 0;
    std::vector<uint64_t> seqs;   // sequences 0..n-1 of the project
    std::vector<uint64_t> tracks; // the drum tracks
    int edit_fails = 0;
    int edits = 0;
    std::string last_name;
    std::vector<automate_event> last_removed, last_added;
    float insert_param[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    uint64_t insert_fx[4] = {};

    uint64_t block(size_t n);
    uint64_t new_program(float volume);
    uint64_t new_track(uint64_t program, const char* name);
    uint64_t new_sequence(int64_t length);
    host_list* list(uint64_t sequence, uint64_t track);
    void run_ui();
};

world& W();
void world_setup();
void world_teardown();

inline void put64(uint64_t a, uint64_t v) { memcpy(reinterpret_cast<void*>(a), &v, 8); }
inline void put32(uint64_t a, uint32_t v) { memcpy(reinterpret_cast<void*>(a), &v, 4); }
inline void putf(uint64_t a, float v) { memcpy(reinterpret_cast<void*>(a), &v, 4); }
inline float getf(uint64_t a) {
    float v;
    memcpy(&v, reinterpret_cast<void*>(a), 4);
    return v;
}
inline uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
std::vector<automate_event> lane(host_list* l, uint32_t target, uint32_t param);
