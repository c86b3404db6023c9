/*
 * Checks the result screen: how a finished game is scored, shown and announced by sound, and how
 * the player's entry is sent to the ranking server. Every test builds its own screen on the stack,
 * most of the registration tests together with a loopback server and scripted message boxes.
 * ShowResult() sets the score that a later click on the register button sends along with the form
 * fields. The server's answer then decides the button's caption, and the button stays disabled
 * until resetRegistrationForm() is called.
 */
#include "net/http_client.h"
#include "result/frame_result.h"
#include "support/loopback_server.h"
#include "support/sound_fakes.h"
#include "support/test_settings.h"
#include "support/widgets_fakes.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QFile>
#include <QGroupBox>
#include <QInputMethodQueryEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

// The body is captured by value, so the handler stays valid after this function returns. It gives
// the same answer whatever is asked.
LoopbackServer::Handler Answering(std::string body)
{
    return [body](const std::string &) {
        return LoopbackServer::Ok(body);
    };
}

// A result screen as the main window holds it, with its settings pointing at the loopback host.
struct ResultScreen
{
    // Must stay above the frame, which is constructed from it and has to be destroyed first.
    TestSettings settings;
    TfraResult frame {settings};

    // Shown at once, because the simulated clicks and the focus checks need a visible window.
    ResultScreen() { frame.show(); }

    // Finds a child of the given type by object name, including objects that are not widgets, such
    // as the button group. A missing name aborts the whole run, so callers use the pointer without
    // checking it.
    template<typename T> T *control(const char *name)
    {
        T *found = frame.findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no control %s", name);
        return found;
    }
    QToolButton *registerButton() { return control<QToolButton>("cmdRegister"); }
    QString registerCaption() { return registerButton()->text(); }
    // QButtonGroup gives -1 while nothing is checked, and that same number is sent as the sex of
    // an empty form.
    int sexIndex() { return control<QButtonGroup>("rdgSexItems")->checkedId(); }
    QString pointsText() { return control<QLabel>("lblGetPoint")->text(); }
    QString percentText() { return control<QLabel>("lblCorrectClickPercent")->text(); }
};

// A result screen whose registrations go to a loopback server answering body, with the message
// boxes scripted.
struct RegisteringScreen : ResultScreen
{
    // The default body is the one answer that counts as a successful registration.
    explicit RegisteringScreen(const std::string &body = "OK.")
        : server(Answering(body))
    {
        // The base part is complete by now, so the frame exists and can be pointed at the server's
        // port.
        frame.http().SetPort(server.Port());
    }

    // Answers the message boxes in place of a user; a real box would block the test.
    ScriptedDialogs dialogs;
    LoopbackServer server;
};

// Types text one key at a time, each key carrying its character, as a keyboard delivers it
// (QTest::keyClicks only knows Latin-1).
void TypeText(QWidget *widget, const QString &text)
{
    // The field takes its input from the event's text, so the key code does not matter. Sending
    // one character at a time makes the length limit apply to each of them separately.
    for (const QChar character : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(character),
                            Qt::NoModifier);
}

// Gives the target of the single request. With any other number it returns a text such as
// "requests: 0", so the caller's comparison fails and shows the count.
std::string OnlyTarget(const LoopbackServer &server)
{
    const std::vector<std::string> requests = server.Requests();
    if (requests.size() != 1)
        return "requests: " + std::to_string(requests.size());
    return LoopbackServer::TargetOf(requests.front());
}

} // namespace

// Qt Test runs each slot as a test and feeds it from the slot of the same name ending in _data, if
// there is one.
class TestResult : public QObject
{
    Q_OBJECT

private slots:
    void scoresTheGame_data();
    void scoresTheGame();
    void showsTheLabelsOfAGame();
    void explainsTheScoring();
    void theFormTakesKeyboardInputInOrder();

