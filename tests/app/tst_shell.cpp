#include "app/application.h"
#include "app/form_back.h"
#include "app/form_main.h"
#include "app/form_splash.h"
#include "app/frame_intro.h"
#include "app/shell.h"
#include "game/frame_game.h"
#include "game/picture_box.h"
#include "game/random.h"
#include "game/tuning.h"
#include "platform/app_error.h"
#include "platform/app_file.h"
#include "platform/cp932.h"
#include "platform/ini_file.h"
#include "ranking/current_top.h"
#include "ranking/form_ranking.h"
#include "result/frame_result.h"
#include "support/loopback_server.h"
#include "support/platform_fakes.h"
#include "support/sound_fakes.h"
#include "support/test_settings.h"
#include "support/widgets_fakes.h"
#include "widgets/dialogs.h"
#include "widgets/fonts.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>

Q_DECLARE_METATYPE(ConfirmAnswer)

namespace {

const std::vector<std::string> kNoArguments;
const QString kQuestion = QStringLiteral("Hakodropを終了しますがよろしいですか？");

// Records the blocking events a window receives while modal windows come and go.
class BlockWatch : public QObject
{
public:
    explicit BlockWatch(QWidget *window) { window->installEventFilter(this); }
    int blocked = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::WindowBlocked)
            ++blocked;
        else if (event->type() == QEvent::WindowUnblocked)
            --blocked;
        return false;
    }
};

// Records, for every time a watched widget is shown, whether another one was visible then.
class ShowWatch : public QObject
{
public:
    ShowWatch(QWidget *watched, const QWidget *other)
        : m_other(other)
    {
        watched->installEventFilter(this);
    }
    QList<bool> otherVisibleAtShow;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            otherVisibleAtShow.append(m_other->isVisible());
        return false;
    }

private:
    const QWidget *m_other;
};

// Runs seen for every event of one type that a widget receives.
class EventWatch : public QObject
{
public:
    EventWatch(QWidget *watched, QEvent::Type type, std::function<void()> seen)
        : m_type(type)
        , m_seen(std::move(seen))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == m_type)
            m_seen();
        return false;
    }

private:
    QEvent::Type m_type;
    std::function<void()> m_seen;
};

// The control of window called name; the test cannot go on without it.
template<typename T> T *Child(const QObject &window, const char *name)
{
    T *found = window.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no control %s", name);
    return found;
}

// The main window's three screens and its current-top line.
TfraIntro *Intro(const TfrmMain &main)
{
    return Child<TfraIntro>(main, "fraIntro");
}
TfraGame *Game(const TfrmMain &main)
{
    return Child<TfraGame>(main, "fraGame");
}
TfraResult *Result(const TfrmMain &main)
{
    return Child<TfraResult>(main, "fraResult");
}
QLabel *Now1st(const TfrmMain &main)
{
    return Child<QLabel>(main, "lblNow1st");
}

// A settings file pointing at the loopback server, a ranking server that answers row 0, and the
// main window talking to it.
struct MainFixture
{
    explicit MainFixture(LoopbackServer::Handler handler = countingTop())
        : server(std::move(handler))
    {
    }

    // Row 0 carries the number of the request in its points, so that each refresh shows which
    // request it came from: 1000 for the first, 2000 for the second, ...
    static LoopbackServer::Handler countingTop()
    {
        auto count = std::make_shared<std::atomic<int>>(0);
        return [count](const std::string &) {
            return LoopbackServer::Ok("1\t" + ToCp932(QStringLiteral("一位")) + '\t'
                                      + std::to_string(++*count * 1000));
        };
    }

    // Built on demand, after the test has set the clock.
    TfrmMain &window()
    {
        main = std::make_unique<TfrmMain>(settings, tuning);
        main->http().SetPort(server.Port());
        return *main;
    }

    int refreshes() const
    {
        int count = 0;
        for (const std::string &head : server.Requests())
            if (LoopbackServer::TargetOf(head) == "/hakodrop_ranking/get_top30ranking.php?num=0")
                ++count;
        return count;
    }

    TestSettings settings;
    Tuning tuning;
    FakeClock clock;
    ScriptedDialogs dialogs;
    LoopbackServer server;
    std::unique_ptr<TfrmMain> main;
};

void ShowAndWait(QWidget &window)
{
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
}

// The current-top line of a refresh that got points at time, as this machine writes the time.
QString LineFor(int points, const QTime &time)
{
    return CurrentTopCaption(QString::number(points), LongTimeText(time, QLocale::system()));
}

// The windows as the program builds and connects them, with the settings, clock, dialogs and
// current-top server of MainFixture, and a top-30 server of their own.
struct ShellFixture : MainFixture
{
    ShellFixture()
        : rows([](const std::string &) { return LoopbackServer::Ok("1\tn\t1"); })
        , shell(kNoArguments, settings.path())
    {
    }

    // Points the main and top-30 windows at the test's servers, once they are built.
    void useTestServers()
    {
        shell.mainWindow()->http().SetPort(server.Port());
        shell.rankingWindow()->http().SetPort(rows.Port());
    }

    // For tests of the windows rather than of start-up: no tick of the veil or the splash.
    TfrmMain &buildWithoutStartUp()
    {
        shell.back().Timer.stop();
        shell.splash().Timer.stop();
        shell.buildMainWindows();
        useTestServers();
        return *shell.mainWindow();
    }

    TfrmRanking &ranking() { return *shell.rankingWindow(); }
    int rankingRows() { return Child<QTreeWidget>(ranking(), "ListView")->topLevelItemCount(); }
    void clickRankingClose()
    {
        QVERIFY(QTest::qWaitForWindowExposed(&ranking()));
        QTest::mouseClick(Child<QToolButton>(ranking(), "cmdClose"), Qt::LeftButton);
    }

    LoopbackServer rows;
    Shell shell;
};

// Shows the main window and runs a game's countdown up to the start of play.
TfraGame &StartPlaying(TfrmMain &main)
{
    ShowAndWait(main);
    QTest::mouseClick(Intro(main)->cmdStart, Qt::LeftButton);
    for (int tick = 0; tick < 4; ++tick)
        Game(main)->tmrStartTimer();
    return *Game(main);
}

QString ResultText(const TfrmMain &main, const char *label)
{
    return Result(main)->findChild<QLabel *>(QLatin1String(label))->text();
}

