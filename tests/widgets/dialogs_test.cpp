/*
 * Checks how a title is made from a file name and how error text is ended, then that ShowErrorBox
 * passes both results to the installed Dialogs.
 */
#include "support/widgets_fakes.h"
#include "widgets/dialogs.h"

#include <gtest/gtest.h>

namespace {

TEST(ApplicationTitle, KeepsTheFirstCharacterAndLowersTheRestUpToTheFirstFullStop)
{
    // HAKODROP.bin.x is cut at its first full stop and only the H stays capital; .hidden is cut to
    // nothing.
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
    // The cases follow character codes: '/' (0x2F) comes just after '.' (0x2E) and gains a stop,
    // while '-' (0x2D) does not. The Japanese full stop sorts later too, so it gets a second one.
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
    ShowErrorBox(QStringLiteral("接続できません"));
    // The title made from this executable's name.
    EXPECT_EQ(dialogs.errorCaptions, QStringList {QStringLiteral("widgets_tests")});
    // The last kana sorts after the full stop, so one is added before the fake sees the text.
    EXPECT_EQ(dialogs.errors, QStringList {QStringLiteral("接続できません.")});
}

} // namespace