    void sendsAnEmptyFormAsIs();
    void sendsTheFormInCp932();
    void aDoubleClickSendsOneRequest();
    void pausesHalfASecondBeforeTheRequest();
    void theAnswerDecidesTheOutcome_data();
    void theAnswerDecidesTheOutcome();
    void aFailedRequestStillWritesTheOutcome_data();
    void aFailedRequestStillWritesTheOutcome();
    void fieldsCountCp932Bytes_data();
    void fieldsCountCp932Bytes();
    void theBackButtonResetsTheForm();
    void asksForTheRankingWhateverTheFormShows();
};

// The percentage is an input here and is not worked out from the counts. The sound and the colour
// both change at 50 %: below it the low sound and red, from it on the other sound and the normal
// colour.
void TestResult::scoresTheGame_data()
{
    QTest::addColumn<uint>("hits");
    QTest::addColumn<uint>("misses");
    QTest::addColumn<uint>("percent");
    QTest::addColumn<uint>("points");
    QTest::addColumn<QString>("sound");
    QTest::addColumn<bool>("red");

    const QString low = QStringLiteral("gameover_u50.wav");
    const QString high = QStringLiteral("gameover.wav");
    QTest::newRow("no clicks") << 0u << 0u << 0u << 0u << low << true;
    // 4 x 0.9 = 3.6; the fraction is dropped before the multiplication by ten, which gives 30 and
    // not 36.
    QTest::newRow("19 % x0.9") << 4u << 17u << 19u << 30u << low << true;
    QTest::newRow("18 % x0.9") << 9u << 41u << 18u << 80u << low << true;
    QTest::newRow("20 % plain") << 5u << 20u << 20u << 50u << low << true;
    QTest::newRow("49 % plain, red") << 49u << 51u << 49u << 490u << low << true;
    QTest::newRow("50 % plain") << 50u << 50u << 50u << 500u << high << false;
    QTest::newRow("52 % plain") << 53u << 47u << 52u << 530u << high << false;
    QTest::newRow("75 % plain") << 30u << 10u << 75u << 300u << high << false;
    // The factor 1.1 starts above 75 %: 32 x 1.1 = 35.2, cut to 35, gives 350, while the 75 % row
    // before it stays plain.
    QTest::newRow("76 % x1.1") << 32u << 10u << 76u << 350u << high << false;
    QTest::newRow("79 % x1.1") << 39u << 10u << 79u << 420u << high << false;
    QTest::newRow("80 % with 15 clicks x1.1") << 12u << 3u << 80u << 130u << high << false;
    QTest::newRow("80 % with 20 clicks x1.1") << 16u << 4u << 80u << 170u << high << false;
    QTest::newRow("85 % with 20 clicks x1.1") << 17u << 3u << 85u << 180u << high << false;
    // Exactly 20 clicks still get 1.1: 20 x 1.1 = 22 gives 220.
    QTest::newRow("100 % with 20 clicks x1.1") << 20u << 0u << 100u << 220u << high << false;
    // 9 x 1.1 = 9.9 is cut to 9, so the bonus has no effect on the 90 points.
    QTest::newRow("9 hits at 100 % drop the fraction") << 9u << 0u << 100u << 90u << high << false;
    QTest::newRow("1 hit at 100 %") << 1u << 0u << 100u << 10u << high << false;
    // From 21 clicks on, with at least 80 %, the factor is 1.2: 18 x 1.2 = 21.6, cut to 21, gives
    // 210.
    QTest::newRow("85 % with 21 clicks x1.2") << 18u << 3u << 85u << 210u << high << false;
    QTest::newRow("100 % with 21 clicks x1.2") << 21u << 0u << 100u << 250u << high << false;
    QTest::newRow("80 % with 50 clicks x1.2") << 40u << 10u << 80u << 480u << high << false;
}