// Ends the program's loops should a run not end by itself. The run may still return 0 then (the
// splash ends the outer loop with success once its hand-over returns), so tests check fired().
class HangGuard
{
public:
    HangGuard()
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_fired = true;
            QCoreApplication::exit(42);
        });
        m_timer.start(10000);
    }
    bool fired() const { return m_fired; }

private:
    QTimer m_timer;
    bool m_fired = false;
};

} // namespace

class TstShell : public QObject
{
    Q_OBJECT

private slots:
    void fontsFallBackToInstalledFamilies();
    void backdropCoversScreenAndHoldsTuning();
    void splashShowsTitleWithTealVersion();
    void startsOnIntroWithFirstCurrentTopText();
    void creatingTheMainWindowSeedsTheGenerator();
    void descriptionLinesFitMemoWidth();
    void currentTopRefreshesOnEveryShowingAndTick();
    void failedRefreshShowsErrorBoxAndWindowAnyway();
    void startClickSwitchesToGame();
    void endOfGameHandsOverToResult_data();
    void endOfGameHandsOverToResult();
    void hitInLastSecondFinishesBehindTheResult();
    void backFromResultReturnsToIntro();
    void currentTopLineOpensRankingPage();
    void rankingButtonSwapsMainWindowForTop30();
    void resultScreenOpensTop30BesideMainWindow();
    void exitAsksBeforeClosing_data();
    void exitAsksBeforeClosing();
    void escapeNeitherAsksNorCloses();
    void handlerFailureShowsErrorBoxAndLoopGoesOn_data();
    void handlerFailureShowsErrorBoxAndLoopGoesOn();
    void failureStatusLineIsReadAsCp932();
    void modalRunBlocksOnlyBackdropAndSurvivesHiding();
    void splashHandsOverThenProgramEnds();
    void eachWindowIsTiedToTheOneBeneath();
    void closingSplashEndsProgramWithoutMainWindow();
    void closingBackdropBeforeHandOverEndsProgram();
    void slowStartUpNeverShowsSplashOverMainWindow();
    void failedBuildOfMainWindowsEndsWithFailure_data();
    void failedBuildOfMainWindowsEndsWithFailure();
    void closingBackdropAfterHandOverIsRefused();
    void namedTimersArePreciseAtTheirIntervals();
    void noWindowStaysMinimised();
    void theWindowInFrontKeepsTheFocus();
};

void TstShell::fontsFallBackToInstalledFamilies()
{
    MainFixture f;
    TfrmMain &main = f.window();
    QCOMPARE(QFontInfo(Intro(main)->txtDescription->font()).family(), QStringLiteral("IPAPGothic"));
    QCOMPARE(QFontInfo(Now1st(main)->font()).family(), QStringLiteral("IPAPGothic"));
    QCOMPARE(QFontInfo(Intro(main)->lblTitle->font()).family(), QStringLiteral("Liberation Mono"));
    QCOMPARE(QFontInfo(Child<QLabel>(main, "lblCopyright")->font()).family(),
             QStringLiteral("DejaVu Sans"));

    // Our copyright line must fit its fixed 275 x 18 box in its own font.
    const QFontMetrics metrics(Child<QLabel>(main, "lblCopyright")->font());
    QVERIFY2(metrics.horizontalAdvance(Child<QLabel>(main, "lblCopyright")->text()) <= 275,
             qPrintable(QString::number(
                 metrics.horizontalAdvance(Child<QLabel>(main, "lblCopyright")->text()))));
    QVERIFY(metrics.height() <= 18);
}

void TstShell::backdropCoversScreenAndHoldsTuning()
{
    Shell shell({"$1F", "-5"});
    shell.splash().Timer.stop();
    QCOMPARE(shell.tuning().StepRange, 31);
    QCOMPARE(shell.tuning().SpeedRange, -5);
    QCOMPARE(shell.tuning().IntervalRange, 60);
    QCOMPARE(shell.settings().path(), AppFile(QStringLiteral("Hakodrop.ini")));
    TfrmBack &back = shell.back();
    // Built in, for a game that is not installed where an icon theme has it.
    QCOMPARE(back.windowIcon().pixmap(32).size(), QSize(32, 32));
    QCOMPARE(back.geometry(), QGuiApplication::primaryScreen()->geometry());
    // Dimmed by the colour's own alpha, which every compositor blends, and not a second time by
    // the window's opacity.
    QCOMPARE(back.opacity(), 127);
    QCOMPARE(back.windowOpacity(), 1.0);
    QVERIFY(back.Timer.isActive());
    QCOMPARE(back.Timer.interval(), 1);
    // The first tick stops the timer and shows the splash.
    QVERIFY(!shell.splash().isVisible());
    QTRY_VERIFY(!back.Timer.isActive());
    QVERIFY(shell.splash().isVisible());
    ShowAndWait(back);
    const QImage veil = back.grab(QRect(0, 0, 8, 8)).toImage();
    QCOMPARE(veil.pixelColor(4, 4), QColor(0, 0, 0, 127));
}

void TstShell::splashShowsTitleWithTealVersion()
{
    TfrmSplash splash;
    splash.Timer.stop();
    QCOMPARE(Child<QLabel>(splash, "imgTitle")->pixmap().size(), QSize(600, 250));
    QCOMPARE(splash.size(), QSize(604, 254));

    // The "1" is drawn in teal over the picture.
    const QImage shot = splash.grab().toImage();
    int teal = 0;
    const QRect version = Child<QLabel>(splash, "lblVersion")->geometry();
    for (int y = version.top(); y <= version.bottom(); ++y)
        for (int x = version.left(); x <= version.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (c.red() < 40 && qAbs(c.green() - 128) < 40 && qAbs(c.blue() - 128) < 40)
                ++teal;
        }
    QVERIFY2(teal > 50, qPrintable(QString::number(teal)));
}

