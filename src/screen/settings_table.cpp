// The fixed settings table and the storage of the values, which hold their defaults from the
// first instant (constant-initialised), before start-up reads the file.
#include "screen/settings_store.h"

namespace {

// A row's value is a position in its name list, so the order here is the meaning: 0 is "Internal",
// 2 is "Last Used". Moving an entry changes what an already stored number selects. Both "Start
// Drive" rows share this list.
constexpr const char* k_drive[] = {"Internal", "External", "Last Used"};
// Here 0 is "Off", while the next list puts "On" at 0. Linking a row to the other list inverts its
// meaning: "linkslices" defaults to 1 and starts On, "countinstart" defaults to 0 and also starts
// On.
constexpr const char* k_off_on[] = {"Off", "On"};
constexpr const char* k_on_off[] = {"On", "Off"};
// The shortcut rows share these nine positions. The default 8 of "Shift+Pad 7" therefore selects
// "Tuner", and the default 0 of most others selects "Stock".
constexpr const char* k_shortcut[] = {"Stock", "View Follow", "Count-In", "Pad View", "Mixer",
                                      "Off",   "Input Config", "Pad FX",  "Tuner"};
// The null holds position 2 so that 3 to 8 keep the meanings they have in k_shortcut. "Count-In"
// sits at 0 here instead. Code that prints or steps through the names has to expect null entries.
constexpr const char* k_shiftpad4[] = {"Count-In", "View Follow", nullptr,  "Pad View", "Mixer",
                                       "Off",      "Input Config", "Pad FX", "Tuner"};
// Same numbering again with more gaps: only 0, 3, 4, 5 and 7 have names. The row's default of 3 is
// "Pad View"; closing the gaps would turn it into "Off".
constexpr const char* k_shiftsample[] = {"Input Config", nullptr, nullptr, "Pad View", "Mixer",
                                         "Off",          nullptr, "Pad FX", nullptr};
// Named positions are 0, 3, 4 and 6, and the default of 4 is "Mixer". The trailing nulls keep the
// length at nine, like k_shortcut.
constexpr const char* k_padfxbutton[] = {"Pad FX", nullptr,        nullptr, "Pad View", "Mixer",
                                         nullptr,  "Input Config", nullptr, nullptr};
constexpr const char* k_samplehome[] = {"Last Used", "Home Folder"};
constexpr const char* k_sspads[] = {"Preview", "Own Riruve"};
// Also used by the "knobvalues" row, so a changed word shows up in both settings.
constexpr const char* k_zerosnap[] = {"Stock", "Always"};
constexpr const char* k_chopwarn[] = {"After Edits", "Always"};
// The value is the position, not the printed number: 0 means "16" and 3 means "128".
constexpr const char* k_thrmax[] = {"16", "32", "64", "128"};
constexpr const char* k_samplename[] = {"Pad", "Track", "Sequence"};
constexpr const char* k_keys[] = {"All Pads", "Selected Pad"};
constexpr const char* k_keyschops[] = {"Slices", "Pitch"};
constexpr const char* k_tvlabels[] = {"T01", "Name"};
constexpr const char* k_tvrows[] = {"8", "6", "4"};
constexpr const char* k_pvrows[] = {"8", "4"};
constexpr const char* k_pvgrid[] = {"1/8", "1/16", "1/32"};
// Playhead is 0 here but 1 in k_follow, so the two values can't be compared or copied directly.
constexpr const char* k_steppos[] = {"Playhead", "Cursor"};
constexpr const char* k_triplets[] = {"Show", "Hide"};
constexpr const char* k_grid[] = {"Toggle", "On", "Off"};
constexpr const char* k_mutetype[] = {"Audio", "Event"};
constexpr const char* k_songpads[] = {"Stock", "Quick Add"};
// "Off" is 1 here, so a plain non-zero test doesn't mean on.
constexpr const char* k_eraseall[] = {"On", "Off", "Last Used"};
constexpr const char* k_mixeropens[] = {"Pad inserts", "Ch. Mixer", "Last Used"};
constexpr const char* k_monitor[] = {"Off", "On", "Warn Only"};
// Position 1 is 25% here but 50% in k_pad; the two brightness values are not interchangeable,
// though 3 is 100% in both.
constexpr const char* k_screen[] = {"13%", "25%", "50%", "100%"};
constexpr const char* k_pad[] = {"25%", "50%", "75%", "100%"};
constexpr const char* k_pad8[] = {"MIDI Config", "Settings"};
constexpr const char* k_shiftpadfx[] = {"Flex Beat", "Pad FX"};
constexpr const char* k_resample[] = {"Seq", "Pad"};
constexpr const char* k_faderstep[] = {"Nudge", "Same"};
constexpr const char* k_follow[] = {"Cursor", "Playhead"};

// The count tells the row kinds apart: -1 for a header, 0 for a page, positive for a row with a
// value.
constexpr settings_row header(const char* label) { return {label, nullptr, -1, nullptr, 0}; }
constexpr settings_row page(const char* label) { return {label, nullptr, 0, nullptr, 0}; }
// Taking the array by reference lets the compiler deduce N, so the count follows the list when
// entries are added, null ones included. def must lie between 0 and N - 1.
template <int N>
constexpr settings_row named(const char* label, const char* key, const char* const (&names)[N], int def) {
    return {label, key, N, names, def};
}
// With no name list the count has to be given by hand, and names stays null. "scaleoct" has a
// count of 5 and starts at 2.
constexpr settings_row number(const char* label, const char* key, int count, int def) {
    return {label, key, count, nullptr, def};
}

// A row's position is also its index in g_settings.v, headers and pages included, so inserting a
// row shifts the index of each later one. Labels may repeat, as "Start Drive" does; the keys
// differ. Extra rows beyond k_settings_rows fail to compile, but a shortfall leaves blank rows
// with a null label and count 0.
constexpr settings_row k_rows[k_settings_rows] = {
    header("PROJECT"),
    page("Default Template"),
    named("Start Drive", "projstorage", k_drive, 2),
    page("Sequence Preset Names"),
    page("Track Preset Names"),
    page("Submix Preset Names"),
    page("Pad Preset Names"),
    header("RIRUVE BROWSER"),
    named("Start Drive", "storage", k_drive, 2),
    named("Riruve Select Opens", "samplehome", k_samplehome, 0),
    page("Home Folder"),
    named("Riruve Select Pads Play", "sspads", k_sspads, 0),
    named("Fader Scrolls List", "faderscroll", k_off_on, 1),
    header("RIRUVE"),
    named("Snap to Zero Crossing", "zerosnap", k_zerosnap, 0),
    named("Link Slices Default", "linkslices", k_off_on, 1),
    named("Ask Before Rechop", "chopwarn", k_chopwarn, 0),
    named("Threshold Max Slices", "thrmax", k_thrmax, 0),
    named("Ask Before Erase Pad", "askerasepad", k_off_on, 0),
    named("Pad EQ", "killeq", k_off_on, 1),
    named("Riruve Screen Name", "samplename", k_samplename, 0),
    named("MIDI Keyboard Plays", "keysdefault", k_keys, 1),
    named("MIDI Keys on Chop Pad", "keyschops", k_keyschops, 0),
    header("SEQUENCE"),
    named("Track View Labels", "tvlabels", k_tvlabels, 0),
    named("Track View Rows", "tvrows", k_tvrows, 0),
    named("Pad View Rows", "pvrows", k_pvrows, 0),
    named("Pad View Grid", "pvgrid", k_pvgrid, 1),
    named("Position Shows", "steppos", k_steppos, 0),
    named("Triplet Grids", "qtriplets", k_triplets, 0),
    named("Count-In at Start", "countinstart", k_on_off, 0),
    named("Track Grid on Screen", "trkgrid", k_grid, 0),
    named("Seq Grid on Screen", "seqgrid", k_grid, 0),
    named("Mute Type", "mutetype", k_mutetype, 0),
    named("Song Pads", "songpads", k_songpads, 0),
    header("FX & AUTOMATION"),
    page("Knob FX List"),
    page("Insert FX List"),
    named("FX Categories", "fxcats", k_on_off, 0),
    named("Erase All Starts", "eraseallmode", k_eraseall, 1),
    named("Mixer Opens On", "mixeropens", k_mixeropens, 2),
    header("SYSTEM"),
    page("Shortcuts"),
    named("CPU/RAM Monitor", "monitor", k_monitor, 0),
    named("Show Knob Values", "knobvalues", k_zerosnap, 0),
    named("Screen Brightness", "screenlevel", k_screen, 3),
    named("Pad Brightness", "padlevel", k_pad, 3),
    named("Shift+Pad 1", "shiftpad1", k_shortcut, 0),
    named("Shift+Pad 2", "shiftpad2", k_shortcut, 0),
    named("Shift+Pad 3", "shiftpad3", k_shortcut, 0),
    named("Shift+Pad 4", "shiftpad4", k_shiftpad4, 0),
    named("Shift+Pad 5", "shiftpad5", k_shortcut, 0),
    named("Shift+Pad 6", "shiftpad6", k_shortcut, 0),
    named("Shift+Pad 7", "shiftpad7", k_shortcut, 8),
    named("Shift+Pad 8", "pad8opens", k_pad8, 0),
    named("Shift+Pad 12", "shiftpad12", k_shortcut, 0),
    named("Shift+Pad 13", "shiftpad13", k_shortcut, 0),
    named("Shift+Pad 14", "shiftpad14", k_shortcut, 0),
    named("Shift+Pad 15", "shiftpad15", k_shortcut, 0),
    named("Shift+Riruve", "shiftsample", k_shiftsample, 3),
    named("PAD FX", "padfxbutton", k_padfxbutton, 4),
    named("Shift+PAD FX", "shiftpadfx", k_shiftpadfx, 0),
    named("Resample", "resample", k_resample, 0),
    named("To Seq", "toseq", k_off_on, 0),
    named("Erase All last", "eraselast", k_off_on, 0),
    named("Looper", "overdub", k_off_on, 0),
    named("Fader in Step Edit", "faderstep", k_faderstep, 0),
    named("Abbreviate", "abbrev", k_off_on, 0),
    number("Scale", "scale", 2, 0),
    number("Scale Key", "scalekey", 12, 0),
    number("Scale Type", "scaletype", 10, 0),
    number("Scale Oct", "scaleoct", 5, 2),
    number("Chord", "chord", 10, 0),
    number("Arp", "arp", 9, 0),
    number("Arp Octaves", "arpocts", 4, 0),
    number("Scale Grid", "scalegrid", 2, 0),
    number("Export Mix", "xpmix", 2, 1),
    number("Export Stems", "xpstems", 2, 1),
    number("Export Master FX", "xpmfx", 2, 1),
    number("Export Tail", "xptail", 11, 0),
    number("Export Stems Same", "xpsame", 2, 0),
    number("Export BPM in Name", "xpbpm", 3, 0),
    number("Export Separator", "xpsep", 2, 0),
    named("Pad FX Fixed", "padfxfixed", k_off_on, 0),
    named("Follow", "follow", k_follow, 0),
    named("Resample Knob FX", "resamplekfx", k_on_off, 0),
    named("Track Grid Shown", "trkgridon", k_on_off, 0),
    named("Seq Grid Shown", "seqgridon", k_on_off, 0),
    number("Resample Tail", "rstail", 11, 2),
    named("Resample Pad FX", "resamplepfx", k_on_off, 0),
    number("Tuner Pad 7", "tunerpad7", 2, 1),
    named("Rear+USB", "rearusb", k_off_on, 0),
};

// Has to stay computable at compile time, because constinit on g_settings rejects a start value
// that needs code at run time.
constexpr settings_values make_defaults() {
    settings_values d{};
    // Copies by row number: the third row, "projstorage", puts its default 2 in v[2]. Header and
    // page rows put 0 in theirs.
    for (int i = 0; i < k_settings_rows; i++) d.v[i] = k_rows[i].def;
    return d;
}

} // namespace

// Constant-initialised: the defaults hold before any code of the library runs.
constinit settings_values g_settings = make_defaults();

// The table is static and constant, so the caller must not free it and may read it without a lock.
// The pointer carries no length and the table has no end marker; stop at k_settings_rows.
const settings_row* settings_table() { return k_rows; }