void TestResult::scoresTheGame()
{
    QFETCH(uint, hits);
    QFETCH(uint, misses);
    QFETCH(uint, percent);
    QFETCH(uint, points);
    QFETCH(QString, sound);
    QFETCH(bool, red);

    ResultScreen screen;
    RecordingCuePlayer cues;
    // The earlier game left the other colour behind.
    if (red)
        screen.frame.ShowResult(10, 0, 100);
    else
        screen.frame.ShowResult(1, 9, 10);
    // Drops the stop and play events of the earlier game, so the list compared below belongs to
    // the second one.
    cues.events.clear();

    screen.frame.ShowResult(hits, misses, percent);

    // The running sound is stopped before the new one starts, and nothing else is played.
    QCOMPARE(cues.events, QStringList({QStringLiteral("stop"), QStringLiteral("play ") + sound}));
    QCOMPARE(screen.pointsText(), QStringLiteral("獲得ポイント： %1 ポイント").arg(points));
    QCOMPARE(screen.percentText(), QStringLiteral("正解クリック率： %1 ％").arg(percent));
    const QColor colour =
        screen.control<QLabel>("lblCorrectClickPercent")->palette().color(QPalette::WindowText);
    // After a red result the label must return to the application's own text colour, not to a
    // fixed one.
    QCOMPARE(colour, red ? QColor(Qt::red) : QPalette().color(QPalette::WindowText));
}

void TestResult::showsTheLabelsOfAGame()
{
    ResultScreen screen;
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));
    // Remembered before the first result, to show that this label keeps its left edge when its
    // text changes.
    const int yourPointLeft = screen.control<QLabel>("lblYourPoint")->x();

    // 17 x 1.1 = 18.7, cut to 18, gives the 180 points below; 17 + 3 gives the 20 clicks.
    screen.frame.ShowResult(17, 3, 85);

    const QList<std::pair<const char *, QString>> expected {
        {"lblResult", QStringLiteral("あなたの結果")},
        {"lblGetPoint", QStringLiteral("獲得ポイント： 180 ポイント")},
        {"lblAllClickCount", QStringLiteral("総クリック数： 20 クリック")},
        {"lblCorrectClickCount", QStringLiteral("正解クリック数： 17 クリック")},
        {"lblMissClickCount", QStringLiteral("間違いクリック数： 3 クリック")},
        {"lblCorrectClickPercent", QStringLiteral("正解クリック率： 85 ％")},
    };
    for (const auto &[name, text] : expected) {
        const QLabel *label = screen.control<QLabel>(name);
        // Together with the right edge at 589, the width check proves that a label grew to fit its
        // text instead of cutting it off.
        QCOMPARE(label->text(), text);
        // Right-aligned labels grow to the left: all six end at x = 589.
        QCOMPARE(label->x() + label->width(), 589);
        QVERIFY2(label->width() >= label->sizeHint().width(), name);
    }

    const QLabel *yourPoint = screen.control<QLabel>("lblYourPoint");
    QCOMPARE(yourPoint->text(),
             QStringLiteral("今回のあなたの獲得ポイントは、 180 ポイントでした。"));
    QCOMPARE(yourPoint->x(), yourPointLeft);
    // This label is aligned the other way: its left edge stays at 10 and it grows to the right.
    QCOMPARE(yourPoint->x(), 10);

    // A longer number still ends at the same edge.
    screen.frame.ShowResult(123456, 7, 99);
    const QLabel *getPoint = screen.control<QLabel>("lblGetPoint");
    // 123456 x 1.2 = 148147.2, cut to 148147, times ten.
    QCOMPARE(getPoint->text(), QStringLiteral("獲得ポイント： 1481470 ポイント"));
    QCOMPARE(getPoint->x() + getPoint->width(), 589);
}

