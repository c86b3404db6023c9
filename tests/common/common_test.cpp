/*
 * Checks the shared application helpers: title and error text formatting, file location, sound
 * cues and the opening of web addresses. The two text helpers are driven by tables of input and
 * expected output. For the others that reach outside the program, a recording fake stands in for
 * as long as it is in scope, so its lifetime decides which calls it sees. Declare a fake before
 * the call it is meant to observe.
 */
#include "common/app_file.h"
#include "common/cues.h"
#include "common/dialogs.h"
#include "common/url_opener.h"
#include "support/fakes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

TEST(ApplicationTitle, KeepsTheFirstCharacterAndLowersTheRestUpToTheFirstFullStop)
{
    // Cutting at the first full stop drops every later suffix too: "HAKODROP.bin.x" becomes
    // "HAKODROP", then "Hakodrop". A leading full stop leaves an empty title.
    const std::pair<const char *, const char *> cases[] = {
        {"hakodrop", "hakodrop"},
        {"Hakodrop.exe", "Hakodrop"},
        {"HAKODROP.bin.x", "Hakodrop"},
        {"unit_tests", "unit_tests"},
        {"a", "a"},
        {".hidden", ""},
    };
    for (const auto &[file, title] : cases)
        EXPECT_EQ(ApplicationTitle(QString::fromUtf8(file)), QString::fromUtf8(title)) << file;
}

TEST(ErrorBoxText, AppendsAFullStopAfterCharactersThatSortAfterIt)
{
    // The rule compares the last character's code with that of the full stop, 0x2E. So "-" (0x2D),
    // ")" and "!" gain nothing, while "/" (0x2F) does. The Japanese full stop sorts far higher,
    // which is why it ends up followed by a second one.
    const std::pair<const char *, const char *> cases[] = {
        {"Socket Error # 10061\nConnection refused", "Socket Error # 10061\nConnection refused."},
        {"ファイル x は開けません", "ファイル x は開けません."},
        {"JPEG エラー #42", "JPEG エラー #42."},
        {"done.", "done."},
        {"wow!", "wow!"},
        {"a-", "a-"},
        {"a/", "a/."},
        {"(x)", "(x)"},
        {"完了。", "完了。."},
        {"emoji 😀", "emoji 😀."},
        {"", ""},
    };
    for (const auto &[message, text] : cases)
        EXPECT_EQ(ErrorBoxText(QString::fromUtf8(message)), QString::fromUtf8(text)) << message;
}

TEST(Application, ErrorBoxGoesThroughTheInstalledDialogsWithTitleAndText)
{
    ScriptedDialogs dialogs;
    // The caption expected below depends on the test binary being called common_tests, so renaming
    // the target breaks this test.
    ShowErrorBox(QStringLiteral("接続できません"));
    // The title made from this executable's name.
    EXPECT_EQ(dialogs.errorCaptions, QStringList {QStringLiteral("common_tests")});
    EXPECT_EQ(dialogs.errors, QStringList {QStringLiteral("接続できません.")});
}

TEST(Application, AppFileIsBesideTheExecutableNotInTheCurrentDirectory)
{
    // applicationDirPath needs a live QCoreApplication, so the test runner must create one first.
    EXPECT_EQ(AppFile(QStringLiteral("good.wav")),
              QCoreApplication::applicationDirPath() + QStringLiteral("/good.wav"));
    EXPECT_TRUE(QFileInfo(AppFile(QStringLiteral("x"))).isAbsolute());
}

TEST(Application, CuesReachTheInstalledPlayerOnlyWhileItIsInstalled)
{
    {
        RecordingCuePlayer player;
        PlayCue(QStringLiteral("good.wav"));
        StopCues();
        {
            // The inner player takes over until its block ends, then the outer one receives cues
            // again. The outer list therefore has no "play bad.wav".
            RecordingCuePlayer inner;
            PlayCue(QStringLiteral("bad.wav"));
            EXPECT_EQ(inner.events, QStringList {QStringLiteral("play bad.wav")});
        }
        PlayCue(QStringLiteral("gameover.wav"));
        EXPECT_EQ(player.events,
                  (QStringList {QStringLiteral("play good.wav"), QStringLiteral("stop"),
                                QStringLiteral("play gameover.wav")}));
    }
    // None installed: nothing to call and nothing breaks.
    PlayCue(QStringLiteral("good.wav"));
    StopCues();
}

TEST(OpenWebAddress, HandsOnOnlyHttpAndHttpsAddressesWithAHost)
{
    // A space is refused in the host but accepted in the path. The scheme is matched without
    // regard to case.
    const std::pair<const char *, bool> cases[] = {
        {"http://ranking.example.com/hakodrop_ranking/list_ranking.php", true},
        {"https://example.com/a?b=c", true},
        {"HTTP://EXAMPLE.COM/", true},
        {"http://127.0.0.1:8080/x", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"mailto:a@example.com", false},
        {"/hakodrop_ranking/list_ranking.php", false},
        {"list_ranking.php", false},
        {"http:///nohost", false},
        {"http://", false},
        {"http://exa mple.com/", false},
        {"http://localhost/hako drop/list_ranking.php", true},
        {"", false},
        {"; rm -rf ~", false},
    };
    for (const auto &[address, passed] : cases) {
        // A fresh opener for each row keeps the count from carrying over.
        RecordingUrlOpener opener;
        OpenWebAddress(QString::fromUtf8(address));
        if (passed) {
            // ASSERT leaves the test on a mismatch, so front() is never called on an empty list.
            ASSERT_EQ(opener.opened.size(), 1) << address;
            EXPECT_EQ(opener.opened.front(), QUrl(QString::fromUtf8(address))) << address;
        } else {
            EXPECT_TRUE(opener.opened.isEmpty()) << address;
        }
    }
}

} // namespace
