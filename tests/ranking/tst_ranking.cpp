/*
 * Runs the ranking window against an HTTP server on the loopback address and checks the listed
 * rows, the requests that arrived, the connections used and the closing signals. Fresh settings,
 * form and fakes are built around every test function. A test that loads rows normally calls
 * serve() first, which starts the server and points the form's client at its port; the reload then
 * asks for the row indexes 0 to 29 one after another. The load handles events between rows, and
 * the tests with timers use that to look at the window or press its buttons halfway through.
 */
#include "platform/cp932.h"
#include "ranking/form_ranking.h"
#include "support/loopback_server.h"
#include "support/platform_fakes.h"
#include "support/test_settings.h"
#include "support/widgets_fakes.h"

#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <atomic>
#include <functional>
#include <memory>

namespace {

// The port is left out because serve() sets it on the client. The slash at the end matters: page
// names are appended directly to this text.
const QString kPath = QStringLiteral("http://127.0.0.1/hakodrop_ranking/");

// The row index of a get_top30ranking.php request, or -1.
int RowIndexOf(const std::string &head)
{
    const std::string target = LoopbackServer::TargetOf(head);
    const std::string prefix = "/hakodrop_ranking/get_top30ranking.php?num=";
    // Searching backwards from position 0 can match only at the start, so this is a plain prefix
    // test.
    if (target.rfind(prefix, 0) != 0)
        return -1;
    // The text after the prefix is the number itself: "...?num=12" gives 12. std::stoi throws if
    // no digit follows.
    return std::stoi(target.substr(prefix.size()));
}

// Builds a response body as the form expects it: three CP932 fields separated by tabs, with no
// line end. The order matches the list's columns 0, 1 and 2.
std::string Row(const QString &rank, const QString &name, const QString &points)
{
    return ToCp932(rank) + '\t' + ToCp932(name) + '\t' + ToCp932(points);
}

QStringList ItemTexts(const QTreeWidgetItem *item)
{
    return {item->text(0), item->text(1), item->text(2)};
}

// Records, for every closing signal of the form, whether the form was still on screen then.
class ClosingWatch : public QObject
{
public:
    // The form is captured by reference and must outlive the signals it sends. The watch is the
    // connection's context object, so destroying it ends the recording.
    explicit ClosingWatch(TfrmRanking &form)
    {
        // Both objects live in the same thread, so the lambda runs inside the emit and sees the
        // visibility of exactly that moment.
        connect(&form, &TfrmRanking::closing, this,
                [this, &form] { visibleAtClosing.append(form.isVisible()); });
    }
    // One entry per signal: the length counts the closings, and each value tells whether the
    // window was still visible.
    QList<bool> visibleAtClosing;
};

} // namespace

class TestRanking : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listsThirtyRowsInIndexOrder();
    void emptyBodiesPastTheEndGiveEmptyRows();
    void rowEndingInLineEndKeepsItInThePoints();
    void errorStatusStopsTheLoopAndKeepsEarlierRows();
    void unreachableServerLeavesAnEmptyShownList();
    void reloadAfterFinishedLoadOpensANewConnection();
    void openFromMainWindowHidesItAndCloseSaysSoFirst();
    void openFromResultScreenLeavesMainWindowAlone();
    void everyCloseRequestRunsTheSameSteps();
    void closeWhileLoadingHidesAtOnceAndTheLoopGoesOn();
    void secondReloadBetweenRowsRunsToItsEndInsideTheFirst();
    void linkOpensThePageOnlyAfterYes_data();
    void linkOpensThePageOnlyAfterYes();

private:
    // The caller must hold the returned server until loading is over, because destroying it frees
    // the port.
    std::unique_ptr<LoopbackServer> serve(std::function<LoopbackServer::Reply(int)> rowReply);
    // Looks the control up by object name on every call and yields null if the form has no such
    // child, so renaming a control breaks the tests here.
    QTreeWidget *list() const { return m_form->findChild<QTreeWidget *>("ListView"); }
    QToolButton *button(const char *name) const { return m_form->findChild<QToolButton *>(name); }
    QList<QStringList> rows() const;

    // The form is built on these settings and still reads them later: the link test changes the
    // path after construction and expects the new one to be used.
    std::unique_ptr<TestSettings> m_settings;
    std::unique_ptr<TfrmRanking> m_form;
    std::unique_ptr<ScriptedDialogs> m_dialogs;
    std::unique_ptr<RecordingUrlOpener> m_opener;
};