void TstShell::startsOnIntroWithFirstCurrentTopText()
{
    MainFixture f;
    TfrmMain &main = f.window();
    QVERIFY(Intro(main)->isVisibleTo(&main));
    QVERIFY(!Game(main)->isVisibleTo(&main));
    QVERIFY(!Result(main)->isVisibleTo(&main));
    QVERIFY(Child<QToolButton>(main, "cmdOpenRanking")->isVisibleTo(&main));
    QCOMPARE(Now1st(main)->text(), kCurrentTopFirstText);
    QCOMPARE(Now1st(main)->pos(), QPoint(142, 612));
    QCOMPARE(Intro(main)->cmdStart->pos(), QPoint(250, 534));
    QVERIFY(Child<QTimer>(main, "tmrGetTopPoint")->isActive());
    QCOMPARE(Child<QTimer>(main, "tmrGetTopPoint")->interval(), 60000);
    QCOMPARE(Intro(main)->txtDescription->document()->blockCount(), 22);
    const QStringList introLines {
        QStringLiteral("Hakodropへようこそ。"),
        QString(),
        QStringLiteral("このゲームは、落ちてくる箱をいくら叩けるか、という本当に単純なゲ"),
        QStringLiteral("ームです。"),
        QString(),
        QStringLiteral("しかし、それほど単純でも、熱中してしまうゲームです！"),
        QString(),
        QStringLiteral("＊ルール＊"),
        QStringLiteral("「Let's Play!!!」ボタンを押すと、３秒のカウントダウンが始まります。"),
        QStringLiteral("その後、「？」マークの箱が落ちてきますので、それをクリックしてくだ"),
        QStringLiteral("さい。"),
        QStringLiteral("成功すると、一瞬「！」マークの箱に変わった後、消えていきます。"),
        QStringLiteral("失敗すると、画面真ん中に「Bad!」の表示が出ます。"),
        QStringLiteral("制限時間は30秒！終了すると結果画面が表示されます。"),
        QStringLiteral("正解率が低いとブーイングだよ？（笑）"),
        QString(),
        QStringLiteral("是非楽しんでください。"),
        QString(),
        QString(),
        QStringLiteral("効果音は、Hakodropの開発者が自分たちで合成したものです。"),
        QStringLiteral("作り方はソースの assets/make_assets.py にあります。"),
        QStringLiteral("遊んでくださって、ありがとうございます！"),
    };
    QCOMPARE(Intro(main)->txtDescription->toPlainText().split(QLatin1Char('\n')), introLines);
    QCOMPARE(f.refreshes(), 0);
}

// The seed is the UTC time of day in milliseconds at the main window's creation.
void TstShell::creatingTheMainWindowSeedsTheGenerator()
{
    // A draw with the bound -1 (2^32 - 1 unsigned) is the new state less one: the program's
    // generator draws it as one seeded with the expected time does.
    MainFixture f;
    f.clock.set(QDateTime(QDate(2026, 12, 15), QTime(1, 2, 3, 456), Qt::UTC));
    f.window();
    RandomGenerator seeded {3723456u};
    QCOMPARE(RandomBelow(-1), seeded.RandomBelow(-1));

    // Draws in between change nothing: a window created later takes its own time.
    RandomBelow(10);
    f.clock.set(QDateTime(QDate(2026, 12, 15), QTime(23, 59, 59, 999), Qt::UTC));
    f.window();
    RandomGenerator reseeded {86399999u};
    QCOMPARE(RandomBelow(-1), reseeded.RandomBelow(-1));
}

// The memo holds its lines as they are; none of them may wrap at the memo's width.
void TstShell::descriptionLinesFitMemoWidth()
{
    TfraIntro intro;
    ShowAndWait(intro);
    const QTextDocument *document = intro.txtDescription->document();
    QCOMPARE(document->blockCount(), 22);
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        QVERIFY2(block.layout()->lineCount() == 1, qPrintable(block.text()));
}

void TstShell::currentTopRefreshesOnEveryShowingAndTick()
{
    MainFixture f;
    TfrmMain &main = f.window();
    ShowAndWait(main);
    QCOMPARE(f.refreshes(), 1);
    QCOMPARE(Now1st(main)->text(), LineFor(1000, QTime(21, 5, 7)));
    QVERIFY(!main.http().Connected());
    QCOMPARE(main.pos(),
             QGuiApplication::primaryScreen()->geometry().center() - main.rect().center());

    // Showing a window that is already visible does not count as showing it.
    main.show();
    QCOMPARE(f.refreshes(), 1);

    f.clock.advance(60000);
    QVERIFY(QMetaObject::invokeMethod(Child<QTimer>(main, "tmrGetTopPoint"), "timeout"));
    QCOMPARE(f.refreshes(), 2);
    QCOMPARE(Now1st(main)->text(), LineFor(2000, QTime(21, 6, 7)));
    QVERIFY(!main.http().Connected());

    // The timer ticks while the window is hidden as well. Shown again, the window is refreshed
    // again and not centred anew.
    main.move(3, 4);
    main.hide();
    QVERIFY(QMetaObject::invokeMethod(Child<QTimer>(main, "tmrGetTopPoint"), "timeout"));
    QCOMPARE(f.refreshes(), 3);
    QCOMPARE(Now1st(main)->text(), LineFor(3000, QTime(21, 6, 7)));
    ShowAndWait(main);
    QCOMPARE(f.refreshes(), 4);
    QCOMPARE(Now1st(main)->text(), LineFor(4000, QTime(21, 6, 7)));
    QCOMPARE(main.pos(), QPoint(3, 4));
    QVERIFY(f.dialogs.errors.isEmpty());
}

void TstShell::failedRefreshShowsErrorBoxAndWindowAnyway()
{
    MainFixture f([](const std::string &) {
        return LoopbackServer::Status("HTTP/1.1 500 Internal Server Error", true);
    });
    TfrmMain &main = f.window();
    bool visibleInBox = true;
    f.dialogs.whileOpen = [&] {
        visibleInBox = main.windowHandle() && main.windowHandle()->isExposed();
    };
    ShowAndWait(main);
    QCOMPARE(f.dialogs.errors.size(), 1);
    QVERIFY(f.dialogs.errors.first().contains(QStringLiteral("500")));
    // The box comes before the window is on screen.
    QVERIFY(!visibleInBox);
    QVERIFY(main.isVisible());
    QCOMPARE(Now1st(main)->text(), kCurrentTopFirstText);

    // A tick fails the same way, keeps the line and leaves no connection behind.
    QVERIFY_THROWS_EXCEPTION(HttpError, main.tmrGetTopPointTimer());
    QCOMPARE(Now1st(main)->text(), kCurrentTopFirstText);
    QVERIFY(!main.http().Connected());
}

