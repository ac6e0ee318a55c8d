// Random project names: word tables, an xorshift draw, and the project save screen's B3.
#include "files/namegen.h"

#include "core/dispatch.h"
#include "core/hostcall.h"
#include "core/log.h"
#include "core/uijob.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <sys/syscall.h>

#include "core/context.h"

namespace {

const char* const k_nouns[160] = {
    "Heart", "Fire", "River", "Ocean", "Mountain", "Desert", "Highway", "Street", "City",
    "Garden", "Window", "Mirror", "Shadow", "Ghost", "Stranger", "Lover", "Dream", "Daydream",
    "Memory", "Promise", "Secret", "Season", "Summer", "Winter", "Morning", "Evening", "Midnight",
    "Sunrise", "Sunset", "Horizon", "Moon", "Sun", "Star", "Comet", "Planet", "Satellite",
    "Signal", "Static", "Echo", "Pulse", "Rhythm", "Melody", "Song", "Chorus", "Anthem",
    "Lullaby", "Ballad", "Groove", "Engine", "Machine", "Motor", "Wire", "Radio", "Telephone",
    "Letter", "Postcard", "Photograph", "Picture", "Painting", "Canvas", "Diamond", "Pearl",
    "Crown", "Throne", "Kingdom", "Empire", "Island", "Harbor", "Lighthouse", "Bridge", "Tunnel",
    "Station", "Train", "Airplane", "Rocket", "Ship", "Sail", "Anchor", "Compass", "Map", "Storm",
    "Thunder", "Lightning", "Rain", "Snow", "Wind", "Breeze", "Fog", "Smoke", "Ashes", "Ember",
    "Flame", "Spark", "Candle", "Lantern", "Light", "Wave", "Tide", "Undertow", "Current",
    "Stream", "Waterfall", "Rose", "Lily", "Orchid", "Forest", "Meadow", "Valley", "Canyon",
    "Cliff", "Shore", "Beach", "Paradise", "Heaven", "Wonderland", "Labyrinth", "Maze", "Puzzle",
    "Riddle", "Mystery", "Gravity", "Velocity", "Silence", "Noise", "Fever", "Hunger", "Thirst",
    "Wildfire", "Heartbeat", "Lifeline", "Daylight", "Moonlight", "Starlight", "Twilight",
    "Sunshine", "Afterglow", "Skyline", "Rooftop", "Alley", "Avenue", "Boulevard", "Parade",
    "Carnival", "Circus", "Holiday", "Weekend", "Getaway", "Escape", "Journey", "Voyage", "Exit",
    "Homecoming", "Reverie", "Mirage", "Illusion", "Paradox", "Rebel", "Runaway", "Outsider",
    "Drifter",
};
const char* const k_plurals[80] = {
    "Hearts", "Ghosts", "Shadows", "Strangers", "Lovers", "Dreams", "Memories", "Promises",
    "Secrets", "Seasons", "Stars", "Comets", "Planets", "Signals", "Echoes", "Waves", "Rivers",
    "Oceans", "Mountains", "Streets", "Cities", "Gardens", "Windows", "Mirrors", "Diamonds",
    "Pearls", "Crowns", "Kingdoms", "Islands", "Bridges", "Tunnels", "Trains", "Rockets", "Ships",
    "Anchors", "Maps", "Storms", "Clouds", "Flames", "Sparks", "Candles", "Lanterns", "Lights",
    "Roses", "Lilies", "Wolves", "Lions", "Tigers", "Horses", "Birds", "Ravens", "Doves",
    "Butterflies", "Fireflies", "Angels", "Demons", "Saints", "Sinners", "Kings", "Queens",
    "Thieves", "Rebels", "Runaways", "Outsiders", "Drifters", "Dancers", "Machines", "Engines",
    "Radios", "Letters", "Postcards", "Photographs", "Colors", "Voices", "Footsteps",
    "Heartbeats", "Daydreams", "Fireworks", "Sirens", "Bells",
};
const char* const k_adjectives[126] = {
    "Velvet", "Golden", "Silver", "Hollow", "Broken", "Quiet", "Electric", "Neon", "Faded",
    "Wild", "Lonely", "Distant", "Burning", "Frozen", "Silent", "Bitter", "Sweet", "Restless",
    "Endless", "Secret", "Paper", "Glass", "Crystal", "Midnight", "Summer", "Winter", "Autumn",
    "Sunday", "Lazy", "Heavy", "Gentle", "Fragile", "Little", "Lost", "Last", "First", "Final",
    "Hidden", "Open", "Empty", "Strange", "Perfect", "Simple", "Slow", "Fast", "Late", "Early",
    "Bright", "Dark", "Pale", "Blue", "Red", "Green", "Black", "White", "Grey", "Violet", "Amber",
    "Scarlet", "Crimson", "Cold", "Warm", "Bleeding", "Shining", "Falling", "Rising", "Running",
    "Sleeping", "Dancing", "Drifting", "Wandering", "Glowing", "Fading", "Forgotten", "Borrowed",
    "Stolen", "Painted", "Twisted", "Tangled", "Shattered", "Gilded", "Rusty", "Dusty", "Salty",
    "Smoky", "Misty", "Stormy", "Sunny", "Rainy", "Cloudy", "Starry", "Lucky", "Crazy", "Holy",
    "Easy", "Honest", "Brave", "Proud", "Tender", "Sacred", "Savage", "Mellow", "Lucid", "Hazy",
    "Static", "Analog", "Cosmic", "Lunar", "Solar", "Urban", "Northern", "Southern", "Eastern",
    "Western", "Ancient", "Modern", "Future", "Royal", "Hungry", "Sleepless", "Weightless",
    "Fearless", "Careless", "Wicked", "Nameless", "Timeless",
};
const char* const k_ing[24] = {
    "Chasing", "Following", "Finding", "Losing", "Holding", "Breaking", "Burning", "Catching",
    "Riding", "Crossing", "Painting", "Touching", "Feeling", "Leaving", "Fighting", "Shaking",
    "Raising", "Facing", "Counting", "Burying", "Stealing", "Waking", "Lighting", "Calling",
};
const char* const k_verbs[24] = {
    "Chase", "Follow", "Find", "Lose", "Hold", "Break", "Burn", "Catch", "Ride", "Cross", "Paint",
    "Touch", "Feel", "Leave", "Fight", "Shake", "Raise", "Face", "Count", "Bury", "Steal", "Wake",
    "Light", "Call",
};
const char* const k_nature[40] = {
    "Sun", "Moon", "Stars", "Sky", "Light", "Fire", "Flame", "Storm", "Rain", "Wind", "Wave",
    "Tide", "River", "Ocean", "Road", "Highway", "Line", "Border", "Bridge", "Night", "Dawn",
    "Sunrise", "Sunset", "Horizon", "Silence", "Feeling", "Dream", "Ghost", "Shadow", "Signal",
    "Beat", "Rhythm", "Thunder", "Lightning", "City", "Crown", "Diamond", "Heart", "Mirror",
    "Clock",
};
const char* const k_of_heads[32] = {
    "Ghosts", "Echoes", "Shadows", "Days", "Nights", "Songs", "Children", "Kings", "Queens",
    "Prisoners", "Ruins", "Rivers", "Streets", "Tales", "Letters", "Dreams", "City", "Kingdom",
    "Heart", "Edge", "End", "Sound", "Colors", "Taste", "Garden", "Island", "Temple", "Sea",
    "House", "Age", "Queen", "Lord",
};
const char* const k_of_tails[48] = {
    "Summer", "Winter", "Spring", "Autumn", "Midnight", "Yesterday", "Tomorrow", "Tonight",
    "Sunday", "Monday", "Friday", "Saturday", "December", "June", "July", "May", "Gold", "Silver",
    "Glass", "Stone", "Paper", "Smoke", "Fire", "Water", "Steel", "Velvet", "Neon", "Chrome",
    "Light", "Love", "Youth", "Freedom", "Silence", "Thunder", "Rain", "Dust", "Ashes", "Dreams",
    "Ghosts", "Stars", "Heaven", "Paradise", "Desire", "Wonder", "Gravity", "Tides", "Echoes",
    "Shadows",
};

constexpr size_t k_max_name = 20;

uint64_t g_state;
char g_previous[k_max_name + 1];
std::atomic<int> g_shift_seen{0};
std::atomic<int> g_b3_consumed{0};
int g_debug;
uint64_t g_base;

using widget_text_fn = void (*)(uint64_t widget, const host_string* text);
using field_text_fn = void (*)(uint64_t field, const host_string* text, uint64_t one);
using field_fn = void (*)(uint64_t field);
using field_flag_fn = void (*)(uint64_t field, uint64_t one);
widget_text_fn g_widget_text;
field_text_fn g_field_text;
field_fn g_follow1, g_follow3, g_follow4;
field_flag_fn g_follow2;

const namegen_services k_services = {context_project_save_object, context_project_save_active,
                                     context_note_repeat_active, context_question_active};
const namegen_services* g_svc = &k_services;

int ask0(int (*fn)()) { return fn ? fn() : 0; }

uint64_t save_screen() { return g_svc->project_save_object ? g_svc->project_save_object() : 0; }

uint32_t draw() {
    if (g_state == 0) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        g_state = (uint64_t)ts.tv_nsec ^ 0x9E3779B97F4A7C15ull ^ ((uint64_t)ts.tv_sec * 1000000007ull);
    }
    uint64_t s = g_state;
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    g_state = s;
    return (uint32_t)((s * 0x2545F4914F6CDD1Dull) >> 32);
}