void TestResult::explainsTheScoring()
{
    ResultScreen screen;
    // The breaks are part of the text: the third and fourth entries are one sentence split over
    // two lines. Each entry must match exactly, including the empty ones.
    const QStringList lines {
        QStringLiteral("基本ルール: 獲得ポイントは、正解クリック数の10倍です。"),
        QString(),
        QStringLiteral("例外その１: 正解クリック率が80％以上の場合で、その上、総"),
        QStringLiteral("クリック数が20以上の場合は1.2倍です。"),
        QString(),
        QStringLiteral("例外その２: 正解クリック率が75％以上の場合は1.1倍です。"),
        QString(),
        QStringLiteral("例外その３: 正解クリック率が20％未満の場合は0.9倍です。"),
    };
    auto *description = screen.control<QPlainTextEdit>("txtDescription");
    QVERIFY(description->isReadOnly());
    QCOMPARE(description->toPlainText().split(QLatin1Char('\n')), lines);

    // The same text after a game: no result writes into it.
    screen.frame.ShowResult(17, 3, 85);
    QCOMPARE(description->toPlainText().split(QLatin1Char('\n')), lines);
}

void TestResult::theFormTakesKeyboardInputInOrder()
{
    ResultScreen screen;
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));
    // Qt reports a focus widget only for the active window, and the key clicks below go to that
    // widget.
    screen.frame.activateWindow();
    screen.control<QLineEdit>("txtName")->setFocus();

    // The registration group comes before the explanation; the radio group is one stop.
    QStringList visited;
    // Five steps lead through the four other stops and back to the name field, so the chain is
    // closed. The fifth also shows that Tab leaves the explanation box instead of typing into it.
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.append(QApplication::focusWidget()->objectName());
    }
    QCOMPARE(visited,
             QStringList({"txtAge", "rdoMale", "txtComment", "txtDescription", "txtName"}));

    // The age is typed without the input method; the other fields keep it.
    const auto inputMethodEnabled = [&](const char *name) {
        // Asks the field the same question an input method would ask; the field writes its answer
        // into the event.
        QInputMethodQueryEvent query(Qt::ImEnabled);
        QCoreApplication::sendEvent(screen.control<QLineEdit>(name), &query);
        return query.value(Qt::ImEnabled).toBool();
    };
    QVERIFY(!inputMethodEnabled("txtAge"));
    QVERIFY(inputMethodEnabled("txtName"));
    QVERIFY(inputMethodEnabled("txtComment"));
}

void TestResult::sendsAnEmptyFormAsIs()
{
    RegisteringScreen screen;
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));
    screen.frame.ShowResult(17, 3, 85);

    QTest::mouseClick(screen.registerButton(), Qt::LeftButton);

    // Nothing is checked or filled in before sending: empty fields go out as empty values, and an
    // unselected sex as -1.
    QCOMPARE(OnlyTarget(screen.server),
             "/hakodrop_ranking/post_ranking.php?point=180&name=&age=&sex=-1&comment=&percent=85");
    // The header names the host without a port, although the client was pointed at the server's
    // own port.
    QVERIFY(screen.server.Requests().front().find("\r\nHost: 127.0.0.1\r\n") != std::string::npos);
}

void TestResult::sendsTheFormInCp932()
{
    RegisteringScreen screen;
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));
    screen.frame.ShowResult(9, 0, 100);

    // In CP932 these characters are 96 BC, 91 4F, a space and 95 5C. The byte 4F is the letter O
    // and goes out as it is, while 5C is a backslash and has to be escaped.
    TypeText(screen.control<QLineEdit>("txtName"), QStringLiteral("名前 表"));
    // The age field limits the length but not the kind of character, so letters reach the server.
    TypeText(screen.control<QLineEdit>("txtAge"), QStringLiteral("abc"));
    QTest::mouseClick(screen.control<QRadioButton>("rdoFemale"), Qt::LeftButton);
    TypeText(screen.control<QLineEdit>("txtComment"), QStringLiteral("x&y=z#w"));
    QCOMPARE(screen.sexIndex(), 1);

    QTest::mouseClick(screen.registerButton(), Qt::LeftButton);

    // The &, = and # of the comment are escaped; unescaped they would end the value or the whole
    // query. The space in the name becomes %20, not a plus sign.
    QCOMPARE(OnlyTarget(screen.server),
             "/hakodrop_ranking/post_ranking.php?point=90&name=%96%BC%91O%20%95%5C&age=abc&sex=1"
             "&comment=x%26y%3Dz%23w&percent=100");
}

