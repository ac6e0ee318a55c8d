// Accessors read from many threads while setters and the save step run (run under TSan too).
#include "screen/settings.h"
#include "sdcard.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

TEST(SettingsThreads, ReadersSeeWholeValuesWhileSettersAndSaverRun) {
    sd_card sd;
    write_file(sd.conf(), "tunerpad7=1\n");
    settings_load();
    // The two folders differ in length and in text, so a copy read halfway through a change equals
    // neither and counts as bad.
    const std::string dir_a = sd.root.dir + "/data/UserContent/" + std::string(40, 'a');
    const std::string dir_b = sd.mount + "/" + std::string(30, 'b');
    const std::string tpl = sd.root.dir + "/data/UserContent/Projects/x.xpj";
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};

    std::vector<std::thread> threads;
    for (int r = 0; r < 3; r++)
        threads.emplace_back([&] {
            // No folder above 109 characters is accepted, so a copy of dir_a or dir_b is not cut
            // here.
            char buf[128];
            while (!stop.load()) {
                int tail = settings_resample_tail();
                if (tail < 0 || tail > 10) bad++;
                int bright = settings_pad_brightness();
                if (bright % 25 || bright < 25 || bright > 100) bad++;
                int rows = settings_tv_rows();
                if (rows != 8 && rows != 6 && rows != 4) bad++;
                // The results of these calls are not checked; they run alongside the setters so
                // that TSan can see a data race.
                settings_follow_playhead();
                settings_fx_hidden(3);
                settings_name_hidden(3, 25);
                __atomic_load_n(settings_mute_type_addr(), __ATOMIC_RELAXED);
                settings_home_dir(buf, sizeof buf);
                if (buf[0] && dir_a != buf && dir_b != buf) bad++;
                settings_template(buf, sizeof buf);
                if (buf[0] && tpl != buf) bad++;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 4000; i++) {
            settings_set_resample_tail(i % 11);
            settings_set_row_value(46, i % 4);
            settings_set_row_value(25, i % 3);
            settings_set_follow_playhead(i & 1);
            settings_mask_flip(SETTINGS_MASK_FX, i % 28);
            settings_set_dir(SETTINGS_DIR_HOME, i & 1 ? dir_a.c_str() : dir_b.c_str());
            // Sets the template at 0, 1000, 2000 and 3000 and clears it at 500, 1500, 2500 and
            // 3500, so readers must accept an empty one.
            if (i % 500 == 0) settings_set_template(i % 1000 ? "" : tpl.c_str());
        }
    });
    threads.emplace_back([&] {
        for (uint64_t t = 0; !stop.load(); t += 30) {
            settings_save_tick(t);
            std::this_thread::yield();
        }
    });
    // Index 3 is the setter, the one thread that ends by itself. The others run until stop is set,
    // so it is joined first and skipped in the loop.
    threads[3].join();
    stop.store(true);
    for (size_t i = 0; i < threads.size(); i++)
        if (i != 3) threads[i].join();
    EXPECT_EQ(bad.load(), 0);
    // The last values reach the file.
    settings_save_tick(UINT64_MAX / 2);
    settings_save();
    // The last round is i = 3999: odd, so the folder is dir_a, and 3999 % 11 gives rstail=6.
    EXPECT_NE(read_file(sd.conf()).find("homedir=" + dir_a + "\n"), std::string::npos);
    EXPECT_NE(read_file(sd.conf()).find("rstail=" + std::to_string(3999 % 11) + "\n"), std::string::npos);
}