void TstShell::startClickSwitchesToGame()
{
    MainFixture f;
    TfrmMain &main = f.window();
    ShowAndWait(main);
    QTest::mouseClick(Intro(main)->cmdStart, Qt::LeftButton);
    QCOMPARE(Game(main)->pos(), QPoint(0, 0));
    QVERIFY(Game(main)->isVisible());
    QVERIFY(!Intro(main)->isVisible());
    QVERIFY(!Child<QToolButton>(main, "cmdOpenRanking")->isVisible());
    QVERIFY(Child<QTimer>(*Game(main), "tmrStart")->isActive());
    QVERIFY(Now1st(main)->isVisible());
    QVERIFY(Child<QToolButton>(main, "cmdExit")->isVisible());
}

void TstShell::endOfGameHandsOverToResult_data()
{
    QTest::addColumn<qint64>("remainingMs");
    QTest::addColumn<uint32_t>("hits");
    QTest::addColumn<uint32_t>("misses");
    QTest::addColumn<uint32_t>("percent");
    QTest::addColumn<uint32_t>("points");
    QTest::addColumn<QString>("endSound");

    QTest::newRow("999 ms left, 17 and 3")
        << qint64(999) << 17u << 3u << 85u << 180u << "play gameover.wav";
    QTest::newRow("0 ms left, no click")
        << qint64(0) << 0u << 0u << 0u << 0u << "play gameover_u50.wav";
    QTest::newRow("past the end after a held-up thread, 1 and 2")
        << qint64(-5000) << 1u << 2u << 33u << 10u << "play gameover_u50.wav";
}

void TstShell::endOfGameHandsOverToResult()
{
    QFETCH(qint64, remainingMs);
    QFETCH(uint32_t, hits);
    QFETCH(uint32_t, misses);
    QFETCH(uint32_t, percent);
    QFETCH(uint32_t, points);
    QFETCH(QString, endSound);
    MainFixture f;
    RecordingCuePlayer cues;
    TfrmMain &main = f.window();
    Result(main)->move(40, 50);
    TfraGame &game = StartPlaying(main);
    game.setClicks(hits, misses);
    f.clock.advance(30000 - remainingMs);
    bool bothHiddenAtEndSound = false;
    cues.whilePlaying = [&] {
        bothHiddenAtEndSound = game.isHidden() && Result(main)->isHidden();
    };
    game.tmrCountAndRemainTimeTimer();

    QVERIFY(bothHiddenAtEndSound);
    QVERIFY(!game.isVisible());
    QCOMPARE(Result(main)->pos(), QPoint(0, 0));
    QVERIFY(Result(main)->isVisible());
    QCOMPARE(ResultText(main, "lblGetPoint"),
             QStringLiteral("獲得ポイント： %1 ポイント").arg(points));
    QCOMPARE(ResultText(main, "lblCorrectClickPercent"),
             QStringLiteral("正解クリック率： %1 ％").arg(percent));
    QCOMPARE(cues.events, QStringList({"stop", endSound}));
}

// A hit in the last second ends the game through its own clock update and is counted; the hit
// then finishes on the hidden game screen, its sound replacing the end sound.
void TstShell::hitInLastSecondFinishesBehindTheResult()
{
    MainFixture f;
    RecordingCuePlayer cues;
    TfrmMain &main = f.window();
    TfraGame &game = StartPlaying(main);
    Child<QTimer>(game, "Timer")->stop();
    Child<QTimer>(game, "tmrCountAndRemainTime")->stop();
    game.setClicks(16, 3);
    PictureBox *box = Child<PictureBox>(game, "Image7");
    box->move(box->x(), 200);
    f.clock.advance(29001);
    QTest::mousePress(box, Qt::LeftButton, {}, QPoint(20, 30));
    QTest::mouseRelease(box, Qt::LeftButton, {}, QPoint(20, 30));

    QCOMPARE(game.correctClicks(), 17u);
    QVERIFY(!game.isVisible());
    QVERIFY(Result(main)->isVisible());
    QCOMPARE(ResultText(main, "lblGetPoint"), QStringLiteral("獲得ポイント： 180 ポイント"));
    QCOMPARE(ResultText(main, "lblCorrectClickPercent"), QStringLiteral("正解クリック率： 85 ％"));
    QCOMPARE(cues.events, QStringList({"stop", "play gameover.wav", "play good.wav"}));
    QCOMPARE(box->y(), -70);
}

void TstShell::backFromResultReturnsToIntro()
{
    MainFixture f;
    TfrmMain &main = f.window();
    ShowAndWait(main);
    QTest::mouseClick(Intro(main)->cmdStart, Qt::LeftButton);
    Intro(main)->move(20, 30);
    // The end of a game, as the game screen hands over.
    Game(main)->hide();
    Result(main)->move(0, 0);
    Result(main)->show();

    // A filled form whose one submission is spent: the row server's answer is no "OK.".
    TfraResult &result = *Result(main);
    auto *name = Child<QLineEdit>(result, "txtName");
    auto *age = Child<QLineEdit>(result, "txtAge");
    auto *comment = Child<QLineEdit>(result, "txtComment");
    auto *female = Child<QAbstractButton>(result, "rdoFemale");
    auto *registerButton = Child<QAbstractButton>(result, "cmdRegister");
    name->setText(QStringLiteral("名前"));
    age->setText(QStringLiteral("20"));
    comment->setText(QStringLiteral("hi"));
    female->setChecked(true);
    result.http().SetPort(f.server.Port());
    QTest::mouseClick(registerButton, Qt::LeftButton);
    QCOMPARE(registerButton->text(), QStringLiteral("登録失敗しました"));
    QVERIFY(!registerButton->isEnabled());

    auto *back = Child<QAbstractButton>(result, "cmdBackToIntro");
    QTest::mouseClick(back, Qt::LeftButton);
    QVERIFY(!Result(main)->isVisible());
    QVERIFY(Child<QToolButton>(main, "cmdOpenRanking")->isVisible());
    QVERIFY(Intro(main)->isVisible());
    QCOMPARE(Intro(main)->pos(), QPoint(0, 0));
    QVERIFY(!Game(main)->isVisible());

    // The way back resets the form for the next game.
    QCOMPARE(registerButton->text(), QStringLiteral("登録する"));
    QVERIFY(registerButton->isEnabled());
    QCOMPARE(name->text(), QString());
    QCOMPARE(age->text(), QString());
    QCOMPARE(comment->text(), QString());
    QVERIFY(!female->isChecked());
}