void TestResult::aDoubleClickSendsOneRequest()
{
    RegisteringScreen screen;
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));
    QToolButton *button = screen.registerButton();

    // The second click of the double click is already queued while the first one is handled.
    const QPointF centre = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(centre);
    // Posted events wait in the queue, which owns them from here on, until the click below is
    // being handled or events are processed afterwards.
    QCoreApplication::postEvent(button,
                                new QMouseEvent(QEvent::MouseButtonPress, centre, global,
                                                Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(button,
                                new QMouseEvent(QEvent::MouseButtonRelease, centre, global,
                                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    QTest::mouseClick(button, Qt::LeftButton, {}, centre.toPoint());
    // Delivers whatever is still queued, so that a late second click would be counted as well.
    QCoreApplication::processEvents();

    // One request and one message box: the second click found the button disabled.
    QCOMPARE(screen.server.Requests().size(), std::size_t(1));
    QCOMPARE(screen.dialogs.informations.size(), 1);
    QCOMPARE(screen.registerCaption(), QStringLiteral("登録済みです"));
}

void TestResult::pausesHalfASecondBeforeTheRequest()
{
    using Steady = std::chrono::steady_clock;
    ResultScreen screen;
    ScriptedDialogs dialogs;
    // Holds the arrival time as a raw clock count. The handler writes it and the test reads it,
    // hence the atomic.
    auto arrived = std::make_shared<std::atomic<Steady::rep>>(0);
    LoopbackServer server([arrived](const std::string &) {
        *arrived = Steady::now().time_since_epoch().count();
        return LoopbackServer::Ok("OK.");
    });
    screen.frame.http().SetPort(server.Port());
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));

    // Taken before the click, so the measured time covers the entire handling of it.
    const Steady::time_point clicked = Steady::now();
    QTest::mouseClick(screen.registerButton(), Qt::LeftButton);

    // Also makes sure the handler has run; the stored time would otherwise still be zero and the
    // wait meaningless.
    QCOMPARE(server.Requests().size(), std::size_t(1));
    // A lower bound only: a busy machine may add to the pause, never take from it.
    const auto waited = Steady::time_point(Steady::duration(arrived->load())) - clicked;
    // A failure prints the wait in milliseconds.
    QVERIFY2(waited >= 500ms,
             qPrintable(QString::number(
                 std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())));
}

// The body must equal "OK." exactly. A line end after it, lower case or an empty body all count as
// a refusal.
void TestResult::theAnswerDecidesTheOutcome_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("OK.") << QByteArray("OK.") << true;
    QTest::newRow("OK. with a line end") << QByteArray("OK.\r\n") << false;
    QTest::newRow("lower case") << QByteArray("ok.") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestResult::theAnswerDecidesTheOutcome()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);

    RegisteringScreen screen(body.toStdString());
    QStringList captionsWhileOpen;
    // Runs while the scripted box is open and records what the register button says at that
    // moment.
    screen.dialogs.whileOpen = [&] {
        captionsWhileOpen.append(screen.registerCaption());
    };
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));

    QTest::mouseClick(screen.registerButton(), Qt::LeftButton);

    if (accepted) {
        QCOMPARE(screen.dialogs.informations,
                 QStringList {QStringLiteral("ランキングに登録しました。")});
        // The player closes the box before the caption changes.
        QCOMPARE(captionsWhileOpen, QStringList {QStringLiteral("処理中です...")});
        QCOMPARE(screen.registerCaption(), QStringLiteral("登録済みです"));
    } else {
        QVERIFY(screen.dialogs.informations.isEmpty());
        QCOMPARE(screen.registerCaption(), QStringLiteral("登録失敗しました"));
    }
    // A refused registration shows in the caption alone, with no box of either kind.
    QVERIFY(screen.dialogs.errors.isEmpty());
    // The button stays disabled after success and failure alike, so the same game cannot be sent
    // twice without a reset.
    QVERIFY(!screen.registerButton()->isEnabled());
    QCOMPARE(screen.server.Requests().size(), std::size_t(1));
}

