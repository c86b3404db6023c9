/*
 * Drives the main window's line with the current top score against real loopback servers. init
 * writes the settings and builds a fake clock, one server for each window and the two windows;
 * cleanup takes them down in the opposite direction. The request count shows whether a refresh
 * ran, the points in the line show which reply it came from, and the fake clock fixes the time
 * beside them.
 */
#include "app/form_main.h"
#include "common/cp932.h"
#include "common/ini_file.h"
#include "game/tuning.h"
#include "ranking/current_top.h"
#include "ranking/form_ranking.h"
#include "result/frame_result.h"
#include "support/fakes.h"
#include "support/loopback_server.h"

#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <atomic>
#include <memory>

namespace {

const QString kPath = QStringLiteral("http://127.0.0.1/hakodrop_ranking/");

// Row 0 carries the number of the request in its points, so each refresh shows which request
// it came from: 1000 for the first, 2000 for the second, ...
class CountingServer
{
public:
    CountingServer()
        : m_count(std::make_shared<std::atomic<int>>(0))
        , m_server([count = m_count](const std::string &) {
            // The handler runs on the server's thread while the test reads the count, so the
            // counter is atomic and the increment's own result is used.
            const int n = ++*count;
            // One row with tabs between its fields: place, name in CP932, points.
            return LoopbackServer::ok("1\t" + ToCp932(QStringLiteral("一位")) + '\t'
                                      + std::to_string(n * 1000));
        })
    {
    }
    int requests() const { return *m_count; }
    uint16_t port() const { return m_server.port(); }

private:
    // Declared before m_server, because members are initialised in this order and the server's
    // handler copies the pointer.
    std::shared_ptr<std::atomic<int>> m_count;
    LoopbackServer m_server;
};

// Builds the expected text with the program's own caption and time functions in the system locale,
// so the comparisons hold whatever time format the machine uses.
QString LineFor(int points, const QTime &time)
{
    return CurrentTopCaption(QString::number(points), LongTimeText(time, QLocale::system()));
}

} // namespace

class TestCurrentTop : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void refreshRunsOnShowAndOnEveryTick();
    void failedTickKeepsTheLine();
    void closingTopThirtyOpenedFromMainWindowRefreshesTheLine();
    void closingTopThirtyOpenedFromResultScreenDoesNot();
    void lineClickAsksBeforeOpeningThePage();

private:
    // Stands in for the backdrop: the main window's modality blocks only its parent.
    std::unique_ptr<QWidget> m_back;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<IniFile> m_settings;
    Tuning m_tuning;
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<CountingServer> m_server;
    std::unique_ptr<TfrmMain> m_main;
    std::unique_ptr<TfrmRanking> m_ranking;
    // Serves the top-30 window alone, so that its requests never add to the count in m_server.
    std::unique_ptr<LoopbackServer> m_rankingServer;
};