void TstShell::currentTopLineOpensRankingPage()
{
    MainFixture f;
    RecordingUrlOpener browser;
    TfrmMain &main = f.window();
    ShowAndWait(main);

    f.dialogs.answers = {ConfirmAnswer::No, ConfirmAnswer::Closed, ConfirmAnswer::Yes};
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(Now1st(main), Qt::LeftButton);
    const QString question =
        QStringLiteral("ブラウザを起動し、ランキングページへ移動します。よろしいですか？");
    QCOMPARE(f.dialogs.confirmations, QStringList(3, question));
    // Without a Path in the settings, the ranking server on this machine.
    QCOMPARE(
        browser.opened,
        QList<QUrl> {QUrl(QStringLiteral("http://localhost/hakodrop_ranking/list_ranking.php"))});

    // A press that ends outside the line is no click.
    QTest::mousePress(Now1st(main), Qt::LeftButton);
    QTest::mouseRelease(Now1st(main), Qt::LeftButton, {}, QPoint(-5, -5));
    QCOMPARE(f.dialogs.confirmations.size(), 3);
}

void TstShell::rankingButtonSwapsMainWindowForTop30()
{
    ShellFixture f;
    TfrmMain &main = f.buildWithoutStartUp();
    ShowAndWait(main);
    QCOMPARE(f.refreshes(), 1);
    ShowWatch watch(&main, &f.ranking());

    QTest::mouseClick(Child<QToolButton>(main, "cmdOpenRanking"), Qt::LeftButton);
    QVERIFY(f.ranking().isVisible());
    QVERIFY(!main.isVisible());
    QCOMPARE(f.rankingRows(), 30);
    QCOMPARE(f.refreshes(), 1); // the top-30 window never uses the main window's client

    // Closing the top-30 window brings the main window back, refreshed, on the intro screen.
    f.clock.advance(5000);
    f.clickRankingClose();
    QVERIFY(main.isVisible());
    QVERIFY(!f.ranking().isVisible());
    QVERIFY(Intro(main)->isVisible());
    QCOMPARE(f.refreshes(), 2);
    QCOMPARE(Now1st(main)->text(), LineFor(2000, QTime(21, 5, 12)));
    // The main window's show handler ran while the top-30 window was still on screen.
    QCOMPARE(watch.otherVisibleAtShow, QList<bool> {true});
}

// The result screen opens the top-30 window beside the main window, which is never hidden and so
// never refreshed by its closing.
void TstShell::resultScreenOpensTop30BesideMainWindow()
{
    ShellFixture f;
    TfrmMain &main = f.buildWithoutStartUp();
    ShowAndWait(main);
    const QString line = Now1st(main)->text();

    Result(main)->findChild<QToolButton *>("cmdOpenRanking")->click();
    QVERIFY(main.isVisible());
    QVERIFY(f.ranking().isVisible());
    QCOMPARE(f.rankingRows(), 30);
    f.clickRankingClose();

    QVERIFY(main.isVisible());
    QVERIFY(!f.ranking().isVisible());
    QCOMPARE(f.refreshes(), 1);
    QCOMPARE(Now1st(main)->text(), line);
}

void TstShell::exitAsksBeforeClosing_data()
{
    QTest::addColumn<ConfirmAnswer>("answer");
    QTest::addColumn<bool>("closes");
    QTest::newRow("No keeps the game") << ConfirmAnswer::No << false;
    QTest::newRow("Yes") << ConfirmAnswer::Yes << true;
    QTest::newRow("box closed") << ConfirmAnswer::Closed << true;
}

void TstShell::exitAsksBeforeClosing()
{
    QFETCH(ConfirmAnswer, answer);
    QFETCH(bool, closes);
    MainFixture f;
    TfrmMain &main = f.window();
    ShowAndWait(main);
    QTest::mouseClick(Intro(main)->cmdStart, Qt::LeftButton);
    bool gameRanUnderBox = false;
    f.dialogs.whileOpen = [&] {
        gameRanUnderBox = Child<QTimer>(*Game(main), "tmrStart")->isActive();
    };
    f.dialogs.answers = {answer};

    QTest::mouseClick(Child<QToolButton>(main, "cmdExit"), Qt::LeftButton);
    QCOMPARE(f.dialogs.confirmations, QStringList {kQuestion});
    QVERIFY(gameRanUnderBox);
    QCOMPARE(main.isVisible(), !closes);
    if (!closes) {
        QVERIFY(Game(main)->isVisible());
        QVERIFY(Child<QTimer>(*Game(main), "tmrStart")->isActive());
        // Alt+F4 and the like ask the same question.
        f.dialogs.answers = {ConfirmAnswer::No};
        main.close();
        QCOMPARE(f.dialogs.confirmations.size(), 2);
        QVERIFY(main.isVisible());
    }
}

void TstShell::escapeNeitherAsksNorCloses()
{
    MainFixture f;
    TfrmMain &main = f.window();
    ShowAndWait(main);
    QTest::keyClick(&main, Qt::Key_Escape);
    QVERIFY(main.isVisible());
    QVERIFY(f.dialogs.confirmations.isEmpty());
}

void TstShell::handlerFailureShowsErrorBoxAndLoopGoesOn_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("gets a full stop")
        << QStringLiteral("Connect failed") << QStringLiteral("Connect failed.");
    QTest::newRow("keeps its full stop")
        << QStringLiteral("Connect timed out.") << QStringLiteral("Connect timed out.");
    QTest::newRow("Japanese") << QStringLiteral("ファイル /x/falling.jpg は開けません")
                              << QStringLiteral("ファイル /x/falling.jpg は開けません.");
}

void TstShell::handlerFailureShowsErrorBoxAndLoopGoesOn()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    ScriptedDialogs dialogs;

    // A timer's handler.
    bool later = false;
    QTimer::singleShot(0, [message] { throw AppError(message.toStdString()); });
    QTimer::singleShot(0, [&later] { later = true; });
    QTRY_VERIFY(later);
    QCOMPARE(dialogs.errors, QStringList {shown});
    // The caption is the application's title, made from the executable's name.
    QCOMPARE(dialogs.errorCaptions,
             QStringList {
                 ApplicationTitle(QFileInfo(QCoreApplication::applicationFilePath()).fileName())});

    // A click's handler: the button works again afterwards.
    QToolButton button;
    int clicks = 0;
    connect(&button, &QToolButton::clicked, [&] {
        ++clicks;
        throw AppError(message.toStdString());
    });
    ShowAndWait(button);
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(clicks, 2);
    QCOMPARE(dialogs.errors, (QStringList {shown, shown, shown}));
}