// The second column tells whether the entry counts as registered even though the request ended in
// an exception.
void TestResult::aFailedRequestStillWritesTheOutcome_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("stored");

    QTest::newRow("nobody listens") << QStringLiteral("none") << false;
    QTest::newRow("error status") << QStringLiteral("404") << false;
    QTest::newRow("silent server") << QStringLiteral("silent") << false;
    // The server stored the entry and said so; only the close of its answer failed.
    QTest::newRow("reset after OK.") << QStringLiteral("reset") << true;
}

void TestResult::aFailedRequestStillWritesTheOutcome()
{
    QFETCH(QString, server);
    QFETCH(bool, stored);

    ResultScreen screen;
    ScriptedDialogs dialogs;
    // Declared outside the branches, because the server has to live until the request below has
    // finished.
    std::unique_ptr<LoopbackServer> loopback;
    if (server == QLatin1String("none")) {
        // A port that was just free: nothing listens there any more.
        uint16_t port = 0;
        {
            LoopbackServer gone(Answering("OK."));
            port = gone.Port();
        }
        screen.frame.http().SetPort(port);
    } else if (server == QLatin1String("reset")) {
        // A body delimited by the close, and a reset in place of the close.
        loopback = std::make_unique<LoopbackServer>([](const std::string &) {
            // Without a Content-Length the body lasts until the connection closes. The reset
            // therefore hits the client after it has received "OK." but before the answer is
            // complete.
            LoopbackServer::Reply reply {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nOK."};
            reply.reset = true;
            return reply;
        });
        screen.frame.http().SetPort(loopback->Port());
    } else {
        // The silent server shares this branch with the 404 one: its reply is prepared too, but
        // held back.
        const bool silent = server == QLatin1String("silent");
        loopback = std::make_unique<LoopbackServer>([silent](const std::string &) {
            LoopbackServer::Reply reply = LoopbackServer::Status("HTTP/1.1 404 Not Found");
            reply.hang = silent;
            return reply;
        });
        screen.frame.http().SetPort(loopback->Port());
        // The client's own read limit ends the wait; the test shortens it.
        screen.frame.http().SetIoTimeout(300ms);
    }
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));

    QString captionAtFailure;
    try {
        // Called directly rather than by a mouse click, since Qt does not support exceptions
        // passing through its event handling.
        screen.frame.cmdRegisterClick();
        QFAIL("the failure did not reach the caller");
    } catch (const HttpError &error) {
        // Read while the exception is being handled, which proves that the caption was written
        // before the error reached the caller.
        captionAtFailure = screen.registerCaption();
        QVERIFY(*error.what() != '\0');
        // Just this text is known beforehand, as the server sent it; for the other failures it is
        // enough that the message is not empty.
        if (server == QLatin1String("404"))
            QCOMPARE(QByteArray(error.what()), QByteArray("HTTP/1.1 404 Not Found"));
    }

    if (stored) {
        // The player is told of the success first, and the exception still follows.
        QCOMPARE(dialogs.informations, QStringList {QStringLiteral("ランキングに登録しました。")});
        QCOMPARE(captionAtFailure, QStringLiteral("登録済みです"));
    } else {
        QVERIFY(dialogs.informations.isEmpty());
        QCOMPARE(captionAtFailure, QStringLiteral("登録失敗しました"));
    }
    QVERIFY(!screen.registerButton()->isEnabled());
}

