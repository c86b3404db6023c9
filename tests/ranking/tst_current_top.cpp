/*
 * Runs the refresh of the current-top line against a real HTTP exchange with a server on this
 * machine. Each test starts a LoopbackServer with a canned answer, points an HttpClient at its
 * port, fixes the time with a FakeClock and then looks at a QLabel. A successful refresh must set
 * the caption, fit the label to it without moving it, and disconnect. A failed one must throw
 * HttpError, disconnect as well and leave the old text alone.
 */
#include "net/http_client.h"
#include "platform/cp932.h"
#include "ranking/current_top.h"
#include "support/loopback_server.h"
#include "support/platform_fakes.h"
#include "support/test_settings.h"

#include <QLabel>
#include <QLocale>
#include <QTest>
#include <atomic>
#include <memory>

namespace {

// The time is written as the Japanese regional settings write it, whatever this machine's are.
const QLocale kJapanese(QLocale::Japanese, QLocale::Japan);

// The tabs are added after encoding, as single bytes between the fields, which is the form a row
// has on the wire.
std::string Row(const QString &rank, const QString &name, const QString &points)
{
    return ToCp932(rank) + '\t' + ToCp932(name) + '\t' + ToCp932(points);
}

} // namespace

// The refresh of the current-top line on a label of its own; the main window's use of it (when it
// runs, what a failure does there) is tested with the main window.
class TestCurrentTop : public QObject
{
    Q_OBJECT

private slots:
    void refreshSetsTheLineAndDisconnects();
    void refreshWithLineEndGrowsTheLabelToTwoLines();
    // Qt Test finds this slot by its _data suffix and runs the test of the same name once for each
    // row it adds.
    void refreshShowsMarkupAsText_data();
    void refreshShowsMarkupAsText();
    void failedRefreshKeepsTheTextAndThrows_data();
    void failedRefreshKeepsTheTextAndThrows();

private:
    TestSettings m_settings;
};

void TestCurrentTop::refreshSetsTheLineAndDisconnects()
{
    LoopbackServer server([](const std::string &) {
        return LoopbackServer::Ok(Row("1", QStringLiteral("一位"), "5000"));
    });
    HttpClient http;
    http.SetPort(server.Port());
    // Not passed to the refresh: it takes effect by being alive, so it must be in scope during the
    // call.
    FakeClock clock; // 21:05:07
    QWidget window;
    // The window is declared before the label so that the label is destroyed first. In the other
    // order the window would delete a child that lives on the stack.
    QLabel line(kCurrentTopFirstText, &window);
    line.move(142, 612);

    RefreshCurrentTop(http, m_settings, line, kJapanese);

    QCOMPARE(line.text(), QStringLiteral("ただいまのトップ： 5000 ポイントです（21:05:07更新）"));
    QCOMPARE(line.x(), 142);
    // No layout manages the label, so the refresh itself has to resize it to the new text.
    QCOMPARE(line.size(), line.sizeHint());
    QVERIFY(!http.Connected());
    QCOMPARE(server.Requests().size(), std::size_t(1));
    QCOMPARE(LoopbackServer::TargetOf(server.Requests().front()),
             "/hakodrop_ranking/get_top30ranking.php?num=0");

    clock.set(QDateTime(QDate(2026, 12, 15), QTime(9, 5, 7)));
    RefreshCurrentTop(http, m_settings, line, kJapanese);
    QCOMPARE(line.text(), QStringLiteral("ただいまのトップ： 5000 ポイントです（9:05:07更新）"));
    QCOMPARE(server.Connections(), 2); // each refresh connects afresh
}

void TestCurrentTop::refreshWithLineEndGrowsTheLabelToTwoLines()
{
    // Shared with the handler, which holds its own reference, and atomic so that it may be counted
    // up on another thread.
    auto calls = std::make_shared<std::atomic<int>>(0);
    LoopbackServer server([calls](const std::string &) {
        return LoopbackServer::Ok(Row("1", "n", ++*calls == 1 ? "5000" : "5000\r\n"));
    });
    HttpClient http;
    http.SetPort(server.Port());
    FakeClock clock;
    QWidget window;
    QLabel line(kCurrentTopFirstText, &window);
    line.move(142, 612);

    RefreshCurrentTop(http, m_settings, line, kJapanese);
    // Taken between the two refreshes, as the second answer ends in a line break and makes the
    // label taller.
    const int oneLine = line.height();
    RefreshCurrentTop(http, m_settings, line, kJapanese);

    QVERIFY(line.text().contains(QStringLiteral("5000\r\n ポイントです")));
    // Two pixels of slack for font metrics: if one line is 17 high, 32 is enough for two.
    QVERIFY2(line.height() >= 2 * oneLine - 2, qPrintable(QString::number(line.height())));
    QCOMPARE(line.x(), 142);
}

void TestCurrentTop::refreshShowsMarkupAsText_data()
{
    QTest::addColumn<QString>("points");
    QTest::newRow("tag") << QStringLiteral("<b>5000</b>");
    QTest::newRow("entity") << QStringLiteral("&lt;3");
}

void TestCurrentTop::refreshShowsMarkupAsText()
{
    QFETCH(QString, points);
    LoopbackServer server(
        [points](const std::string &) { return LoopbackServer::Ok(Row("1", "n", points)); });
    HttpClient http;
    http.SetPort(server.Port());
    FakeClock clock;
    QWidget window;
    QLabel line(kCurrentTopFirstText, &window);

    RefreshCurrentTop(http, m_settings, line, kJapanese);

    QCOMPARE(line.text(), CurrentTopCaption(points, QStringLiteral("21:05:07")));
    // A label left to guess would take either text for rich text: bold, or "<3".
    QCOMPARE(line.textFormat(), Qt::PlainText);
}

void TestCurrentTop::failedRefreshKeepsTheTextAndThrows_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::newRow("error status") << true;
    QTest::newRow("unreachable") << false;
}

void TestCurrentTop::failedRefreshKeepsTheTextAndThrows()
{
    QFETCH(bool, reachable);
    // Held by pointer so that the unreachable case can destroy it before the refresh.
    auto server = std::make_unique<LoopbackServer>(
        [](const std::string &) { return LoopbackServer::Status("HTTP/1.1 500 Oops"); });
    HttpClient http;
    http.SetPort(server->Port());
    // Only after the port has been read: the client then calls a port where this server no longer
    // listens.
    if (!reachable)
        server.reset();
    FakeClock clock;
    QWidget window;
    QLabel line(QStringLiteral("ただいまのトップ： 4000 ポイントです（20:00:00更新）"), &window);

    try {
        RefreshCurrentTop(http, m_settings, line, kJapanese);
        QFAIL("the refresh did not fail");
    } catch (const HttpError &error) {
        // An error status must come through as the server's whole status line. For a failed
        // connection only some message is required, not its wording.
        if (reachable)
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("HTTP/1.1 500 Oops"));
        else
            QVERIFY(!QString::fromUtf8(error.what()).isEmpty());
    }
    QCOMPARE(line.text(), QStringLiteral("ただいまのトップ： 4000 ポイントです（20:00:00更新）"));
    QVERIFY(!http.Connected());
}

// Supplies the main function with the application object that widgets need before they can be
// created.
QTEST_MAIN(TestCurrentTop)
#include "tst_current_top.moc"
