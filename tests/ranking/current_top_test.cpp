#include "net/ranking_protocol.h"
#include "platform/cp932.h"
#include "ranking/current_top.h"

#include <QLocale>
#include <QTime>
#include <gtest/gtest.h>

namespace {

// The caption built from a raw row 0 body, as the refresh builds it.
QString CaptionForRow(const std::string &body, const QString &timeText)
{
    return CurrentTopCaption(FromCp932(SplitRankingRow(body).points), timeText);
}

} // namespace

TEST(CurrentTopCaption, ShowsOnlyThePointsOfRowZero)
{
    EXPECT_EQ(CaptionForRow("1\tAlice\t5000", QStringLiteral("21:05:07")),
              QStringLiteral("ただいまのトップ： 5000 ポイントです（21:05:07更新）"));
}

TEST(CurrentTopCaption, RowWithoutTabGivesEmptyPointsBetweenTheTwoSpaces)
{
    EXPECT_EQ(CaptionForRow("no tab here", QStringLiteral("9:05:07")),
              QStringLiteral("ただいまのトップ：  ポイントです（9:05:07更新）"));
}

TEST(CurrentTopCaption, LineEndAfterThePointsIsKept)
{
    EXPECT_EQ(CaptionForRow("1\tAlice\t5000\r\n", QStringLiteral("21:05:07")),
              QStringLiteral("ただいまのトップ： 5000\r\n ポイントです（21:05:07更新）"));
}

struct TimeCase
{
    const char *locale;
    QTime time;
    const char16_t *expected;
};

class LongTimeTextTest : public testing::TestWithParam<TimeCase>
{
};

TEST_P(LongTimeTextTest, FollowsTheRegionalTimeSettings)
{
    const TimeCase &c = GetParam();
    EXPECT_EQ(LongTimeText(c.time, QLocale(QString::fromLatin1(c.locale))),
              QString::fromUtf16(c.expected))
        << c.locale << " " << c.time.toString().toStdString();
}

// ja_JP: 24-hour, no leading zero, colon. zh_CN and de_DE: 24-hour with a leading zero. fi_FI:
// a full stop between the pieces. en_US: 12-hour, marker after the time. ko_KR: 12-hour, marker
// before it. The long formats of Qt carry a time-zone name, which never shows here.
INSTANTIATE_TEST_SUITE_P(Locales, LongTimeTextTest,
                         testing::Values(TimeCase {"ja_JP", QTime(21, 5, 7), u"21:05:07"},
                                         TimeCase {"ja_JP", QTime(9, 5, 7), u"9:05:07"},
                                         TimeCase {"ja_JP", QTime(0, 0, 0), u"0:00:00"},
                                         TimeCase {"zh_CN", QTime(9, 5, 7), u"09:05:07"},
                                         TimeCase {"de_DE", QTime(21, 5, 7), u"21:05:07"},
                                         TimeCase {"de_DE", QTime(0, 59, 9), u"00:59:09"},
                                         TimeCase {"fi_FI", QTime(9, 5, 7), u"9.05.07"},
                                         TimeCase {"en_US", QTime(21, 5, 7), u"9:05:07 PM"},
                                         TimeCase {"en_US", QTime(9, 5, 7), u"9:05:07 AM"},
                                         TimeCase {"en_US", QTime(0, 0, 1), u"12:00:01 AM"},
                                         TimeCase {"en_US", QTime(12, 30, 0), u"12:30:00 PM"},
                                         TimeCase {"ko_KR", QTime(21, 5, 7), u"오후 9:05:07"},
                                         TimeCase {"ko_KR", QTime(0, 5, 7), u"오전 12:05:07"}));