// The limits are 50 bytes for the name, 3 for the age and 500 for the comment. A full-width
// character counts as two bytes.
void TestResult::fieldsCountCp932Bytes_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("expected");

    const QString a50(50, QLatin1Char('a'));
    // 25 characters of two bytes each fill the 50 bytes of the name.
    const QString wide25(25, QChar(u'あ'));
    QTest::newRow("name: 50 ASCII") << "txtName" << a50 + "bc" << QString() << a50;
    QTest::newRow("name: 25 full-width") << "txtName" << wide25 + "いう" << QString() << wide25;
    // After 49 letters the full-width character would make 51 bytes and is refused whole; the
    // letter typed next still fits as the 50th byte.
    QTest::newRow("name: no half of a full-width character")
        << "txtName" << QString(49, QLatin1Char('a')) + "あb" << QString()
        << QString(49, QLatin1Char('a')) + "b";
    QTest::newRow("name: paste that fits") << "txtName" << QString(45, QLatin1Char('a')) << "bbbbb"
                                           << QString(45, QLatin1Char('a')) + "bbbbb";
    // 24 x 2 = 48 bytes are taken and the paste needs 3 more. It is refused as a whole, not
    // shortened to the character that would fit.
    QTest::newRow("name: paste that does not fit is refused")
        << "txtName" << QString(24, QChar(u'あ')) << "いb" << QString(24, QChar(u'あ'));
    QTest::newRow("age: three digits") << "txtAge"
                                       << "1234" << QString() << "123";
    QTest::newRow("age: three letters") << "txtAge"
                                        << "abcd" << QString() << "abc";
    // The first character takes two of the three bytes, and the second would make four.
    QTest::newRow("age: one full-width character") << "txtAge"
                                                   << "あい" << QString() << "あ";
    QTest::newRow("age: paste") << "txtAge"
                                << "1"
                                << "234"
                                << "1";
    // 248 x 2 + 4 = 500 bytes, exactly the limit.
    QTest::newRow("comment: 500 bytes") << "txtComment" << QString(248, QChar(u'あ')) + "abcd"
                                        << QString() << QString(248, QChar(u'あ')) + "abcd";
    QTest::newRow("comment: one byte more") << "txtComment" << QString(250, QChar(u'あ')) + "x"
                                            << QString() << QString(250, QChar(u'あ'));
}

void TestResult::fieldsCountCp932Bytes()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, pasted);
    QFETCH(QString, expected);

    ResultScreen screen;
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));
    auto *edit = screen.control<QLineEdit>(field.toLatin1().constData());

    TypeText(edit, typed);
    // An empty text in the data row means that nothing is pasted.
    if (!pasted.isEmpty()) {
        QGuiApplication::clipboard()->setText(pasted);
        // Confirms that the clipboard took the text, so that a refused paste is not mistaken for a
        // clipboard that did not work.
        QCOMPARE(QGuiApplication::clipboard()->text(), pasted);
        edit->paste();
    }
    QCOMPARE(edit->text(), expected);

    // What the program sets is never cut.
    const QString longText(600, QLatin1Char('z'));
    // 600 characters are more than the largest limit. The limit applies to typing and pasting, not
    // to setText().
    edit->setText(longText);
    QCOMPARE(edit->text(), longText);
}