void TstShell::failureStatusLineIsReadAsCp932()
{
    ScriptedDialogs dialogs;
    const std::string statusLine = "HTTP/1.1 503 " + ToCp932(QStringLiteral("サービス停止中"));
    LoopbackServer server(
        [statusLine](const std::string &) { return LoopbackServer::Status(statusLine); });
    bool later = false;
    // The client turns the status line into the error box's UTF-8 as it fails.
    QTimer::singleShot(0, [&server] {
        HttpClient client(server.Port());
        client.SetHost("127.0.0.1");
        client.Get("/");
    });
    QTimer::singleShot(0, [&later] { later = true; });
    QTRY_VERIFY(later);
    QCOMPARE(dialogs.errors, QStringList {QStringLiteral("HTTP/1.1 503 サービス停止中.")});
}

void TstShell::modalRunBlocksOnlyBackdropAndSurvivesHiding()
{
    ShellFixture f;
    TfrmMain &main = f.buildWithoutStartUp();
    TfrmBack &back = f.shell.back();
    TfrmRanking &ranking = f.ranking();
    ShowAndWait(back);
    BlockWatch backWatch(&back);
    BlockWatch rankingWatch(&ranking);

    bool returned = false;
    bool survivedHiding = false;
    int refreshesAfterReturn = 0;
    // Runs once the modal run has put the window on screen.
    QTimer script;
    connect(&script, &QTimer::timeout, [&] {
        if (!main.windowHandle() || !main.windowHandle()->isExposed())
            return;
        script.stop();
        ranking.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ranking));
        QCOMPARE(backWatch.blocked, 1);
        QCOMPARE(rankingWatch.blocked, 0);

        // The top-30 window hides the main window and shows it again later.
        main.hide();
        QTest::qWait(50);
        survivedHiding = !returned;
        main.show();
        refreshesAfterReturn = f.refreshes();
        f.dialogs.answers = {ConfirmAnswer::Yes};
        main.close();
    });
    script.start(5);
    QTimer::singleShot(10000, &main, [&] { main.done(-1); }); // never hang the test
    const int result = main.exec();
    returned = true;
    QVERIFY(result != -1);
    QVERIFY(survivedHiding);
    QCOMPARE(refreshesAfterReturn, 2);
    QCOMPARE(f.dialogs.confirmations, QStringList {kQuestion});
    QVERIFY(!main.isVisible());
    QCOMPARE(backWatch.blocked, 0);
}

// The whole start-up sequence runs in the application's own loop, as in the program.
void TstShell::splashHandsOverThenProgramEnds()
{
    ShellFixture f;
    TfrmSplash &splash = f.shell.splash();

    QCOMPARE(splash.Timer.interval(), 3000);
    QVERIFY(splash.Timer.isActive());
    // Shortened for the test, and counted from when the splash is on show with the main windows
    // built: a loaded machine may take longer than the whole shortened time to get there.
    splash.Timer.stop();
    splash.Timer.setInterval(300);
    bool handOverTimed = false;

    QStringList seen;
    auto note = [&seen](const QString &what) {
        if (seen.isEmpty() || seen.last() != what)
            seen.append(what);
    };
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        TfrmMain *main = f.shell.mainWindow();
        const bool mainVisible = main && main->isVisible();
        if (splash.isVisible() && mainVisible)
            note(QStringLiteral("both"));
        else if (splash.isVisible()) {
            if (!handOverTimed && f.shell.mainWindow()) {
                handOverTimed = true;
                splash.Timer.start();
            }
            note(QStringLiteral("splash"));
        } else if (mainVisible && QApplication::activeModalWidget() == main) {
            note(QStringLiteral("main modal"));
            f.dialogs.answers = {ConfirmAnswer::Yes};
            main->close();
        }
    });
    watch.start(5);
    const HangGuard guard;

    // The main and top-30 windows are built once the splash is on show, and not before, unless
    // a second has passed without its first paint.
    bool splashShownAtBuild = false;
    qint64 msAtBuild = 0;
    QElapsedTimer sinceRun;
    sinceRun.start();
    QCOMPARE(f.shell.run([&] {
        splashShownAtBuild = splash.isVisible();
        msAtBuild = sinceRun.elapsed();
        f.useTestServers();
    }),
             0);
    QVERIFY(!guard.fired());
    QVERIFY2(splashShownAtBuild || msAtBuild >= 1000, qPrintable(QString::number(msAtBuild)));
    QCOMPARE(seen, (QStringList {QStringLiteral("splash"), QStringLiteral("main modal")}));
    QVERIFY(!splash.Timer.isActive());
    QVERIFY(!f.shell.back().Timer.isActive());
    QCOMPARE(f.refreshes(), 1);
    QCOMPARE(f.dialogs.confirmations, QStringList {kQuestion});
}

// The window system keeps a window above the one it is tied to, whatever is clicked, and a
// compositor that places windows itself centres it over that one. The top-30 window is tied to
// the main window, so the main window's modal run, which blocks the veil, never blocks it.
void TstShell::eachWindowIsTiedToTheOneBeneath()
{
    ShellFixture f;
    TfrmMain &main = f.buildWithoutStartUp();
    TfrmBack &back = f.shell.back();
    TfrmSplash &splash = f.shell.splash();
    TfrmRanking &ranking = f.ranking();

    ShowAndWait(back);
    ShowAndWait(splash);
    QCOMPARE(splash.windowHandle()->transientParent(), back.windowHandle());
    splash.hide();

    BlockWatch rankingWatch(&ranking);
    bool checked = false;
    QTimer script;
    connect(&script, &QTimer::timeout, [&] {
        if (!main.windowHandle() || !main.windowHandle()->isExposed())
            return;
        script.stop();
        QCOMPARE(main.windowHandle()->transientParent(), back.windowHandle());
        // As from the result screen: beside the main window, and usable.
        ranking.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ranking));
        QCOMPARE(ranking.windowHandle()->transientParent(), main.windowHandle());
        QCOMPARE(rankingWatch.blocked, 0);
        ranking.hide();
        // In place of the main window, which it hides: tied to the veil, and still usable.
        QTest::mouseClick(Child<QToolButton>(main, "cmdOpenRanking"), Qt::LeftButton);
        QVERIFY(ranking.isVisible());
        QCOMPARE(ranking.windowHandle()->transientParent(), back.windowHandle());
        QVERIFY(!main.isVisible());
        QCOMPARE(rankingWatch.blocked, 0);
        ranking.close();
        QVERIFY(main.isVisible());
        checked = true;
        f.dialogs.answers = {ConfirmAnswer::Yes};
        main.close();
    });
    script.start(5);
    QTimer::singleShot(10000, &main, [&] { main.done(-1); }); // never hang the test
    QVERIFY(main.exec() != -1);
    QVERIFY(checked);
}