// Qt Test calls this before every test function, and before every data row of the link test, so no
// rows, answers or connections carry over.
void TestRanking::init()
{
    m_settings = std::make_unique<TestSettings>(kPath);
    m_form = std::make_unique<TfrmRanking>(*m_settings);
    m_dialogs = std::make_unique<ScriptedDialogs>();
    m_opener = std::make_unique<RecordingUrlOpener>();
}

// Tears down in the reverse order of init(), so the form is gone before the settings it refers to.
void TestRanking::cleanup()
{
    m_opener.reset();
    m_dialogs.reset();
    m_form.reset();
    m_settings.reset();
}

// A keep-alive server that answers each row request through rowReply.
std::unique_ptr<LoopbackServer>
TestRanking::serve(std::function<LoopbackServer::Reply(int)> rowReply)
{
    auto server = std::make_unique<LoopbackServer>(
        [rowReply](const std::string &head) { return rowReply(RowIndexOf(head)); });
    // Has to happen before the first load. The host still comes from the path in the settings;
    // this changes just the port.
    m_form->http().SetPort(server->Port());
    return server;
}

QList<QStringList> TestRanking::rows() const
{
    QList<QStringList> result;
    for (int i = 0; i < list()->topLevelItemCount(); ++i)
        result.append(ItemTexts(list()->topLevelItem(i)));
    return result;
}

void TestRanking::listsThirtyRowsInIndexOrder()
{
    // Rank texts run backwards and repeat: the list keeps the order of the requests.
    auto server = serve([](int index) {
        // Indexes 0, 1, 2, 3 get the ranks 7, 29, 28, 7. A list that sorted by rank or dropped
        // repeated ranks would not match the expected order below.
        return LoopbackServer::Ok(Row(QString::number(index % 3 == 0 ? 7 : 30 - index),
                                      QStringLiteral("名前%1").arg(index),
                                      QString::number(1000 + index)));
    });
    m_form->cmdReloadClick();

    QCOMPARE(list()->topLevelItemCount(), 30);
    for (int i = 0; i < 30; ++i) {
        QCOMPARE(ItemTexts(list()->topLevelItem(i)),
                 (QStringList {QString::number(i % 3 == 0 ? 7 : 30 - i),
                               QStringLiteral("名前%1").arg(i), QString::number(1000 + i)}));
    }
    // Exactly one request per index, in rising order: nothing skipped, repeated or fetched ahead.
    const auto requests = server->Requests();
    QCOMPARE(requests.size(), std::size_t(30));
    for (int i = 0; i < 30; ++i)
        QCOMPARE(RowIndexOf(requests[i]), i);
    // The test never shows the form itself, so the reload must have done it.
    QVERIFY(m_form->isVisible());
    QVERIFY(list()->isVisible());
    QVERIFY(button("cmdReload")->isEnabled());
    QVERIFY(m_form->http().Connected()); // left as the last response left it
}

void TestRanking::emptyBodiesPastTheEndGiveEmptyRows()
{
    // Indexes 0 to 3 carry data and the other 26 get an empty body. An empty answer does not end
    // the loop; it becomes a row of three empty texts.
    auto server = serve([](int index) {
        return LoopbackServer::Ok(index < 4 ? Row(QString::number(index + 1), "n", "10") : "");
    });
    m_form->cmdReloadClick();

    const auto shown = rows();
    QCOMPARE(shown.size(), 30);
    QCOMPARE(shown[3], (QStringList {"4", "n", "10"}));
    for (int i = 4; i < 30; ++i)
        QCOMPARE(shown[i], (QStringList {"", "", ""}));
}

void TestRanking::rowEndingInLineEndKeepsItInThePoints()
{
    auto server = serve([](int index) {
        return LoopbackServer::Ok(Row(QString::number(index + 1), "n", "5000\r\n"));
    });
    m_form->cmdReloadClick();

    QCOMPARE(list()->topLevelItemCount(), 30);
    // The last field is taken as received, with no trimming, so a server that ends its lines
    // changes the points text.
    QCOMPARE(list()->topLevelItem(0)->text(2), QStringLiteral("5000\r\n"));
}