void TestResult::theBackButtonResetsTheForm()
{
    RegisteringScreen screen;
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));
    screen.frame.ShowResult(17, 3, 85);

    auto *name = screen.control<QLineEdit>("txtName");
    auto *age = screen.control<QLineEdit>("txtAge");
    auto *comment = screen.control<QLineEdit>("txtComment");
    TypeText(name, QStringLiteral("すず"));
    TypeText(age, QStringLiteral("12"));
    QTest::mouseClick(screen.control<QRadioButton>("rdoUndisclosed"), Qt::LeftButton);
    TypeText(comment, QStringLiteral("hi"));
    QTest::mouseClick(screen.registerButton(), Qt::LeftButton);
    QCOMPARE(screen.registerCaption(), QStringLiteral("登録済みです"));

    // The main window resets the form when the back button is clicked.
    QSignalSpy back(&screen.frame, &TfraResult::backToIntroClicked);
    QTest::mouseClick(screen.control<QToolButton>("cmdBackToIntro"), Qt::LeftButton);
    QCOMPARE(back.size(), 1);
    screen.frame.resetRegistrationForm();

    QCOMPARE(name->text(), QString());
    QCOMPARE(age->text(), QString());
    QCOMPARE(comment->text(), QString());
    // Both the group and its buttons are checked, because a button could still look selected while
    // the group reports none.
    QCOMPARE(screen.sexIndex(), -1);
    for (QRadioButton *item : screen.control<QGroupBox>("rdgSex")->findChildren<QRadioButton *>())
        QVERIFY2(!item->isChecked(), qPrintable(item->objectName()));
    QCOMPARE(screen.registerCaption(), QStringLiteral("登録する"));
    QVERIFY(screen.registerButton()->isEnabled());

    // The reset keeps the score, and a registration after it sends the same game again, on a
    // fresh connection of its own.
    QTest::mouseClick(screen.registerButton(), Qt::LeftButton);
    // The server's list keeps growing during the test, so this is the first request plus the new
    // one.
    QCOMPARE(screen.server.Requests().size(), std::size_t(2));
    QCOMPARE(LoopbackServer::TargetOf(screen.server.Requests().back()),
             "/hakodrop_ranking/post_ranking.php?point=180&name=&age=&sex=-1&comment=&percent=85");
    // Registrations do not share a connection: each one adds one to the count.
    QCOMPARE(screen.server.Connections(), 2);

    // The next game registers its own score.
    screen.frame.resetRegistrationForm();
    // 21 x 1.2 = 25.2, cut to 25, gives the 250 points expected in the third request.
    screen.frame.ShowResult(21, 0, 100);
    QTest::mouseClick(screen.registerButton(), Qt::LeftButton);
    QCOMPARE(screen.server.Requests().size(), std::size_t(3));
    QCOMPARE(LoopbackServer::TargetOf(screen.server.Requests().back()),
             "/hakodrop_ranking/post_ranking.php?point=250&name=&age=&sex=-1&comment=&percent=100");
    QCOMPARE(screen.server.Connections(), 3);
    QCOMPARE(screen.registerCaption(), QStringLiteral("登録済みです"));
}

void TestResult::asksForTheRankingWhateverTheFormShows()
{
    // Any body other than "OK." would do; it brings the form into its failed state.
    RegisteringScreen screen("NG");
    QVERIFY(QTest::qWaitForWindowExposed(&screen.frame));
    QSignalSpy asked(&screen.frame, &TfraResult::openRankingClicked);
    auto *open = screen.control<QToolButton>("cmdOpenRanking");

    QTest::mouseClick(open, Qt::LeftButton);
    QCOMPARE(asked.size(), 1);

    QTest::mouseClick(screen.registerButton(), Qt::LeftButton);
    QCOMPARE(screen.registerCaption(), QStringLiteral("登録失敗しました"));
    QTest::mouseClick(open, Qt::LeftButton);
    // The ranking button works before a registration and after a failed one, and sends one signal
    // per click.
    QCOMPARE(asked.size(), 2);
    // The screen does not hide itself; what follows the signal is left to whoever receives it.
    QVERIFY(screen.frame.isVisible());
    QVERIFY(screen.dialogs.errors.isEmpty());
}

// Supplies main() with a QApplication, which the widgets, the focus and the clipboard need.
QTEST_MAIN(TestResult)
#include "tst_result.moc"