void TstShell::closingSplashEndsProgramWithoutMainWindow()
{
    ShellFixture f;
    TfrmSplash &splash = f.shell.splash();

    bool mainShown = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        mainShown = mainShown || (f.shell.mainWindow() && f.shell.mainWindow()->isVisible());
        if (splash.isVisible())
            splash.close();
    });
    watch.start(5);
    const HangGuard guard;

    QCOMPARE(f.shell.run([&f] { f.useTestServers(); }), 0);
    QVERIFY(!guard.fired());
    QVERIFY(!mainShown);
    QCOMPARE(f.refreshes(), 0);
}

void TstShell::closingBackdropBeforeHandOverEndsProgram()
{
    ShellFixture f;
    TfrmBack &back = f.shell.back();

    QTimer::singleShot(50, &back, &QWidget::close);
    const HangGuard guard;
    QCOMPARE(f.shell.run([&f] { f.useTestServers(); }), 0);
    QVERIFY(!guard.fired());
    QVERIFY(!f.shell.mainWindow() || !f.shell.mainWindow()->isVisible());
    QCOMPARE(f.refreshes(), 0);
}

void TstShell::slowStartUpNeverShowsSplashOverMainWindow()
{
    ShellFixture f;
    TfrmSplash &splash = f.shell.splash();
    splash.Timer.setInterval(1);
    // Both timers are due before the loop runs: start-up took longer than the splash's time.
    QThread::msleep(20);

    bool both = false;
    bool mainSeen = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        TfrmMain *main = f.shell.mainWindow();
        const bool mainVisible = main && main->isVisible();
        both = both || (splash.isVisible() && mainVisible);
        // Closed once its modal run has begun, as a player could: during its show handler it is
        // not on screen yet.
        if (mainVisible && QApplication::activeModalWidget() == main) {
            mainSeen = true;
            f.dialogs.answers = {ConfirmAnswer::Yes};
            main->close();
        }
    });
    watch.start(5);
    const HangGuard guard;

    QCOMPARE(f.shell.run([&f] { f.useTestServers(); }), 0);
    QVERIFY(!guard.fired());
    QVERIFY(mainSeen);
    QVERIFY(!both);
    QVERIFY(!splash.isVisible());
}

void TstShell::failedBuildOfMainWindowsEndsWithFailure_data()
{
    QTest::addColumn<bool>("slow");
    QTest::newRow("built once the splash shows") << false;
    // The hand-over comes before the splash has been painted: it builds the windows itself,
    // and the splash's own end of the loop follows the failure.
    QTest::newRow("built by a hand-over that came first") << true;
}

void TstShell::failedBuildOfMainWindowsEndsWithFailure()
{
    QFETCH(bool, slow);
    ShellFixture f;
    TfrmSplash &splash = f.shell.splash();
    if (slow) {
        splash.Timer.setInterval(1);
        QThread::msleep(20);
    } else {
        splash.Timer.stop();
    }
    bool mainShown = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        mainShown = mainShown || (f.shell.mainWindow() && f.shell.mainWindow()->isVisible());
    });
    watch.start(5);
    const HangGuard guard;

    const QString message = QStringLiteral("窓を作れません");
    const int status = f.shell.run([&message] { throw AppError(message.toStdString()); });
    QVERIFY(!guard.fired());
    QCOMPARE(status, 1);
    QCOMPARE(f.dialogs.errors, QStringList {message + QLatin1Char('.')});
    QVERIFY(!mainShown);
    QVERIFY(!f.shell.mainWindow());
}

// Once the main window runs, only its own confirmed close ends the program: the veil refuses a
// close from the window system (a task bar's), both while the main window's modal run blocks it
// and while the top-30 window stands in for the hidden main window and nothing blocks it.
void TstShell::closingBackdropAfterHandOverIsRefused()
{
    ShellFixture f;
    TfrmBack &back = f.shell.back();
    f.shell.splash().Timer.setInterval(1);

    enum class Step { Modal, InPlaceOfMain, Back, Done };
    Step step = Step::Modal;
    QList<bool> refused;
    const auto closeVeil = [&] {
        back.windowHandle()->close();
        refused.append(back.isVisible());
    };
    QTimer script;
    connect(&script, &QTimer::timeout, [&] {
        TfrmMain *main = f.shell.mainWindow();
        if (!main)
            return;
        switch (step) {
        case Step::Modal:
            if (!main->isVisible() || QApplication::activeModalWidget() != main)
                return;
            closeVeil();
            step = Step::InPlaceOfMain;
            break;
        case Step::InPlaceOfMain:
            QTest::mouseClick(Child<QToolButton>(*main, "cmdOpenRanking"), Qt::LeftButton);
            QVERIFY(!main->isVisible());
            closeVeil();
            step = Step::Back;
            QTest::mouseClick(Child<QToolButton>(f.ranking(), "cmdClose"), Qt::LeftButton);
            break;
        case Step::Back:
            if (!main->isVisible())
                return;
            step = Step::Done;
            QCOMPARE(f.dialogs.confirmations, QStringList {});
            f.dialogs.answers = {ConfirmAnswer::Yes};
            main->close();
            break;
        case Step::Done:
            break;
        }
    });
    script.start(5);
    const HangGuard guard;

    QCOMPARE(f.shell.run([&f] { f.useTestServers(); }), 0);
    QVERIFY(!guard.fired());
    QCOMPARE(refused, (QList<bool> {true, true}));
    QVERIFY(step == Step::Done);
    QCOMPARE(f.dialogs.confirmations, QStringList {kQuestion});
}