void TestRanking::errorStatusStopsTheLoopAndKeepsEarlierRows()
{
    auto server = serve([](int index) {
        // Index 7 is the eighth request, so seven rows are already listed when the error arrives.
        if (index == 7)
            return LoopbackServer::Status("HTTP/1.1 404 Not Found");
        return LoopbackServer::Ok(Row(QString::number(index + 1), "n", "1"));
    });
    try {
        // The failure leaves openFrom() as an exception, which its caller has to catch.
        m_form->openFrom(nullptr);
        QFAIL("the reload did not fail");
    } catch (const HttpError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("HTTP/1.1 404 Not Found"));
    }

    QCOMPARE(list()->topLevelItemCount(), 7);
    QCOMPARE(list()->topLevelItem(6)->text(0), QStringLiteral("7"));
    QCOMPARE(server->Requests().size(), std::size_t(8)); // nothing retried, nothing after 7
    // The list is shown and the button enabled again even though the load ended by an exception;
    // otherwise the user could not retry.
    QVERIFY(list()->isVisible());
    QVERIFY(button("cmdReload")->isEnabled());
}

void TestRanking::unreachableServerLeavesAnEmptyShownList()
{
    uint16_t closedPort = 0;
    {
        // The server is created just to obtain a port number. Leaving the block destroys it, so a
        // connection to that port is refused.
        LoopbackServer gone([](const std::string &) { return LoopbackServer::Ok(""); });
        closedPort = gone.Port();
    }
    // Rows of an earlier opening are cleared before anything is fetched.
    new QTreeWidgetItem(list(), {"1", "old", "1"});
    m_form->http().SetPort(closedPort);

    QVERIFY_THROWS_EXCEPTION(HttpError, m_form->openFrom(nullptr));
    // The old row is gone and no new one came: clearing happens before the first request, not
    // after a successful one.
    QCOMPARE(list()->topLevelItemCount(), 0);
    QVERIFY(m_form->isVisible());
    QVERIFY(list()->isVisible());
    QVERIFY(button("cmdReload")->isEnabled());
}

void TestRanking::reloadAfterFinishedLoadOpensANewConnection()
{
    // Counts the loads by their request for index 0. The handler writes the count into every name,
    // which shows which load a row came from.
    auto generation = std::make_shared<std::atomic<int>>(0);
    auto server = serve([generation](int index) {
        if (index == 0)
            ++*generation;
        return LoopbackServer::Ok(
            Row(QString::number(index + 1), QStringLiteral("load%1").arg(generation->load()), "1"));
    });
    m_form->cmdReloadClick();
    // All thirty requests of the first load shared one kept-alive connection.
    QCOMPARE(server->Connections(), 1);
    QVERIFY(m_form->http().Connected());

    QTest::mouseClick(button("cmdReload"), Qt::LeftButton);

    // The old connection was still open, yet the reload dropped it and made a new one. The 60
    // requests are two full loads, while the list holds 30 rows because the second load cleared
    // it.
    QCOMPARE(server->Connections(), 2);
    QCOMPARE(server->Requests().size(), std::size_t(60));
    QCOMPARE(list()->topLevelItemCount(), 30);
    QCOMPARE(list()->topLevelItem(0)->text(1), QStringLiteral("load2"));
    QCOMPARE(list()->topLevelItem(29)->text(1), QStringLiteral("load2"));
}

void TestRanking::openFromMainWindowHidesItAndCloseSaysSoFirst()
{
    auto server = serve([](int) { return LoopbackServer::Ok(Row("1", "n", "1")); });
    QWidget mainWindow;
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    ClosingWatch closing(*m_form);

    // What the user sees once the window is up and before the first row is asked for.
    bool reloadEnabledWhileLoading = true;
    // Both flags start at the value that fails the test, so a timer that never fires cannot pass
    // unnoticed.
    bool listHiddenWhileLoading = false;
    // A zero timer fires as soon as events are handled, which openFrom() does before it asks for
    // the first row.
    QTimer::singleShot(0, m_form.get(), [&] {
        reloadEnabledWhileLoading = button("cmdReload")->isEnabled();
        // isHidden() reports that the list itself was hidden, whereas !isVisible() would also be
        // true if merely its window were not shown.
        listHiddenWhileLoading = list()->isHidden();
    });
    m_form->openFrom(&mainWindow);

    QVERIFY(!reloadEnabledWhileLoading);
    QVERIFY(listHiddenWhileLoading);
    QVERIFY(!mainWindow.isVisible());
    QVERIFY(m_form->isVisible());
    QCOMPARE(list()->topLevelItemCount(), 30);
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));

    QTest::mouseClick(button("cmdClose"), Qt::LeftButton);

    QVERIFY(!m_form->isVisible());
    QVERIFY(!m_form->http().Connected());
    // Said while this window was still on screen, so that the window it stood in for can come
    // back before it goes.
    QCOMPARE(closing.visibleAtClosing, QList<bool> {true});
}