uint32_t pick(uint32_t n) { return draw() % n; }

void attempt(char* out, size_t size) {
    const uint32_t d = pick(100);
    if (d < 25) {
        if (pick(4) != 0)
            snprintf(out, size, "%s", k_nouns[pick(160)]);
        else
            snprintf(out, size, "%s", k_plurals[pick(80)]);
        return;
    }
    if (d < 75) {
        const uint32_t g = pick(100);
        if (g < 55) {
            const char* a = k_adjectives[pick(126)];
            snprintf(out, size, "%s %s", a, k_nouns[pick(160)]);
        } else if (g < 70) {
            const char* a = k_adjectives[pick(126)];
            snprintf(out, size, "%s %s", a, k_plurals[pick(80)]);
        } else if (g < 80) {
            snprintf(out, size, "The %s", k_nouns[pick(160)]);
        } else if (g < 85) {
            snprintf(out, size, "The %s", k_plurals[pick(80)]);
        } else {
            const char* v = k_ing[pick(24)];
            snprintf(out, size, "%s %s", v, k_plurals[pick(80)]);
        }
        return;
    }
    const uint32_t h = pick(100);
    const uint32_t v = pick(24);
    if (h < 35) {
        const char* a = k_adjectives[pick(126)];
        snprintf(out, size, "The %s %s", a, k_nouns[pick(160)]);
    } else if (h < 55) {
        snprintf(out, size, "%s the %s", k_verbs[v], k_nature[pick(40)]);
    } else if (h < 70) {
        snprintf(out, size, "%s the %s", k_ing[v], k_nature[pick(40)]);
    } else {
        const char* head = k_of_heads[pick(32)];
        snprintf(out, size, "%s of %s", head, k_of_tails[pick(48)]);
    }
}

