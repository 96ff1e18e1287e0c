/*
 * Checks which directories the file manager accepts as app group containers, with two short tests
 * of bundle info entries and posted notifications at the end. The fixture points the shared file
 * manager at a fresh temporary runtime directory, and the tests below it prepare directories with
 * a chosen owner, mode or link before asking for a container. The outcome is then read from the
 * returned path, the error text, the captured log and the file system itself. Since the file
 * manager, bundle and notification center are shared objects, tests put back or clear what they
 * changed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/CFNotificationCenter.h"
#include "platform/foundation/FileManager.h"
#include "support/LogCapture.h"

using namespace platform::foundation;

namespace {

struct AppGroupContainerTest : ::testing::Test {
    std::string runtime;
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/pelorix-runtime-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        runtime = pattern;
        FileManager::defaultManager().setRuntimeDirectoryForTesting(runtime);
    }
    void TearDown() override {
        // The override is replaced before the directory goes away, so the shared file manager is
        // not left pointing at a deleted path.
        FileManager::defaultManager().setRuntimeDirectoryForTesting("");
        std::filesystem::remove_all(runtime);
    }
};

TEST_F(AppGroupContainerTest, SameIdentifierGivesTheSamePrivateDirectory) {
    auto path = FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier("group.com.example.app");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, runtime + "/pelorix-app-groups/group.com.example.app");
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions to
    // compare.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // The second request meets a directory that already exists, so this also shows that an
    // existing container of ours with mode 0700 is accepted.
    EXPECT_EQ(FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier("group.com.example.app"),
              path);
}

TEST_F(AppGroupContainerTest, IdentifiersThatWouldLeaveTheContainerAreRefused) {
    // Covers the empty name, both dot names, path separators, white space, and a length of 256,
    // one more than the 255 bytes that Linux file systems commonly allow for a single name.
    for (const std::string& identifier : std::vector<std::string>{"", ".", "..", "../escape", "a/b", "group name", "grp\n", std::string(256, 'a')}) {
        EXPECT_FALSE(FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier(identifier))
            << identifier;
    }
}

TEST_F(AppGroupContainerTest, AContainerOthersCanEnterIsNotUsed) {
    const std::string groups = runtime + "/pelorix-app-groups";
    ASSERT_EQ(::mkdir(groups.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((groups + "/shared").c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask: with 022, 0777 would become 0755. chmod is not, so it
    // sets the exact mode the case needs.
    ASSERT_EQ(::chmod((groups + "/shared").c_str(), 0777), 0);
    EXPECT_FALSE(FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier("shared"));
    // Nor one that is a link to somewhere else.
    ASSERT_EQ(::symlink("/tmp", (groups + "/linked").c_str()), 0);
    EXPECT_FALSE(FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier("linked"));
}

// A refused container is said in the file manager's own log, with the directory at fault and why;
// asked again and refused for the same reason, it adds nothing, and a usable container adds nothing.
TEST_F(AppGroupContainerTest, ARefusalIsSaidOnceInTheFileManagersOwnLog) {
    // The capture has to exist before the first request, because the refusal is logged only then.
    pelorix::testing::LogCapture log(FileManager::log());
    const std::string groups = runtime + "/pelorix-app-groups";
    ASSERT_EQ(::mkdir(groups.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((groups + "/shared").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((groups + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/tmp", (groups + "/linked").c_str()), 0);

    // This is the whole expected log, compared after each of the three attempts, so a repeated
    // line would fail the second one.
    const std::vector<std::string> sharedRefused{"no app group container: " + groups +
                                                 "/shared has mode 755, not 0700"};
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string error;
        // The error text is filled in on every attempt, even when the log stays silent, so a
        // caller can always learn the reason.
        EXPECT_FALSE(FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier("shared", &error));
        EXPECT_EQ(error, groups + "/shared has mode 755, not 0700");
        EXPECT_EQ(log.messages(), sharedRefused);
    }
    // Stops the test here if the count is wrong, since the next line indexes the first record.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, platform::logging::Level::warning);

    // Another reason is said in its turn, once.
    EXPECT_FALSE(FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier("linked"));
    // The repeated request must add nothing, which leaves two messages in all: one for "shared"
    // and one for "linked".
    EXPECT_FALSE(FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier("linked"));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{sharedRefused[0], "no app group container: " + groups +
                                                                              "/linked is not a directory"}));
    EXPECT_TRUE(FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier("group.usable"));
    EXPECT_EQ(log.records().size(), 2u);
}

// The runtime directory itself (the fallback under /tmp can be made by anyone first) must be ours and
// 0700: otherwise its owner could swap in a listening socket of their own below it.
TEST_F(AppGroupContainerTest, ARuntimeDirectoryThatIsNotOursAndPrivateIsRefused) {
    // Giving a directory away with chown needs root. The first case's expected text also names uid
    // 0 as the current user, so it holds only when run as root.
    ASSERT_EQ(::geteuid(), 0u) << "needs root to give a directory to another user";
    // The expected reasons below spell this number out, so the two must be changed together.
    constexpr uid_t kNobody = 65534;
    const struct Case {
        const char* name;
        // An ASSERT that fails inside one of these functions returns from that function only; the
        // loop that called it carries on.
        std::function<void(const std::string& path)> make;
        const char* reason;
    } cases[] = {
        {"another user's, mode 0700",
         [](const std::string& path) {
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
             ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
         },
         "belongs to uid 65534, not to uid 0"},
        {"another user's, open to all",
         [](const std::string& path) {
             // This directory is wrong in both owner and mode. The expected reason names the
             // owner, so ownership is reported ahead of the mode.
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(path.c_str(), 01777), 0);
             ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
         },
         "belongs to uid 65534"},
        {"ours, but others may enter",
         [](const std::string& path) {
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
         },
         "has mode 755, not 0700"},
        {"a link to a private directory of ours",
         [this](const std::string& path) {
             // The target would be acceptable by itself, being ours and 0700, so only the link can
             // be the cause of the refusal.
             ASSERT_EQ(::mkdir((runtime + "/target").c_str(), 0700), 0);
             ASSERT_EQ(::symlink((runtime + "/target").c_str(), path.c_str()), 0);
         },
         "is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = runtime + "/base";
        // remove_all deletes a link without following it, so the link case's target needs a
        // removal of its own. Otherwise leftovers from one case could make the next mkdir fail.
        std::filesystem::remove_all(base);
        std::filesystem::remove_all(runtime + "/target");
        c.make(base);
        FileManager::defaultManager().setRuntimeDirectoryForTesting(base);
        std::string error;
        EXPECT_FALSE(FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier("group.x", &error));
        // Looks for a part of the message, so a case may give just the start of its reason, as
        // "belongs to uid 65534" does.
        EXPECT_NE(error.find(base + " " + c.reason), std::string::npos) << error;
        // Nothing was made below it.
        EXPECT_FALSE(std::filesystem::exists(base + "/pelorix-app-groups"));
        // Looks in the link's target directly, in case the container was created through the link.
        EXPECT_FALSE(std::filesystem::exists(runtime + "/target/pelorix-app-groups"));
    }
    // A missing base is made private, and used.
    const std::string fresh = runtime + "/fresh";
    // Only the path is set here; the directory does not exist until the request below creates it.
    // It lies under `runtime`, so TearDown removes it too.
    FileManager::defaultManager().setRuntimeDirectoryForTesting(fresh);
    ASSERT_TRUE(FileManager::defaultManager().containerURLForSecurityApplicationGroupIdentifier("group.x"));
    struct stat info {};
    ASSERT_EQ(::lstat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(BundleTest, InfoEntriesAreReadAsTheyWereSet) {
    auto& bundle = Bundle::main();
    bundle.setInfoDictionaryValue("TestKeyText", std::string("value"));
    bundle.setInfoDictionaryValue("TestKeyNumber", int64_t{7});
    EXPECT_EQ(bundle.stringForInfoDictionaryKey("TestKeyText"), "value");
    EXPECT_FALSE(bundle.stringForInfoDictionaryKey("TestKeyNumber"));  // not text
    EXPECT_TRUE(bundle.objectForInfoDictionaryKey("TestKeyNumber"));
    // Setting an entry to nullopt removes it, so the lookup that follows finds nothing. The number
    // is removed the same way at the end, because the main bundle outlives this test.
    bundle.setInfoDictionaryValue("TestKeyText", std::nullopt);
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("TestKeyText"));
    bundle.setInfoDictionaryValue("TestKeyNumber", std::nullopt);
}

TEST(CFNotificationCenterTest, RecordsPostsInOrder) {
    auto& center = CFNotificationCenter::darwinNotifyCenter();
    // The center is shared by the whole process, so posts from earlier tests would otherwise
    // appear ahead of these two.
    center.clearPostedNotifications();
    center.postNotification("first", true);
    center.postNotification("second", true);
    EXPECT_EQ(center.postedNotifications(), (std::vector<std::string>{"first", "second"}));
    center.clearPostedNotifications();
}

}  // namespace