void TestRanking::openFromResultScreenLeavesMainWindowAlone()
{
    auto server = serve([](int) { return LoopbackServer::Ok(Row("1", "n", "1")); });
    QWidget mainWindow;
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    ClosingWatch closing(*m_form);

    // With a null pointer there is no window to hide, so the main window must stay visible
    // throughout.
    m_form->openFrom(nullptr);
    QVERIFY(mainWindow.isVisible());
    QCOMPARE(list()->topLevelItemCount(), 30);

    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QTest::mouseClick(button("cmdClose"), Qt::LeftButton);

    QVERIFY(!m_form->isVisible());
    QVERIFY(mainWindow.isVisible());
    QVERIFY(!m_form->http().Connected());
    QCOMPARE(closing.visibleAtClosing, QList<bool> {true});
}

void TestRanking::everyCloseRequestRunsTheSameSteps()
{
    auto server = serve([](int) { return LoopbackServer::Ok(Row("1", "n", "1")); });
    // Never shown: openFrom() accepts a window that is already hidden.
    QWidget mainWindow;
    ClosingWatch closing(*m_form);

    m_form->openFrom(&mainWindow);
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    // Esc does not close the window.
    QTest::keyClick(m_form.get(), Qt::Key_Escape);
    QVERIFY(m_form->isVisible());
    QVERIFY(m_form->http().Connected());
    QVERIFY(closing.visibleAtClosing.isEmpty());

    // What the desktop's close request (Alt+F4) sends.
    QVERIFY(m_form->close());
    QVERIFY(!m_form->isVisible());
    QCOMPARE(closing.visibleAtClosing, QList<bool> {true});
    QVERIFY(!m_form->http().Connected());

    // The form can be used again after closing; this runs a complete second load.
    m_form->openFrom(&mainWindow);
    m_form->reject();
    QVERIFY(!m_form->isVisible());
    // The watch collects across both openings: one entry from close(), one from reject().
    QCOMPARE(closing.visibleAtClosing, (QList<bool> {true, true}));
    QVERIFY(!m_form->http().Connected());
}

void TestRanking::closeWhileLoadingHidesAtOnceAndTheLoopGoesOn()
{
    auto server = serve([](int) { return LoopbackServer::Ok(Row("r", "n", "1")); });
    QWidget mainWindow;
    ClosingWatch closing(*m_form);

    // "close" pressed between rows, once three rows are in.
    bool hiddenAtOnce = false;
    bool disconnectedAtOnce = false;
    bool saidAtOnce = false;
    QTimer closer;
    closer.setInterval(0);
    connect(&closer, &QTimer::timeout, this, [&] {
        // The timer fires between rows and waits here until indexes 0 to 2 are listed.
        if (list()->topLevelItemCount() < 3)
            return;
        // Stopped before the click, so that the close button is pressed a single time.
        closer.stop();
        m_form->findChild<QToolButton *>("cmdClose")->click();
        // click() returns after the handler has run, so these three values are taken before the
        // load gets to its next row.
        hiddenAtOnce = !m_form->isVisible();
        disconnectedAtOnce = !m_form->http().Connected();
        saidAtOnce = closing.visibleAtClosing == QList<bool> {true};
    });
    // Must start before openFrom(), which returns only when the whole load is over.
    closer.start();
    m_form->openFrom(&mainWindow);

    QVERIFY(hiddenAtOnce);
    QVERIFY(disconnectedAtOnce);
    QVERIFY(saidAtOnce);
    QVERIFY(!m_form->isVisible());
    // Finishing the loop neither shows the window again nor sends a second closing signal.
    QCOMPARE(closing.visibleAtClosing, QList<bool> {true});
    // The remaining rows came over a connection the client opened by itself.
    QCOMPARE(list()->topLevelItemCount(), 30);
    QCOMPARE(server->Connections(), 2);
    // isVisible() would be false here because the window is closed; isHidden() still shows that
    // the load unhid its list at the end.
    QVERIFY(!list()->isHidden());
}