void set_text(uint64_t widget, const char* text) {
    host_string s;
    hostcall_string_make(&s, text);
    g_widget_text(widget, &s);
    hostcall_string_free(&s);
}

void label_job(void* data) {
    const int held = (int)reinterpret_cast<const uint64_t*>(data)[0];
    const uint64_t screen = save_screen();
    if (!screen || !g_widget_text) return;
    set_text(screen + namegen_off::b3_widget, held ? "Random" : "Do It!");
}

void name_job(void*) {
    const uint64_t screen = save_screen();
    if (!screen || !g_field_text) return;
    char name[k_max_name + 1];
    namegen_make(name, sizeof name);
    const uint64_t field = screen + namegen_off::name_field;
    host_string s;
    hostcall_string_make(&s, name);
    g_field_text(field, &s, 1);
    hostcall_string_free(&s);
    g_follow1(field);
    g_follow2(field, 1);
    g_follow3(field);
    g_follow4(screen);
    if (g_debug) zov_log("namegen: \"%s\" tid=%ld\n", name, (long)syscall(SYS_gettid));
}



} // namespace

const namegen_table namegen_words[8] = {
    {k_nouns, 160}, {k_plurals, 80}, {k_adjectives, 126}, {k_ing, 24},
    {k_nature, 40}, {k_verbs, 24},   {k_of_heads, 32},    {k_of_tails, 48},
};

int namegen_make(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    char name[64];
    do {
        attempt(name, sizeof name);
    } while (strlen(name) > k_max_name || strcmp(name, g_previous) == 0);
    memcpy(g_previous, name, strlen(name) + 1); // at most 20 characters here
    return snprintf(buffer, size, "%s", name);
}

int namegen_note(int note, int velocity, int shift) {
    if (!g_base) return 0;
    if (note == cs::shift) {
        const int held = velocity > 0;
        if (g_shift_seen.exchange(held) != held && save_screen())
            ui_job_post(label_job, (uint64_t)held);
        return 0;
    }
    if (note != cs::b3) return 0;
    if (velocity == 0) return g_b3_consumed.exchange(0);
    if (!shift || !ask0(g_svc->project_save_active) || ask0(g_svc->note_repeat_active) ||
        ask0(g_svc->question_active))
        return 0;
    if (ui_job_post(name_job) != 0) return 0;
    g_b3_consumed.store(1);
    return 1;
}

void namegen_init(uint64_t base) {
    const char* v = getenv("BRINZO_DEBUG");
    g_debug = v && v[0] == '1';
    if (!base) return;
    g_widget_text = reinterpret_cast<widget_text_fn>(base + namegen_off::widget_text);
    g_field_text = reinterpret_cast<field_text_fn>(base + namegen_off::field_text);
    g_follow1 = reinterpret_cast<field_fn>(base + namegen_off::follow1);
    g_follow2 = reinterpret_cast<field_flag_fn>(base + namegen_off::follow2);
    g_follow3 = reinterpret_cast<field_fn>(base + namegen_off::follow3);
    g_follow4 = reinterpret_cast<field_fn>(base + namegen_off::follow4);
    g_base = base;
}

void namegen_set_services_for_test(const namegen_services* s) { g_svc = s ? s : &k_services; }

void namegen_set_state_for_test(uint64_t state, const char* previous) {
    g_state = state;
    snprintf(g_previous, sizeof g_previous, "%s", previous ? previous : "");
    g_shift_seen.store(0);
    g_b3_consumed.store(0);
}

uint64_t namegen_state() { return g_state; }