void TestCurrentTop::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QFile file(m_dir->filePath(QStringLiteral("Hakodrop.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Ranking]\r\nHost=127.0.0.1\r\nPath=");
    file.write(ToCp932(kPath).c_str());
    file.write("\r\n");
    // Closing flushes the buffered text to disk before the settings are read from it.
    file.close();
    m_settings = std::make_unique<IniFile>(file.fileName());
    m_clock = std::make_unique<FakeClock>(); // 21:05:07
    m_server = std::make_unique<CountingServer>();
    m_rankingServer = std::make_unique<LoopbackServer>(
        [](const std::string &) { return LoopbackServer::ok("1\tn\t1"); });

    m_back = std::make_unique<QWidget>();
    m_main = std::make_unique<TfrmMain>(*m_settings, m_tuning, *m_clock, m_back.get());
    // The settings name a host but no ephemeral port, so the client is given it here, before any
    // test shows the window and sets off the first request.
    m_main->IdHTTP.SetPort(m_server->port());
    m_ranking = std::make_unique<TfrmRanking>(*m_settings);
    m_ranking->IdHTTP.SetPort(m_rankingServer->port());
    m_main->setRankingWindow(m_ranking.get());
}

void TestCurrentTop::cleanup()
{
    // The windows go before the clock, settings and servers they were set up with. The main window
    // also goes before m_back: a Qt parent deletes its children, and m_main would then delete the
    // same window again.
    m_ranking.reset();
    m_main.reset();
    m_back.reset();
    m_rankingServer.reset();
    m_server.reset();
    m_clock.reset();
    m_settings.reset();
    m_dir.reset();
}

void TestCurrentTop::refreshRunsOnShowAndOnEveryTick()
{
    // Before the first showing the line holds its initial text and nothing has been asked of the
    // server, though the one-minute timer already runs.
    QCOMPARE(m_main->lblNow1st->text(), kCurrentTopFirstText);
    QCOMPARE(m_main->tmrGetTopPoint.interval(), 60000);
    QVERIFY(m_main->tmrGetTopPoint.isActive());

    m_main->show();
    QCOMPARE(m_server->requests(), 1);
    QCOMPARE(m_main->lblNow1st->text(), LineFor(1000, QTime(21, 5, 7)));
    QVERIFY(!m_main->IdHTTP.Connected());

    // Showing a window that is already visible does not count.
    m_main->show();
    QCOMPARE(m_server->requests(), 1);

    m_clock->advance(60000);
    // timeout is a private signal of QTimer, so it is fired by name; the connected refresh has
    // finished when the call returns, and no real minute passes.
    QVERIFY(QMetaObject::invokeMethod(&m_main->tmrGetTopPoint, "timeout"));
    QCOMPARE(m_server->requests(), 2);
    QCOMPARE(m_main->lblNow1st->text(), LineFor(2000, QTime(21, 6, 7)));
    QVERIFY(!m_main->IdHTTP.Connected());

    // The timer ticks while the main window is hidden as well.
    m_main->hide();
    QVERIFY(QMetaObject::invokeMethod(&m_main->tmrGetTopPoint, "timeout"));
    QCOMPARE(m_server->requests(), 3);
    // The clock was not advanced for this tick, so only the points change, from 2000 to 3000.
    QCOMPARE(m_main->lblNow1st->text(), LineFor(3000, QTime(21, 6, 7)));
}

void TestCurrentTop::failedTickKeepsTheLine()
{
    m_main->show();
    const QString before = m_main->lblNow1st->text();
    QCOMPARE(before, LineFor(1000, QTime(21, 5, 7)));

    // The port has to be read while the server still exists; once the server is gone, a connection
    // to it fails.
    const uint16_t port = m_server->port();
    m_server.reset();
    m_main->IdHTTP.SetPort(port); // nothing listens there any more
    // Called directly and not through the signal, because Qt does not support exceptions passing
    // through signal and slot connections.
    QVERIFY_THROWS_EXCEPTION(HttpError, m_main->tmrGetTopPointTimer());
    QCOMPARE(m_main->lblNow1st->text(), before);
    QVERIFY(!m_main->IdHTTP.Connected());
}

void TestCurrentTop::closingTopThirtyOpenedFromMainWindowRefreshesTheLine()
{
    m_main->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_main.get()));
    QCOMPARE(m_server->requests(), 1);

    QTest::mouseClick(m_main->cmdOpenRanking, Qt::LeftButton);
    QVERIFY(!m_main->isVisible());
    QVERIFY(m_ranking->isVisible());
    // The server sends a single row, yet the list has all 30.
    QCOMPARE(m_ranking->findChild<QTreeWidget *>("ListView")->topLevelItemCount(), 30);
    QCOMPARE(m_server->requests(), 1); // the top-30 window never uses the main window's client

    // Five seconds pass while the top-30 window is open, so 21:05:12 in the line below proves that
    // the refresh came at the closing and not at the opening.
    m_clock->advance(5000);
    QVERIFY(QTest::qWaitForWindowExposed(m_ranking.get()));
    QTest::mouseClick(m_ranking->findChild<QToolButton *>("cmdClose"), Qt::LeftButton);

    QVERIFY(m_main->isVisible());
    QVERIFY(!m_ranking->isVisible());
    QCOMPARE(m_server->requests(), 2);
    QCOMPARE(m_main->lblNow1st->text(), LineFor(2000, QTime(21, 5, 12)));
}

void TestCurrentTop::closingTopThirtyOpenedFromResultScreenDoesNot()
{
    m_main->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_main.get()));
    const QString line = m_main->lblNow1st->text();

    // Opened from here, the top-30 window leaves the main window visible, and closing it must
    // leave both the request count and the line as they were.
    m_main->fraResult->findChild<QToolButton *>("cmdOpenRanking")->click();
    QVERIFY(m_main->isVisible());
    QVERIFY(m_ranking->isVisible());
    QCOMPARE(m_ranking->findChild<QTreeWidget *>("ListView")->topLevelItemCount(), 30);
    QVERIFY(QTest::qWaitForWindowExposed(m_ranking.get()));
    QTest::mouseClick(m_ranking->findChild<QToolButton *>("cmdClose"), Qt::LeftButton);

    QVERIFY(m_main->isVisible());
    QVERIFY(!m_ranking->isVisible());
    QCOMPARE(m_server->requests(), 1);
    QCOMPARE(m_main->lblNow1st->text(), line);
}

void TestCurrentTop::lineClickAsksBeforeOpeningThePage()
{
    ScriptedDialogs dialogs;
    RecordingUrlOpener opener;
    // One answer for each click, in this order. All three clicks ask the question, but only Yes
    // opens the page, so a single URL is expected.
    dialogs.answers = {ConfirmAnswer::No, ConfirmAnswer::Closed, ConfirmAnswer::Yes};
    m_main->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_main.get()));

    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(m_main->lblNow1st, Qt::LeftButton);

    const QString question =
        QStringLiteral("ブラウザを起動し、ランキングページへ移動します。よろしいですか？");
    QCOMPARE(dialogs.confirmations, (QStringList {question, question, question}));
    QCOMPARE(opener.opened, QList<QUrl> {QUrl(kPath + QStringLiteral("list_ranking.php"))});
}

QTEST_MAIN(TestCurrentTop)
#include "tst_current_top.moc"