void TestRanking::secondReloadBetweenRowsRunsToItsEndInsideTheFirst()
{
    auto server =
        serve([](int index) { return LoopbackServer::Ok(Row(QString::number(index), "n", "1")); });
    bool started = false;
    QTimer presser;
    presser.setInterval(0);
    connect(&presser, &QTimer::timeout, this, [&] {
        if (started || list()->topLevelItemCount() < 5)
            return;
        // Set before the nested reload, which clears the list, refills it and handles events
        // itself, so the lambda cannot start a third load.
        started = true;
        presser.stop();
        m_form->cmdReloadClick(); // the result screen's button, pressed again
    });
    presser.start();
    m_form->openFrom(nullptr);

    // The inner reload's 30 rows, then the outer one's rows from index 5 on.
    const auto shown = rows();
    // The inner reload clears the outer one's rows 0 to 4 and lists 30 of its own. The outer loop
    // then adds indexes 5 to 29, which makes 30 + 25 = 55.
    QCOMPARE(shown.size(), 55);
    for (int i = 0; i < 30; ++i)
        QCOMPARE(shown[i].first(), QString::number(i));
    for (int i = 30; i < 55; ++i)
        QCOMPARE(shown[i].first(), QString::number(i - 25));
    // The outer loop goes on over the connection the inner one left open.
    QCOMPARE(server->Connections(), 2);
    QVERIFY(button("cmdReload")->isEnabled());
}

// Each row gives the answer to the question, the path in the settings and the addresses that may
// reach the browser.
void TestRanking::linkOpensThePageOnlyAfterYes_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QList<QUrl>>("opened");

    // The answer travels as an int and is turned back into a ConfirmAnswer in the test.
    const int yes = int(ConfirmAnswer::Yes);
    QTest::newRow("no") << int(ConfirmAnswer::No) << kPath << QList<QUrl> {};
    QTest::newRow("box closed") << int(ConfirmAnswer::Closed) << kPath << QList<QUrl> {};
    QTest::newRow("yes") << yes << kPath
                         << QList<QUrl> {QUrl(kPath + QStringLiteral("list_ranking.php"))};
    // No slash is inserted between path and page: "top" and "list_ranking.php" become
    // "toplist_ranking.php".
    QTest::newRow("path without slash")
        << yes << QStringLiteral("https://ranking.example/top")
        << QList<QUrl> {QUrl(QStringLiteral("https://ranking.example/toplist_ranking.php"))};
    // Here and in the next two rows the user says yes, but nothing is opened, as the address is
    // neither http nor https.
    QTest::newRow("local file") << yes << QStringLiteral("file:///usr/bin/") << QList<QUrl> {};
    QTest::newRow("no scheme") << yes << QStringLiteral("/usr/share/") << QList<QUrl> {};
    QTest::newRow("other scheme") << yes << QStringLiteral("smb://server/share/") << QList<QUrl> {};
}

void TestRanking::linkOpensThePageOnlyAfterYes()
{
    QFETCH(int, answer);
    QFETCH(QString, path);
    QFETCH(QList<QUrl>, opened);
    // Written after the form was built, so the path has to be read when the link is clicked.
    m_settings->write(path);
    m_dialogs->answers = {ConfirmAnswer(answer)};

    // Shown directly instead of through openFrom(), so no rows are loaded and no server is needed.
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    auto *link = m_form->findChild<QLabel *>("lblAllRanking");
    QVERIFY(link);
    QTest::mouseClick(link, Qt::LeftButton);

    // The question comes exactly once in every data row, even for addresses that are then not
    // opened.
    QCOMPARE(m_dialogs->confirmations,
             QStringList {QStringLiteral(
                 "ブラウザを起動し、ランキングページへ移動します。よろしいですか？")});
    QCOMPARE(m_opener->opened, opened);
    // An address that is not opened is dropped silently, without a message box.
    QVERIFY(m_dialogs->informations.isEmpty());
    QVERIFY(m_dialogs->errors.isEmpty());
}

// Supplies main() with a QApplication. The moc output is included below because the Q_OBJECT class
// is defined in this source file.
QTEST_MAIN(TestRanking)
#include "tst_ranking.moc"