// Qt's default coarse timers may move each tick by up to 5 % of its interval; the intervals the
// game names are kept to the millisecond.
void TstShell::namedTimersArePreciseAtTheirIntervals()
{
    ShellFixture f;
    TfrmMain &main = f.buildWithoutStartUp();
    TfraGame &game = *Game(main);
    const auto timer = [](const QObject &owner, const char *name) {
        return owner.findChild<QTimer *>(QLatin1String(name));
    };
    const struct
    {
        const char *name;
        const QTimer *timer;
        int interval;
    } timers[] = {
        {"splash's hand-over", &f.shell.splash().Timer, 3000},
        {"current-top refresh", timer(main, "tmrGetTopPoint"), 60000},
        {"countdown", timer(game, "tmrStart"), 1000},
        {"clock", timer(game, "tmrCountAndRemainTime"), 100},
        {"fall step", timer(game, "Timer"), 100},
    };
    for (const auto &named : timers) {
        QVERIFY2(named.timer, named.name);
        QVERIFY2(named.timer->timerType() == Qt::PreciseTimer, named.name);
        QVERIFY2(named.timer->interval() == named.interval, named.name);
    }
    // The fall step draws a new interval at every step and stays precise.
    StartPlaying(main);
    game.TimerTimer();
    QVERIFY(timer(game, "Timer")->timerType() == Qt::PreciseTimer);
    QVERIFY(timer(game, "Timer")->isActive());
}

// Whatever minimises one of the game's windows (a title-bar button, a task bar, a window it is
// tied to going down with it), it comes back: over the veil nothing else would bring it back.
void TstShell::noWindowStaysMinimised()
{
    ShellFixture f;
    TfrmMain &main = f.buildWithoutStartUp();
    TfrmBack &back = f.shell.back();
    back.showMaximized();
    QVERIFY(QTest::qWaitForWindowExposed(&back));
    for (QWidget *window : {static_cast<QWidget *>(&f.shell.splash()),
                            static_cast<QWidget *>(&main), static_cast<QWidget *>(&f.ranking())}) {
        ShowAndWait(*window);
    }
    for (QWidget *window :
         {static_cast<QWidget *>(&back), static_cast<QWidget *>(&f.shell.splash()),
          static_cast<QWidget *>(&main), static_cast<QWidget *>(&f.ranking())}) {
        const Qt::WindowStates before = window->windowState();
        window->setWindowState(before | Qt::WindowMinimized);
        QTRY_VERIFY2(!window->isMinimized(), qPrintable(window->windowTitle()));
        QCOMPARE(window->windowState(), before);
        QVERIFY(window->isVisible());
    }
}

// The veil never keeps the keyboard: where a desktop gives it the focus for a click, the focus
// goes on to the window in front, so that Esc reaches the confirmation box. The top-30 window
// takes the focus when it opens, the main window when it comes back, and the window that asked
// when a box has gone.
void TstShell::theWindowInFrontKeepsTheFocus()
{
    ShellFixture f;
    // The real boxes, which take keys.
    Dialogs *scripted = SetDialogs(nullptr);
    const auto restore = qScopeGuard([scripted] { SetDialogs(scripted); });
    TfrmMain &main = f.buildWithoutStartUp();
    TfrmBack &back = f.shell.back();
    ShowAndWait(back);
    QVERIFY(back.windowFlags() & Qt::WindowDoesNotAcceptFocus);
    // What a desktop that hands the focus to any window clicked, whatever its hints, does on a
    // click on the veil.
    int veilActivations = 0;
    EventWatch watch(&back, QEvent::WindowActivate, [&veilActivations] { ++veilActivations; });
    const auto clickVeil = [&] {
        QWindow *veil = back.windowHandle();
        veil->setFlag(Qt::WindowDoesNotAcceptFocus, false);
        const int before = veilActivations;
        veil->requestActivate();
        veil->setFlag(Qt::WindowDoesNotAcceptFocus, true);
        // The click has given the veil the focus, for the moment.
        return QTest::qWaitFor([&] { return veilActivations > before; });
    };
    const auto active = [](QWidget *window) {
        return QTest::qWaitFor([window] { return QApplication::activeWindow() == window; });
    };

    enum class Step { Main, Box, BoxGone, Done };
    Step step = Step::Main;
    QStringList failures;
    const auto expect = [&failures](bool ok, const char *what) {
        if (!ok)
            failures.append(QString::fromUtf8(what));
    };
    QTimer script;
    connect(&script, &QTimer::timeout, [&] {
        switch (step) {
        case Step::Main:
            if (!main.windowHandle() || !main.windowHandle()->isExposed())
                return;
            step = Step::Box;
            expect(clickVeil(), "the veil was activated");
            expect(active(&main), "the main window has the focus after a click on the veil");
            // Once this tick has returned: the confirmation's own loop runs the next step, and a
            // timer never ticks inside its own handler.
            QTimer::singleShot(0, &main, [&main] {
                QTest::mouseClick(Child<QToolButton>(main, "cmdExit"), Qt::LeftButton);
            });
            break;
        case Step::Box: {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            step = Step::BoxGone;
            expect(active(box), "the box has the focus when it opens");
            expect(clickVeil(), "the veil was activated over the box");
            expect(active(box), "the box has the focus after a click on the veil");
            // To the window with the focus, as the keyboard sends it; to the box when that is
            // another, so that the test goes on.
            QWidget *focused = QApplication::activeWindow();
            QTest::keyClick(focused == box ? focused : box, Qt::Key_Escape);
            break;
        }
        case Step::BoxGone:
            if (QApplication::activeModalWidget() != &main)
                return;
            step = Step::Done;
            expect(main.isVisible(), "Esc answered No");
            expect(active(&main), "the main window has the focus back after the box");
            QTest::mouseClick(Child<QToolButton>(main, "cmdOpenRanking"), Qt::LeftButton);
            expect(active(&f.ranking()), "the top-30 window has the focus when it opens");
            clickVeil();
            expect(active(&f.ranking()),
                   "the top-30 window has the focus after a click on the veil");
            QTest::mouseClick(Child<QToolButton>(f.ranking(), "cmdClose"), Qt::LeftButton);
            expect(active(&main), "the main window has the focus when it comes back");
            step = Step::Done;
            main.done(0);
            break;
        case Step::Done:
            break;
        }
    });
    script.start(5);
    QTimer::singleShot(10000, &main, [&] { main.done(-1); }); // never hang the test
    QVERIFY(main.exec() != -1);
    QVERIFY(step == Step::Done);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("; "))));
}

int main(int argc, char **argv)
{
    // The program's own application object: its notify() is what turns a failing handler into
    // the error box.
    HakodropApplication app(argc, argv);
    RegisterFontSubstitutions();
    TstShell test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shell.moc"
