/*
 * Checks how zov_log appends to its file and rotates it. Text goes in as formatted; when the file
 * is then longer than 0x200000 bytes it becomes the old generation, and a new one starts with a
 * header naming the process. Each test creates its test_root before it asks for a path, lays the
 * files it needs, logs, and reads the result back.
 */
#include "core/log.h"
#include "core/paths.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(Log, WritesTextUnchangedAndAppends) {
    test_root root;
    zov_log("init: base=0x%lx\n", 0x5000ul);
    zov_log("padmix: closed%s\n", "");
    EXPECT_EQ(log_text(), "init: base=0x5000\npadmix: closed\n");
}

TEST(Log, OversizedFileAtStartRotatesAfterFirstLine) {
    test_root root;
    write_file(zov_path(ZOV_PATH_LOG), std::string(0x200001, 'x'));
    zov_log("first: line\n");
    std::string old = read_file(zov_path(ZOV_PATH_LOG_OLD));
    // "first: line\n" is 12 bytes long and goes into the oversized file before that file is moved.
    EXPECT_EQ(old.size(), 0x200001u + 12);
    EXPECT_EQ(old.substr(old.size() - 12), "first: line\n");
    std::string now = log_text();
    EXPECT_EQ(now, "=== brinzo log continued pid=" + std::to_string(getpid()) + " ===\n");
    zov_log("next: line\n");
    EXPECT_EQ(log_text(), now + "next: line\n");
}

TEST(Log, ExactlyTwoMebibytesDoesNotRotate) {
    test_root root;
    // Four bytes short of the limit, so "abcd" fills the file to exactly 0x200000, which is still
    // allowed.
    write_file(zov_path(ZOV_PATH_LOG), std::string(0x200000 - 4, 'x'));
    zov_log("abcd");
    EXPECT_EQ(access(zov_path(ZOV_PATH_LOG_OLD), F_OK), -1);
    EXPECT_EQ(log_text().size(), 0x200000u);
}

TEST(Log, EmptyFormatStillTriggersRotation) {
    test_root root;
    write_file(zov_path(ZOV_PATH_LOG), std::string(0x200001, 'y'));
    zov_log("%s", "");
    // The size is unchanged: no text was added, yet the length was checked.
    EXPECT_EQ(read_file(zov_path(ZOV_PATH_LOG_OLD)).size(), 0x200001u);
    EXPECT_EQ(log_text().rfind("=== brinzo log continued pid=", 0), 0u);
}

TEST(Log, FailedRenameTruncatesAndKeepsNoGeneration) {
    test_root root;
    // A directory in the old generation's place makes the rename fail.
    mkdir(zov_path(ZOV_PATH_LOG_OLD), 0755);
    write_file(zov_path(ZOV_PATH_LOG_OLD) + std::string("/keep"), "k");
    write_file(zov_path(ZOV_PATH_LOG), std::string(0x200001, 'z'));
    zov_log("x: y\n");
    // With no rename possible the log is emptied instead, and the line just written goes with it.
    EXPECT_EQ(log_text(), "=== brinzo log continued pid=" + std::to_string(getpid()) + " ===\n");
    struct stat st;
    ASSERT_EQ(stat(zov_path(ZOV_PATH_LOG_OLD), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Log, RefusesToFollowASymlink) {
    test_root root;
    std::string target = root.path("elsewhere");
    write_file(target, "");
    ASSERT_EQ(symlink(target.c_str(), zov_path(ZOV_PATH_LOG)), 0);
    zov_log("secret: nothing\n");
    EXPECT_EQ(read_file(target), "");
}
