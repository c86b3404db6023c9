#include "ranking/current_top.h"

#include "net/http_client.h"
#include "net/ranking_protocol.h"
#include "platform/clock.h"
#include "platform/cp932.h"
#include "platform/ini_file.h"
#include "platform/ranking_connection.h"
#include "platform/url_opener.h"
#include "widgets/dialogs.h"
#include "widgets/label_fit.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QScopeGuard>
#include <QTime>

namespace {

// The pieces of the regional time setting that the long time text is built from. Qt has no
// such record, only format strings: its long format names the time zone and, for several
// locales (ja_JP: "H時mm分ss秒 t"), spells the units out instead of a separator, so the pieces
// are read from the short format, which keeps the numeric form the regional settings use.
struct TimePieces
{
    bool hourLeadingZero = false;
    bool twelveHour = false;
    bool markerFirst = false;
    QString separator = QStringLiteral(":");
};

struct FormatToken
{
    QChar letter; // the pattern letter, or a null QChar for literal text
    qsizetype length = 0;
    QString literal;
};

// Splits a Qt time format into runs of one pattern letter and literal text ('quoted' parts
// unquoted, '' a single quote).
QList<FormatToken> TokeniseTimeFormat(const QString &format)
{
    QList<FormatToken> tokens;
    auto appendLiteral = [&tokens](const QString &text) {
        if (text.isEmpty())
            return;
        if (!tokens.isEmpty() && tokens.last().letter.isNull())
            tokens.last().literal += text;
        else
            tokens.append({QChar(), 0, text});
    };
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format.at(i);
        if (c == u'\'') {
            if (i + 1 < format.size() && format.at(i + 1) == u'\'') {
                appendLiteral(QStringLiteral("'"));
                i += 2;
                continue;
            }
            const qsizetype close = format.indexOf(u'\'', i + 1);
            const qsizetype end = close < 0 ? format.size() : close;
            appendLiteral(format.mid(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        if (c.isLetter()) {
            qsizetype j = i;
            while (j < format.size() && format.at(j) == c)
                ++j;
            tokens.append({c, j - i, QString()});
            i = j;
            continue;
        }
        appendLiteral(QString(c));
        ++i;
    }
    return tokens;
}

bool IsMarkerLetter(QChar c)
{
    return c == u'A' || c == u'a' || c == u'P' || c == u'p';
}

// Reads the pieces from one format; false when it has no hour followed by minutes.
bool ReadTimePieces(const QString &format, TimePieces &pieces)
{
    const QList<FormatToken> tokens = TokeniseTimeFormat(format);
    qsizetype hour = -1;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (tokens[i].letter == u'h' || tokens[i].letter == u'H') {
            hour = i;
            break;
        }
    }
    if (hour < 0)
        return false;
    qsizetype minute = -1;
    for (qsizetype i = hour + 1; i < tokens.size(); ++i) {
        if (tokens[i].letter == u'm') {
            minute = i;
            break;
        }
    }
    if (minute < 0)
        return false;

    QString separator;
    for (qsizetype i = hour + 1; i < minute; ++i)
        separator += tokens[i].literal;
    qsizetype marker = -1;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        if (IsMarkerLetter(tokens[i].letter)) {
            marker = i;
            break;
        }
    }

    pieces.hourLeadingZero = tokens[hour].length >= 2;
    // In Qt's formats "H" is 0-23 even beside a marker; only "h" with a marker is a 12-hour clock.
    pieces.twelveHour = marker >= 0 && tokens[hour].letter == u'h';
    pieces.markerFirst = marker >= 0 && marker < hour;
    if (!separator.isEmpty())
        pieces.separator = separator;
    return true;
}

TimePieces TimePiecesOf(const QLocale &locale)
{
    TimePieces pieces;
    if (!ReadTimePieces(locale.timeFormat(QLocale::ShortFormat), pieces))
        ReadTimePieces(locale.timeFormat(QLocale::LongFormat), pieces);
    return pieces;
}

QString TwoDigits(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

QString LongTimeText(const QTime &time, const QLocale &locale)
{
    const TimePieces pieces = TimePiecesOf(locale);
    int hour = time.hour();
    if (pieces.twelveHour) {
        hour %= 12;
        if (hour == 0)
            hour = 12;
    }
    // ASCII digits whatever the locale's own digits are.
    const QString hourText = pieces.hourLeadingZero ? TwoDigits(hour) : QString::number(hour);
    const QString text = hourText + pieces.separator + TwoDigits(time.minute()) + pieces.separator
        + TwoDigits(time.second());
    if (!pieces.twelveHour)
        return text;
    const QString marker = time.hour() < 12 ? locale.amText() : locale.pmText();
    if (marker.isEmpty())
        return text;
    return pieces.markerFirst ? marker + u' ' + text : text + u' ' + marker;
}

QString CurrentTopCaption(const QString &points, const QString &timeText)
{
    return QStringLiteral("ただいまのトップ： ") + points + QStringLiteral(" ポイントです（")
        + timeText + QStringLiteral("更新）");
}

void RefreshCurrentTop(HttpClient &http, const IniFile &settings, QLabel &lblNow1st)
{
    RefreshCurrentTop(http, settings, lblNow1st, QLocale::system());
}

void RefreshCurrentTop(HttpClient &http, const IniFile &settings, QLabel &lblNow1st,
                       const QLocale &locale)
{
    QCoreApplication::processEvents();
    // No connection of this client outlives a refresh, whether it succeeds or not.
    const auto disconnect = qScopeGuard([&http] { http.Disconnect(); });
    ConnectToRankingServer(http, settings);
    const RankingRow row = SplitRankingRow(http.Get(RankingRowTarget(0)));

    // The points are the server's text, shown as they are: never as markup, never with an
    // entity such as "&lt;" turned into the character it names.
    lblNow1st.setTextFormat(Qt::PlainText);
    // Points ending in a line end break the line; the label then grows to two lines.
    lblNow1st.setText(CurrentTopCaption(FromCp932(row.points), LongTimeText(Now().time(), locale)));
    FitLabel(&lblNow1st, KeepEdge::Left);
}

void OpenRankingPage(QWidget *owner, const IniFile &settings)
{
    const QString question =
        QStringLiteral("ブラウザを起動し、ランキングページへ移動します。よろしいですか？");
    if (AskConfirmation(owner, question) != ConfirmAnswer::Yes)
        return;
    // Appended as it stands: the setting is expected to end with "/".
    OpenWebAddress(settings.ReadSetting(QStringLiteral("Ranking"), QStringLiteral("Path"),
                                        QString::fromStdString(kDefaultRankingPath))
                   + QString::fromLatin1(kPageScript.data(), kPageScript.size()));
}
