// Mouse events go through the window, as real input does: the widget under the pointer gets the
// press, the pressed widget keeps the release, and double-clicks are recognised.
#define QTEST_QPA_MOUSE_HANDLING

#include "game/frame_game.h"
#include "game/game_rules.h"
#include "game/picture_box.h"
#include "game/random.h"
#include "game/stage_panel.h"
#include "game/tuning.h"
#include "platform/app_error.h"
#include "platform/app_file.h"
#include "support/platform_fakes.h"
#include "support/sound_fakes.h"
#include "widgets/jpeg.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <array>
#include <filesystem>
#include <limits>
#include <memory>

namespace {

// The panel's caption while play goes on. Tests compare against it at the start of play and again
// after feedback, where "Good!" or "Bad!" must have given way to it.
const QString kCaption = QStringLiteral("Let's click the falling face!");
const QColor kGray(128, 128, 128);
// Left edge of box k within the panel. The gaps are 58 or 60 pixels, so the positions can't be
// computed from one step. A fall changes only the y of a box, so tests that place boxes pass these
// x values back to move().
constexpr std::array<int, 10> kColumns = {4, 62, 120, 180, 238, 298, 358, 418, 478, 538};
// Set to its folder in the environment of a copy of this program beside broken media.
const char *const kMediaCopyVariable = "TST_GAME_MEDIA_COPY";

// Read from the application palette at each call, so that the expected colour of a status line
// that is not red follows the platform's theme instead of a fixed value.
QColor WindowText()
{
    return QGuiApplication::palette().color(QPalette::WindowText);
}

// QImage equality also compares the pixel format. A picture that has been through a pixmap may
// come back in another format than the decoded file, so both sides are brought to one format
// before their pixels are compared.
QImage Comparable(const QImage &image)
{
    return image.convertToFormat(QImage::Format_RGB32);
}

// A snapshot of the screen taken from inside a sound cue, while hit or miss feedback is on show.
// The defaults are the values of normal play (enabled, not bold), so a test whose callback never
// ran fails its checks instead of passing on an untouched snapshot.
struct Feedback
{
    QString caption;
    QColor color;
    bool bold = false;
    bool stageEnabled = true;
    QString status;
    std::array<int, 10> tops {};
    QImage pressedPicture;
};

// One fall step as the generator plays it: ten speed draws, ten step draws, one interval draw.
struct FallDraws
{
    std::array<int32_t, 10> speed {};
    std::array<int32_t, 10> step {};
    int32_t interval = 0;
};

// The generator is taken by reference and moves on by 21 draws, so repeated calls replay
// successive fall steps. The two loops must stay apart: drawing speed and step box by box would
// use the same numbers but hand them to other boxes.
FallDraws DrawFallStep(RandomGenerator &generator, const Tuning &tuning)
{
    FallDraws draws;
    for (int32_t &s : draws.speed)
        s = generator.RandomBelow(tuning.SpeedRange);
    for (int32_t &s : draws.step)
        s = generator.RandomBelow(tuning.StepRange);
    draws.interval = generator.RandomBelow(tuning.IntervalRange);
    return draws;
}

// Whether the program's generator stands where replica does; draws once from each. A draw with
// the bound -1 (2^32 - 1 unsigned) is the new state less one, so equal draws mean equal states.
bool InStep(RandomGenerator &replica)
{
    // The plain call draws from the program's shared generator, which the tests seed with
    // SeedRandom(), the member call from the replica. Since both move on, this belongs after the
    // last fall step a test wants to predict.
    return RandomBelow(-1) == replica.RandomBelow(-1);
}

// A box restarts at -70 once it is below 670; it never rises above -70 (negative tuning values
// can only make it rise).
int ExpectedTop(int top, int32_t step, int32_t speed)
{
    // Worked out in 64 bits because extreme tunings draw factors close to 2^31. Their product,
    // close to 2^62, overflows int but still fits here together with the top.
    const int64_t moved = int64_t {top} + int64_t {step} * speed;
    // The limit itself is still a resting place: 655 + 5 * 3 = 670 stays, while 656 + 5 * 3 = 671
    // sends the box back to -70.
    if (moved > 670)
        return -70;
    // Holds the upper edge for negative draws: from -70 with step 5 and speed -3 the sum is -85,
    // and the box stays at -70. After the test above, the result lies between -70 and 670, so the
    // cast loses nothing.
    return static_cast<int>(std::max<int64_t>(moved, -70));
}

// The pause until the next fall step in milliseconds: a draw of 0 gives 50 and a draw of 59 gives
// 109. A negative draw such as -7 would give 43 and is raised to 50. A draw within 50 of the
// largest int is held at that largest value; the sum is made in 64 bits so that it can't wrap
// first.
int ExpectedInterval(int32_t draw)
{
    return static_cast<int>(
        std::clamp<int64_t>(int64_t {draw} + 50, 50, std::numeric_limits<int>::max()));
}

// The frame's controls, found by their object names as every reader outside the frame finds
// them; the test cannot go on without one.
struct GameControls
{
    // These pointers are borrowed. The objects are children of the frame and die with it, so the
    // struct is good only as long as the frame it was filled from.
    QTimer *Timer = nullptr;
    QTimer *tmrStart = nullptr;
    QLabel *lblStartCount = nullptr;
    QLabel *lblCountAndRemainTime = nullptr;
    StagePanel *pnlStage = nullptr;
    QTimer *tmrCountAndRemainTime = nullptr;
    PictureBox *Image0 = nullptr, *Image1 = nullptr, *Image2 = nullptr, *Image3 = nullptr,
               *Image4 = nullptr, *Image5 = nullptr, *Image6 = nullptr, *Image7 = nullptr,
               *Image8 = nullptr, *Image9 = nullptr;
};

// T is deduced from the field passed in, and findChild matches both type and object name, so a
// control that exists under the right name but with another type also counts as absent. qFatal
// ends the whole test program, not just the current test.
template<typename T> void FindControl(const TfraGame &game, T *&control, const char *name)
{
    control = game.findChild<T *>(QLatin1String(name));
    if (!control)
        qFatal("no control %s", name);
}

GameControls FindControls(const TfraGame &game)
{
    GameControls c;
    FindControl(game, c.Timer, "Timer");
    FindControl(game, c.tmrStart, "tmrStart");
    FindControl(game, c.lblStartCount, "lblStartCount");
    FindControl(game, c.lblCountAndRemainTime, "lblCountAndRemainTime");
    FindControl(game, c.pnlStage, "pnlStage");
    FindControl(game, c.tmrCountAndRemainTime, "tmrCountAndRemainTime");
    // Addresses of the pointer fields, so that the loop can fill them by number. Entry k must be
    // the field for "Image" plus k, because boxes() and kColumns rely on the same numbering.
    PictureBox **boxes[] = {&c.Image0, &c.Image1, &c.Image2, &c.Image3, &c.Image4,
                            &c.Image5, &c.Image6, &c.Image7, &c.Image8, &c.Image9};
    for (size_t k = 0; k < std::size(boxes); ++k)
        FindControl(game, *boxes[k], qPrintable(QStringLiteral("Image%1").arg(k)));
    return c;
}

} // namespace

// Lets a Tuning travel in a QVariant, which is how the data table of fallStep() stores its columns
// and QFETCH reads them. The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Tuning)

class TestGame : public QObject
{
    Q_OBJECT

private:
    // Stands in for real time: the game's remaining time changes only when a test calls advance().
    // Timers and the feedback pauses still run on the real clock, which is why some tests also
    // measure with QElapsedTimer.
    std::unique_ptr<FakeClock> m_clock;
    // The frame is built on this object, and tests assign to it afterwards, expecting the next
    // fall step to use the new ranges. It therefore has to outlive the frame, and a test must not
    // replace it by a separate Tuning.
    Tuning m_tuning;
    std::unique_ptr<TfraGame> m_game;
    GameControls m_controls;
    // Every end of the game, with its counts and percentage.
    std::unique_ptr<QSignalSpy> m_ended;
    // Notes each sound request as text in events, such as "play good.wav" or "stop". Its
    // whilePlaying callback runs during a play request, which gives a test a look at the frame in
    // the middle of feedback, or a place to throw or post events.
    std::unique_ptr<RecordingCuePlayer> m_cues;

    // Element k is the box of column kColumns[k]. The array is rebuilt at each call from the
    // borrowed pointers, so it is always that of the current frame.
    std::array<PictureBox *, 10> boxes() const
    {
        return {m_controls.Image0, m_controls.Image1, m_controls.Image2, m_controls.Image3,
                m_controls.Image4, m_controls.Image5, m_controls.Image6, m_controls.Image7,
                m_controls.Image8, m_controls.Image9};
    }
    std::array<int, 10> tops() const
    {
        std::array<int, 10> result {};
        for (size_t k = 0; k < result.size(); ++k)
            result[k] = boxes()[k]->y();
        return result;
    }

    // Needed by tests that check isVisible() or send mouse input through the window. A failed
    // QVERIFY in a helper returns only from the helper; the calling test is marked as failed but
    // runs on.
    void showGame()
    {
        m_game->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_game.get()));
    }
    // The four countdown ticks; the timers are then stopped so that only the test moves the game.
    void startPlay()
    {
        // The first three ticks show "2", "1" and "Start!", and the fourth opens the panel and
        // starts both play timers.
        for (int tick = 0; tick < 4; ++tick)
            m_game->tmrStartTimer();
        // isHidden() rather than isVisible(), because several tests never show the window: a child
        // of a window that is not shown is not visible, yet not hidden either once it has been
        // shown explicitly.
        QVERIFY(!m_controls.pnlStage->isHidden());
        m_controls.Timer->stop();
        m_controls.tmrCountAndRemainTime->stop();
    }
    // The two halves are rounded separately, and the order of the divisions matters for odd sizes:
    // a label 101 wide belongs at 300 - 50 = 250, whereas (600 - 101) / 2 would give 249.
    void verifyCentred(const QLabel *label)
    {
        QCOMPARE(label->size(), label->sizeHint());
        QCOMPARE(label->x(), 600 / 2 - label->width() / 2);
        QCOMPARE(label->y(), 600 / 2 - label->height() / 2);
    }
    // The line is anchored at its right end and grows to the left: at a width of 200 it starts at
    // x = 396. Checking the size against the hint as well shows that the label was refitted to its
    // latest text, not merely moved.
    void verifyStatusRightEdge()
    {
        const QLabel *status = m_controls.lblCountAndRemainTime;
        QCOMPARE(status->x() + status->width(), 596);
        QCOMPARE(status->size(), status->sizeHint());
    }
    // An empty point of the panel, far below the boxes waiting above it.
    static QPoint emptyStagePoint() { return {300, 500}; }

private slots:
    // Qt Test runs this before each test function and each data row, so no count, box position or
    // recorded sound carries over. The controls are looked up again because they belong to the
    // frame just made.
    void init()
    {
        m_clock = std::make_unique<FakeClock>();
        m_tuning = Tuning {};
        m_game = std::make_unique<TfraGame>(m_tuning);
        m_controls = FindControls(*m_game);
        m_ended = std::make_unique<QSignalSpy>(m_game.get(), &TfraGame::gameEnded);
        m_cues = std::make_unique<RecordingCuePlayer>();
    }
    void cleanup()
    {
        // Taken down in the reverse order of init(). The cue player goes first, and with it a
        // whilePlaying callback that may still refer to local variables of the finished test. The
        // spy goes before the frame it watches, and the clock last.
        m_cues.reset();
        m_ended.reset();
        m_game.reset();
        m_clock.reset();
    }

    void countdown()
    {
        showGame();
        QCOMPARE(m_game->size(), QSize(600, 600));
        QCOMPARE(m_controls.lblStartCount->text(), QStringLiteral("3"));
        QVERIFY(m_controls.lblStartCount->isVisible());
        verifyCentred(m_controls.lblStartCount);
        QVERIFY(!m_controls.pnlStage->isVisible());
        QVERIFY(!m_controls.lblCountAndRemainTime->isVisible());

        m_game->startCountdown();
        QVERIFY(m_controls.tmrStart->isActive());
        QCOMPARE(m_controls.tmrStart->interval(), 1000);
        // From here on the test makes the ticks itself; a real tick arriving after a second would
        // skip one of the expected texts.
        m_controls.tmrStart->stop();
        QVERIFY(!m_controls.Timer->isActive());
        QVERIFY(!m_controls.tmrCountAndRemainTime->isActive());

        // Each text has another width, so the label has to be refitted and centred again at each
        // tick. "Start!" is still part of the countdown: the panel stays away until a fourth tick.
        for (const QString expected : {"2", "1", "Start!"}) {
            m_game->tmrStartTimer();
            QCOMPARE(m_controls.lblStartCount->text(), expected);
            verifyCentred(m_controls.lblStartCount);
            QVERIFY(!m_controls.pnlStage->isVisible());
        }

        // Nothing to click while the play panel is hidden.
        QTest::mouseClick(m_game.get(), Qt::LeftButton, {}, QPoint(300, 300));
        QTest::mouseClick(m_game.get(), Qt::LeftButton, {}, QPoint(kColumns[0] + 10, 10));
        QCOMPARE(m_game->correctClicks(), 0u);
        QCOMPARE(m_game->missClicks(), 0u);
        QVERIFY(m_cues->events.isEmpty());
    }

    void startOfPlay()
    {
        showGame();
        // Left from a previous game: the counts, a red status line, the last fall interval.
        m_game->setClicks(5, 9);
        // A value that a fresh frame is unlikely to have by itself. The check below expects it
        // unchanged, which shows that the start of play restarts the fall timer with the interval
        // it last had and leaves setting a new one to the fall step.
        m_controls.Timer->setInterval(77);
        // The ticks are made here instead of through startPlay(), because startPlay() stops the
        // two play timers before their state could be checked.
        for (int tick = 0; tick < 3; ++tick)
            m_game->tmrStartTimer();
        m_game->tmrStartTimer();

        QVERIFY(!m_controls.lblStartCount->isVisible());
        QVERIFY(!m_controls.tmrStart->isActive());
        QVERIFY(m_controls.Timer->isActive());
        QCOMPARE(m_controls.Timer->interval(), 77);
        QVERIFY(m_controls.tmrCountAndRemainTime->isActive());
        QCOMPARE(m_controls.tmrCountAndRemainTime->interval(), 100);
        m_controls.Timer->stop();
        m_controls.tmrCountAndRemainTime->stop();

        QCOMPARE(m_game->correctClicks(), 0u);
        QCOMPARE(m_game->missClicks(), 0u);
        QVERIFY(m_controls.lblCountAndRemainTime->isVisible());
        QCOMPARE(m_controls.lblCountAndRemainTime->text(),
                 StatusText(0, 0, QStringLiteral("00:30")));
        QCOMPARE(m_controls.lblCountAndRemainTime->palette().color(QPalette::WindowText),
                 WindowText());
        verifyStatusRightEdge();

        QVERIFY(m_controls.pnlStage->isVisible());
        QVERIFY(m_controls.pnlStage->isEnabled());
        QCOMPARE(m_controls.pnlStage->geometry(), QRect(2, 2, 598, 570));
        QCOMPARE(m_controls.pnlStage->caption(), kCaption);
        QCOMPARE(m_controls.pnlStage->captionColor(), kGray);
        QVERIFY(!m_controls.pnlStage->captionBold());

        const QImage falling = LoadJpegFile(AppFile("falling.jpg"));
        for (size_t k = 0; k < kColumns.size(); ++k) {
            PictureBox *box = boxes()[k];
            QCOMPARE(box->parentWidget(), m_controls.pnlStage);
            QCOMPARE(box->pos(), QPoint(kColumns[k], -70));
            QCOMPARE(box->size(), falling.size());
            QCOMPARE(Comparable(box->picture().toImage()), Comparable(falling));
        }

        // The clock counts from the start of play.
        m_clock->advance(1000);
        // 30000 - 1000 leaves 29000 ms, shown as 00:29. Had the game taken its start time earlier
        // than the fourth tick, the fake clock would not tell, as it stood still until the line
        // above; the full 00:30 before it and this value together fix the length of a game.
        m_game->tmrCountAndRemainTimeTimer();
        QCOMPARE(m_controls.lblCountAndRemainTime->text(),
                 StatusText(0, 0, QStringLiteral("00:29")));
    }

    void fallStep_data()
    {
        QTest::addColumn<Tuning>("tuning");
        QTest::addColumn<uint32_t>("seed");
        QTest::addColumn<bool>("boundary"); // place boxes 3 and 4 to end at 670 and 671

        // The boundary flag is set only for rows with small draws and moving boxes. With huge
        // draws the int product that computes the start position would overflow, and with a range
        // of 0 a box placed at 671 would restart although the row expects nothing to move.
        QTest::newRow("defaults, 670 stays, 671 restarts") << Tuning {} << 12345u << true;
        QTest::newRow("defaults, another seed") << Tuning {} << 0xDEADBEEFu << true;
        QTest::newRow("wide ranges") << Tuning {40, 30, 1000} << 777u << true;
        // A range of 0 gives draws of 0, and one zero factor is enough to make each move 0. The
        // draws still count, so the generator must be in step afterwards in these rows too.
        QTest::newRow("speed range 0: nothing moves") << Tuning {12, 0, 60} << 99u << false;
        QTest::newRow("step range 0: nothing moves") << Tuning {0, 6, 60} << 98u << false;
        QTest::newRow("interval range 0: every 50 ms") << Tuning {12, 6, 0} << 97u << true;
        // As an unsigned bound -1 is 2^32 - 1, so a draw can be any 32-bit pattern but the
        // highest, and about half of them read as negative numbers. Boxes may then be moved
        // upwards, which the stop at -70 has to catch.
        QTest::newRow("negative step range") << Tuning {-1, 6, 60} << 5u << false;
        QTest::newRow("negative speed range") << Tuning {12, -3, 60} << 6u << false;
        QTest::newRow("all negative") << Tuning {-1, -1, -1} << 7u << false;
        // As an unsigned bound the smallest int32_t is 2^31, so these draws are not negative but
        // run up to 2^31 - 1. Moves can be enormous, and a draw plus 50 can exceed the largest
        // int.
        QTest::newRow("most negative")
            << Tuning {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
                       std::numeric_limits<int32_t>::min()}
            << 8u << false;
        QTest::newRow("largest") << Tuning {std::numeric_limits<int32_t>::max(),
                                            std::numeric_limits<int32_t>::max(),
                                            std::numeric_limits<int32_t>::max()}
                                 << 9u << false;
    }
    void fallStep()
    {
        QFETCH(Tuning, tuning);
        QFETCH(uint32_t, seed);
        QFETCH(bool, boundary);
        startPlay();
        // Assigned after the frame was built, and before the first fall step that the test makes.
        // The frame must pick up the new ranges from here.
        m_tuning = tuning;

        // Covers a box at its restart point, boxes on the way and one resting exactly on the limit
        // of 670. Entries 3 and 4 are replaced in the boundary rows.
        std::array<int, 10> start = {-70, 0, 100, 300, 400, 560, 600, 640, 670, -70};
        // Program and replica start from the same seed, and the replica draws ahead to learn what
        // the coming step will do. Nothing between here and TimerTimer() may draw from the
        // program's generator, or the prediction shifts.
        SeedRandom(seed);
        RandomGenerator replica {seed};
        const FallDraws draws = DrawFallStep(replica, tuning);
        if (boundary) {
            // Solves the move backwards from where it should end: with step 5 and speed 3, box 3
            // starts at 655 and box 4 at 656, so that they arrive at exactly 670 and 671.
            start[3] = 670 - draws.step[3] * draws.speed[3];
            start[4] = 671 - draws.step[4] * draws.speed[4];
        }
        for (size_t k = 0; k < start.size(); ++k)
            boxes()[k]->move(kColumns[k], start[k]);

        // Several steps, so that the timer's interval and the Tops stay in range step after step.
        RandomGenerator later = replica;
        // The copy above was made after the first step was drawn, so later continues with the
        // draws of the second step.
        std::array<int, 10> expected {};
        for (size_t k = 0; k < start.size(); ++k)
            expected[k] = ExpectedTop(start[k], draws.step[k], draws.speed[k]);
        m_game->TimerTimer();
        QCOMPARE(tops(), expected);
        QCOMPARE(m_controls.Timer->interval(), ExpectedInterval(draws.interval));
        if (boundary) {
            QCOMPARE(expected[3], 670);
            QCOMPARE(expected[4], -70);
        }

        // Each expectation builds on the previous expectation, not on the positions read from the
        // frame, so a deviation shows in the round where it arises and can't be carried along
        // unnoticed.
        for (int round = 0; round < 50; ++round) {
            const FallDraws next = DrawFallStep(later, tuning);
            for (size_t k = 0; k < expected.size(); ++k)
                expected[k] = ExpectedTop(expected[k], next.step[k], next.speed[k]);
            m_game->TimerTimer();
            QCOMPARE(tops(), expected);
            QCOMPARE(m_controls.Timer->interval(), ExpectedInterval(next.interval));
            QVERIFY(m_controls.Timer->interval() >= 50);
            for (PictureBox *box : boxes())
                QVERIFY(box->y() >= -70 && box->y() <= 670);
        }
        // Every step drew exactly what the replica drew, no more.
        QVERIFY(InStep(later));
        // startPlay() stopped the timer, and a fall step only sets its interval, which doesn't
        // start a stopped QTimer.
        QVERIFY(!m_controls.Timer->isActive());
        if (tuning.SpeedRange == 0 || tuning.StepRange == 0) {
            for (size_t k = 0; k < start.size(); ++k)
                QCOMPARE(boxes()[k]->y(), start[k]);
        }
    }

    // A hit handled while a fall step processes events runs its own fall step inside the outer
    // one; the outer step then moves the boxes on from where they are, the hit box included.
    void hitInsideFallStep()
    {
        startPlay();
        std::array<int, 10> expected = {-70, 0, 100, 300, 400, 560, 600, 640, 650, -70};
        for (size_t k = 0; k < expected.size(); ++k)
            boxes()[k]->move(kColumns[k], expected[k]);
        SeedRandom(2024);
        RandomGenerator replica {2024};
        // The order of draws under test: the outer step draws the speed of box 0 and then lets
        // events run, the hit takes all 21 draws of its own step, and the outer step goes on with
        // nine speeds, ten steps and its interval. That makes 42 draws in all.
        FallDraws outer;
        outer.speed[0] = replica.RandomBelow(m_tuning.SpeedRange);
        const FallDraws inner = DrawFallStep(replica, m_tuning);
        for (size_t k = 1; k < outer.speed.size(); ++k)
            outer.speed[k] = replica.RandomBelow(m_tuning.SpeedRange);
        for (int32_t &step : outer.step)
            step = replica.RandomBelow(m_tuning.StepRange);
        outer.interval = replica.RandomBelow(m_tuning.IntervalRange);
        // The positions follow in the same order: the inner step moves all boxes, the hit then
        // sends box 4 back to -70, and the outer step moves the boxes from there. Box 4 may thus
        // end below -70 plus nothing, at -70 plus its outer move.
        for (size_t k = 0; k < expected.size(); ++k)
            expected[k] = ExpectedTop(expected[k], inner.step[k], inner.speed[k]);
        expected[4] = -70;
        for (size_t k = 0; k < expected.size(); ++k)
            expected[k] = ExpectedTop(expected[k], outer.step[k], outer.speed[k]);

        // A zero timer waits for the next event processing. The test itself processes none before
        // TimerTimer(), so the hit fires inside the fall step and not before it.
        QTimer::singleShot(0, m_game.get(),
                           [this] { m_game->ImageMouseDown(m_controls.Image4, Qt::LeftButton); });
        m_game->TimerTimer();
        QCOMPARE(m_game->correctClicks(), 1u);
        QCOMPARE(tops(), expected);
        // The inner step sets an interval too, but the outer one finishes later and its value must
        // be the one that remains.
        QCOMPARE(m_controls.Timer->interval(), ExpectedInterval(outer.interval));
        QVERIFY(InStep(replica));
    }

    // Setting an interval restarts a running QTimer: an unchanged interval must not.
    void fallIntervalRestartsOnlyWhenChanged()
    {
        startPlay();
        // A long interval: only a stall of a second could let the timer fire by itself here.
        m_tuning = Tuning {12, 0, 2000};
        uint32_t seed = 1;
        int interval = 0;
        // Looks for a seed whose interval draw is at least 1450, which gives an interval from 1500
        // to 2049 ms. More than a quarter of the possible draws qualify, so a few seeds suffice.
        // The whole step has to be drawn, because the interval is its last draw.
        for (;; ++seed) {
            RandomGenerator probe;
            probe.RandomState = seed;
            interval = ExpectedInterval(DrawFallStep(probe, m_tuning).interval);
            if (interval >= 1500)
                break;
        }
        // A coarse timer may end up to 5 % of its interval early or late.
        const qint64 slack = interval / 20 + 1;
        // Has to be clearly longer than the slack, so that a restarted timer and an undisturbed
        // one can be told apart: at 1500 ms the slack is 76 ms.
        constexpr unsigned long kPause = 500;

        // Unchanged: the timer still counts from its own start. The time since then is read
        // before the remaining time, so a late read only makes the bound looser.
        SeedRandom(seed);
        // Started with the very interval the seeded step will draw. After the pause about 1000 ms
        // of 1500 are left, within the bound of 1076; a restart would put the remaining time back
        // near 1500 and fail.
        m_controls.Timer->start(interval);
        QElapsedTimer sinceStart;
        sinceStart.start();
        QThread::msleep(kPause);
        m_game->TimerTimer();
        QCOMPARE(m_controls.Timer->interval(), interval);
        const qint64 counted = sinceStart.elapsed();
        qint64 remaining = m_controls.Timer->remainingTime();
        QVERIFY2(remaining <= interval - counted + slack,
                 qPrintable(QStringLiteral("%1 left after %2 ms").arg(remaining).arg(counted)));

        // Changed: the timer counts afresh from the fall step. The time since the step began is
        // read after the remaining time, for the same reason.
        SeedRandom(seed);
        // One millisecond more than the step will draw, so the interval does change. A timer that
        // ran on would have about 1000 ms left, far below the bound of roughly 1424 for an
        // interval of 1500.
        m_controls.Timer->start(interval + 1);
        QThread::msleep(kPause);
        QElapsedTimer sinceStep;
        sinceStep.start();
        m_game->TimerTimer();
        QCOMPARE(m_controls.Timer->interval(), interval);
        remaining = m_controls.Timer->remainingTime();
        const qint64 stepped = sinceStep.elapsed();
        QVERIFY2(
            remaining >= interval - stepped - slack,
            qPrintable(QStringLiteral("%1 left %2 ms after the step").arg(remaining).arg(stepped)));
        m_controls.Timer->stop();
    }

    void hit()
    {
        showGame();
        startPlay();
        PictureBox *pressed = m_controls.Image3;
        // Brings one box into view; the others still wait at -70. The press then lands on this box
        // and not on the panel.
        pressed->move(pressed->x(), 200);
        const std::array<int, 10> before = tops();
        // A hit runs one fall step of its own, so its draws can be foretold just as in fallStep().
        SeedRandom(4242);
        RandomGenerator replica {4242};
        const FallDraws draws = DrawFallStep(replica, m_tuning);
        std::array<int, 10> stepped {};
        for (size_t k = 0; k < stepped.size(); ++k)
            stepped[k] = ExpectedTop(before[k], draws.step[k], draws.speed[k]);

        Feedback seen;
        // Runs inside the press, when the sound is requested. The press returns only after the
        // normal look is restored, so this is the one moment at which the feedback can be seen.
        m_cues->whilePlaying = [&] {
            seen = {m_controls.pnlStage->caption(),
                    m_controls.pnlStage->captionColor(),
                    m_controls.pnlStage->captionBold(),
                    m_controls.pnlStage->isEnabled(),
                    m_controls.lblCountAndRemainTime->text(),
                    tops(),
                    pressed->picture().toImage()};
        };
        QElapsedTimer elapsed;
        elapsed.start();
        QTest::mousePress(pressed, Qt::LeftButton, {}, QPoint(20, 30));
        // The feedback stays on show for at least 150 ms of real time, and the press handler does
        // not return before that.
        QVERIFY(elapsed.elapsed() >= 150);
        // Released over the empty panel: still one hit and no miss.
        QTest::mouseRelease(m_controls.pnlStage, Qt::LeftButton, {}, emptyStagePoint());

        QCOMPARE(m_game->correctClicks(), 1u);
        QCOMPARE(m_game->missClicks(), 0u);
        QCOMPARE(seen.caption, QStringLiteral("Good!"));
        QCOMPARE(seen.color, QColor(Qt::blue));
        QVERIFY(seen.bold);
        QVERIFY(!seen.stageEnabled);
        QCOMPARE(seen.status, StatusText(1, 0, QStringLiteral("00:30")));
        // While the cue plays, the hit box has fallen along with the others and has not restarted
        // yet; the restart belongs to the end of the feedback.
        QCOMPARE(seen.tops, stepped);
        QCOMPARE(Comparable(seen.pressedPicture),
                 Comparable(LoadJpegFile(AppFile("clicking.jpg"))));
        QCOMPARE(m_cues->events, QStringList {"play good.wav"});
        QVERIFY(InStep(replica));
        QCOMPARE(m_controls.Timer->interval(), ExpectedInterval(draws.interval));

        // Back to play: the box restarts at -70 with the falling picture, the others stay moved.
        std::array<int, 10> after = stepped;
        after[3] = -70;
        QCOMPARE(tops(), after);
        QCOMPARE(Comparable(pressed->picture().toImage()),
                 Comparable(LoadJpegFile(AppFile("falling.jpg"))));
        QCOMPARE(m_controls.pnlStage->caption(), kCaption);
        QCOMPARE(m_controls.pnlStage->captionColor(), kGray);
        QVERIFY(!m_controls.pnlStage->captionBold());
        QVERIFY(m_controls.pnlStage->isEnabled());
    }

    void miss()
    {
        showGame();
        startPlay();
        Feedback seen;
        m_cues->whilePlaying = [&] {
            seen.caption = m_controls.pnlStage->caption();
            seen.color = m_controls.pnlStage->captionColor();
            seen.bold = m_controls.pnlStage->captionBold();
            seen.stageEnabled = m_controls.pnlStage->isEnabled();
        };
        const std::array<int, 10> before = tops();
        QElapsedTimer elapsed;
        elapsed.start();
        // A miss takes a complete click on the panel, press and release, whereas a hit is counted
        // at the press alone.
        QTest::mouseClick(m_controls.pnlStage, Qt::LeftButton, {}, emptyStagePoint());
        QVERIFY(elapsed.elapsed() >= 150);

        QCOMPARE(m_game->missClicks(), 1u);
        QCOMPARE(m_game->correctClicks(), 0u);
        QCOMPARE(seen.caption, QStringLiteral("Bad!"));
        QCOMPARE(seen.color, QColor(Qt::red));
        QVERIFY(seen.bold);
        QVERIFY(!seen.stageEnabled);
        QCOMPARE(m_cues->events, QStringList {"play bad.wav"});
        QCOMPARE(m_controls.pnlStage->caption(), kCaption);
        QCOMPARE(m_controls.pnlStage->captionColor(), kGray);
        QVERIFY(!m_controls.pnlStage->captionBold());
        QVERIFY(m_controls.pnlStage->isEnabled());
        // Unlike a hit, a miss runs no fall step.
        QCOMPARE(tops(), before);

        // The miss shows in the status line only at the next clock update.
        QCOMPARE(m_controls.lblCountAndRemainTime->text(),
                 StatusText(0, 0, QStringLiteral("00:30")));
        // A hit refreshes the status line itself, a miss leaves that to the clock. The line turns
        // red here because misses now outnumber hits, 1 to 0.
        m_game->tmrCountAndRemainTimeTimer();
        QCOMPARE(m_controls.lblCountAndRemainTime->text(),
                 StatusText(0, 1, QStringLiteral("00:30")));
        QCOMPARE(m_controls.lblCountAndRemainTime->palette().color(QPalette::WindowText),
                 QColor(Qt::red));
        verifyStatusRightEdge();
    }

    void pointerInput_data()
    {
        QTest::addColumn<QString>("gesture");
        QTest::addColumn<uint32_t>("hits");
        QTest::addColumn<uint32_t>("misses");
        QTest::addColumn<QStringList>("cues");

        QTest::newRow("right press on a box") << "right box" << 0u << 0u << QStringList {};
        QTest::newRow("middle press on a box") << "middle box" << 0u << 0u << QStringList {};
        QTest::newRow("right click on the panel") << "right panel" << 0u << 0u << QStringList {};
        QTest::newRow("middle click on the panel") << "middle panel" << 0u << 0u << QStringList {};
        QTest::newRow("double-click on the empty panel")
            << "double panel" << 0u << 1u << QStringList {"play bad.wav"};
        // The box restarts at -70 after the first press, so the second lands on the empty panel,
        // where the second press of a double-click starts no click.
        QTest::newRow("double-click on a box")
            << "double box" << 1u << 0u << QStringList {"play good.wav"};
        QTest::newRow("second press of a double-click on a box")
            << "second press box" << 1u << 0u << QStringList {"play good.wav"};
        // A press alone is not yet a click on the panel: the release has to come inside it as
        // well, so neither a miss nor a sound may follow.
        QTest::newRow("press on the panel, release outside it")
            << "release outside" << 0u << 0u << QStringList {};
        QTest::newRow("click on a box of the disabled panel")
            << "disabled box" << 0u << 0u << QStringList {};
        QTest::newRow("click on the disabled panel")
            << "disabled panel" << 0u << 0u << QStringList {};
    }
    void pointerInput()
    {
        QFETCH(QString, gesture);
        QFETCH(uint32_t, hits);
        QFETCH(uint32_t, misses);
        QFETCH(QStringList, cues);
        showGame();
        startPlay();
        PictureBox *box = m_controls.Image5;
        // Within the panel and clear of emptyStagePoint(), so that the gestures on the box and
        // those on the empty panel can't hit each other's target.
        box->move(box->x(), 200);
        const QPoint onBox(25, 30);
        StagePanel *stage = m_controls.pnlStage;

        if (gesture == "right box") {
            QTest::mouseClick(box, Qt::RightButton, {}, onBox);
        } else if (gesture == "middle box") {
            QTest::mouseClick(box, Qt::MiddleButton, {}, onBox);
        } else if (gesture == "right panel") {
            QTest::mouseClick(stage, Qt::RightButton, {}, emptyStagePoint());
        } else if (gesture == "middle panel") {
            QTest::mouseClick(stage, Qt::MiddleButton, {}, emptyStagePoint());
        } else if (gesture == "double panel") {
            QTest::mouseDClick(stage, Qt::LeftButton, {}, emptyStagePoint());
        } else if (gesture == "double box") {
            QTest::mouseDClick(box, Qt::LeftButton, {}, onBox);
        } else if (gesture == "second press box") {
            // As the window delivers it: press, release, then the second press as a
            // double-click event.
            QMouseEvent second(QEvent::MouseButtonDblClick, QPointF(onBox),
                               QPointF(box->mapToGlobal(onBox)), Qt::LeftButton, Qt::LeftButton,
                               Qt::NoModifier);
            // Sent straight to the box instead of through the window: after a real first press the
            // box would have restarted at -70, and the second press would reach the panel.
            // sendEvent delivers at once, so the event may live on the stack.
            QCoreApplication::sendEvent(box, &second);
        } else if (gesture == "release outside") {
            QTest::mousePress(stage, Qt::LeftButton, {}, emptyStagePoint());
            // The status line lies below the panel, outside it.
            QTest::mouseRelease(m_game.get(), Qt::LeftButton, {}, QPoint(300, 590));
        } else if (gesture == "disabled box" || gesture == "disabled panel") {
            stage->setEnabled(false);
            if (gesture == "disabled box")
                QTest::mouseClick(box, Qt::LeftButton, {}, onBox);
            else
                QTest::mouseClick(stage, Qt::LeftButton, {}, emptyStagePoint());
            QVERIFY(!stage->isEnabled());
            // Enabled again so that the checks shared by all gestures, which expect an enabled
            // panel, hold for these rows too.
            stage->setEnabled(true);
        } else {
            QFAIL("unknown gesture");
        }

        QCOMPARE(m_game->correctClicks(), hits);
        QCOMPARE(m_game->missClicks(), misses);
        QCOMPARE(m_cues->events, cues);
        QCOMPARE(stage->caption(), kCaption);
        QVERIFY(stage->isEnabled());
    }

    // A click made while a miss is on show is handled once the panel is enabled again, against
    // the screen as it is then.
    void clickDuringFeedbackCountsAfterIt()
    {
        showGame();
        startPlay();
        StagePanel *stage = m_controls.pnlStage;
        // The queued click is a miss as well and runs this callback a second time. Without the
        // flag each miss would queue another click and the feedback would never come to an end.
        bool posted = false;
        m_cues->whilePlaying = [&] {
            if (posted)
                return;
            posted = true;
            const QPointF at(emptyStagePoint());
            const QPointF global(stage->mapToGlobal(emptyStagePoint()));
            // Posted events are queued and not handled on the spot, as a user's click during the
            // feedback would be. postEvent takes ownership of the event, which is why it is
            // allocated with new.
            QCoreApplication::postEvent(stage,
                                        new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                        Qt::LeftButton, Qt::LeftButton,
                                                        Qt::NoModifier));
            QCoreApplication::postEvent(stage,
                                        new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                        Qt::LeftButton, Qt::NoButton,
                                                        Qt::NoModifier));
        };
        QTest::mouseClick(stage, Qt::LeftButton, {}, emptyStagePoint());
        // Both are counted by the time mouseClick returns: the click made here and the one queued
        // during its feedback.
        QCOMPARE(m_game->missClicks(), 2u);
        QCOMPARE(m_cues->events, QStringList({"play bad.wav", "play bad.wav"}));
        QVERIFY(stage->isEnabled());
    }

    // A failure inside a hit or a miss keeps the count and still enables the panel.
    void failureInsideFeedback_data()
    {
        QTest::addColumn<bool>("isHit");
        QTest::newRow("hit") << true;
        QTest::newRow("miss") << false;
    }
    void failureInsideFeedback()
    {
        QFETCH(bool, isHit);
        startPlay();
        m_cues->whilePlaying = [] {
            throw AppError("sound device failed");
        };
        // The handlers are called directly, not through mouse events, because Qt does not support
        // exceptions that pass through its event delivery.
        if (isHit)
            QVERIFY_THROWS_EXCEPTION(AppError,
                                     m_game->ImageMouseDown(m_controls.Image0, Qt::LeftButton));
        else
            QVERIFY_THROWS_EXCEPTION(AppError, m_game->pnlStageClick());
        // The count is raised before the sound is requested, so the failure can't take it back.
        // The panel was disabled for the feedback and has to be usable again even though the
        // handler was left by an exception.
        QCOMPARE(m_game->correctClicks(), isHit ? 1u : 0u);
        QCOMPARE(m_game->missClicks(), isHit ? 0u : 1u);
        QVERIFY(m_controls.pnlStage->isEnabled());
    }

    void clockUpdate_data()
    {
        QTest::addColumn<qint64>("remainingMs");
        QTest::addColumn<uint32_t>("hits");
        QTest::addColumn<uint32_t>("misses");
        QTest::addColumn<QString>("clock");
        QTest::addColumn<bool>("red");
        QTest::addColumn<bool>("stopsSounds");

        // The clock shows whole seconds, rounded down: 17400 ms reads 00:17.
        QTest::newRow("17.4 s left") << qint64(17400) << 12u << 3u << "00:17" << false << false;
        QTest::newRow("29 999 ms left, 0 and 1")
            << qint64(29999) << 0u << 1u << "00:29" << true << false;
        // Two limits at once: the line is red only when misses exceed hits, so 3 and 4 is red
        // while 4 and 4 in the next row is not, and the sounds are stopped below 2000 ms but not
        // at 2000.
        QTest::newRow("2000 ms left, 3 and 4")
            << qint64(2000) << 3u << 4u << "00:02" << true << false;
        QTest::newRow("1999 ms left, 4 and 4")
            << qint64(1999) << 4u << 4u << "00:01" << false << true;
        // The last moment that still belongs to the game: 1000 ms reads 00:01 and play goes on,
        // while 999 ms in endOfGame_data() ends it.
        QTest::newRow("1000 ms left, 0 and 0")
            << qint64(1000) << 0u << 0u << "00:01" << false << true;
        // 4294967295 is the largest uint32_t. The count must appear as an unsigned number, and the
        // long text must still end at the line's right edge.
        QTest::newRow("large counts")
            << qint64(25000) << 4294967295u << 1234567u << "00:25" << false << false;
    }

    void clockUpdate()
    {
        QFETCH(qint64, remainingMs);
        QFETCH(uint32_t, hits);
        QFETCH(uint32_t, misses);
        QFETCH(QString, clock);
        QFETCH(bool, red);
        QFETCH(bool, stopsSounds);
        showGame();
        startPlay();
        m_game->setClicks(hits, misses);
        // The rows give the time left, the clock takes the time passed: 17400 ms left means
        // advancing 12600 ms.
        m_clock->advance(30000 - remainingMs);
        m_game->tmrCountAndRemainTimeTimer();

        QCOMPARE(m_controls.lblCountAndRemainTime->text(), StatusText(hits, misses, clock));
        QCOMPARE(m_controls.lblCountAndRemainTime->palette().color(QPalette::WindowText),
                 red ? QColor(Qt::red) : WindowText());
        verifyStatusRightEdge();
        QCOMPARE(m_cues->events, stopsSounds ? QStringList {"stop"} : QStringList {});
        QVERIFY(m_game->isVisible());
        QVERIFY(m_controls.pnlStage->isVisible());
    }

    void endOfGame_data()
    {
        QTest::addColumn<qint64>("remainingMs");
        QTest::addColumn<uint32_t>("hits");
        QTest::addColumn<uint32_t>("misses");
        QTest::addColumn<uint32_t>("percent");

        // 17 of 20 clicks are 85 percent. The other rows cover a game without clicks, which gives
        // 0 percent instead of a division by zero, and 1 of 3, which is cut down to 33.
        QTest::newRow("999 ms left, 17 and 3") << qint64(999) << 17u << 3u << 85u;
        QTest::newRow("0 ms left, no click") << qint64(0) << 0u << 0u << 0u;
        // The clock has run 35000 ms, 5 seconds past the end. The status line must still read
        // 00:00 and not a negative time.
        QTest::newRow("past the end after a held-up thread, 1 and 2")
            << qint64(-5000) << 1u << 2u << 33u;
    }
    void endOfGame()
    {
        QFETCH(qint64, remainingMs);
        QFETCH(uint32_t, hits);
        QFETCH(uint32_t, misses);
        QFETCH(uint32_t, percent);
        showGame();
        // Not through startPlay(), which would stop the play timers itself: they have to be
        // running here so that the test can show that the end of the game stops them.
        for (int tick = 0; tick < 4; ++tick)
            m_game->tmrStartTimer();
        m_game->setClicks(hits, misses);
        m_clock->advance(30000 - remainingMs);
        // The frame is ready for the next countdown before it reports the end.
        bool readyWhenReported = false;
        // The connection is direct, so the lambda runs while the signal is being emitted and sees
        // the frame exactly as a receiver would. Checking after the call could not tell whether
        // the frame was reset before or after the report.
        connect(m_game.get(), &TfraGame::gameEnded, this, [&] {
            readyWhenReported = !m_controls.Timer->isActive()
                && !m_controls.tmrCountAndRemainTime->isActive() && m_controls.pnlStage->isHidden()
                && m_controls.lblCountAndRemainTime->isHidden()
                && m_controls.lblStartCount->text() == QLatin1String("3")
                && !m_controls.lblStartCount->isHidden();
        });
        m_game->tmrCountAndRemainTimeTimer();

        QCOMPARE(m_ended->size(), 1);
        QCOMPARE(m_ended->first(), QVariantList({hits, misses, percent}));
        QVERIFY(readyWhenReported);
        QVERIFY(!m_controls.Timer->isActive());
        QVERIFY(!m_controls.tmrCountAndRemainTime->isActive());
        QVERIFY(m_controls.pnlStage->isHidden());
        QVERIFY(!m_controls.pnlStage->isEnabled());
        QVERIFY(m_controls.lblCountAndRemainTime->isHidden());
        QCOMPARE(m_controls.lblCountAndRemainTime->text(),
                 StatusText(hits, misses, QStringLiteral("00:00")));
        QCOMPARE(m_controls.lblStartCount->text(), QStringLiteral("3"));
        QVERIFY(!m_controls.lblStartCount->isHidden());
        verifyCentred(m_controls.lblStartCount);
        QCOMPARE(m_game->correctClicks(), hits);
        QCOMPARE(m_game->missClicks(), misses);

        // The next game counts down from "3".
        m_game->tmrStartTimer();
        QCOMPARE(m_controls.lblStartCount->text(), QStringLiteral("2"));
    }

    // A hit in the last second ends the game through its own clock update and is counted; the
    // hit then finishes after the end was reported, its sound the last one.
    void hitInLastSecondEndsGame()
    {
        showGame();
        startPlay();
        m_game->setClicks(16, 3);
        PictureBox *box = m_controls.Image7;
        box->move(box->x(), 200);
        // Leaves 999 ms, less than a full second, so the next clock update ends the game. Here
        // that update comes from the hit itself, as the clock timer is stopped.
        m_clock->advance(29001);
        // Writes the end of the game into the list of sounds, so that a single comparison shows
        // which came first.
        connect(m_game.get(), &TfraGame::gameEnded, this,
                [this] { m_cues->events.append(QStringLiteral("game ended")); });
        QTest::mousePress(box, Qt::LeftButton, {}, QPoint(20, 30));
        QTest::mouseRelease(box, Qt::LeftButton, {}, QPoint(20, 30));

        QCOMPARE(m_game->correctClicks(), 17u);
        QCOMPARE(m_ended->size(), 1);
        // The spy recorded 17 hits, so the hit that ended the game is already part of the report:
        // 17 of 20 is 85 percent.
        QCOMPARE(m_ended->first(), QVariantList({17u, 3u, 85u}));
        QCOMPARE(m_cues->events, QStringList({"game ended", "play good.wav"}));
        QCOMPARE(box->y(), -70);
        QCOMPARE(m_controls.pnlStage->caption(), kCaption);
        QVERIFY(!m_controls.Timer->isActive());
        QVERIFY(!m_controls.tmrCountAndRemainTime->isActive());
    }

    // The thread held up for the whole game while the start of play processes events (a network
    // request of the main window): the first clock update ends the game, and the clock stays off.
    void startOfPlayHeldUpEndsOnce()
    {
        for (int tick = 0; tick < 3; ++tick)
            m_game->tmrStartTimer();
        // Waits in the queue until the fourth tick processes events, and then moves the clock 31
        // seconds on, past the 30 seconds of a game, before the start of play has finished.
        QTimer::singleShot(0, m_game.get(), [this] { m_clock->advance(31000); });
        m_game->tmrStartTimer();

        QVERIFY(!m_controls.tmrCountAndRemainTime->isActive());
        QVERIFY(!m_controls.Timer->isActive());
        // Longer than three periods of the 100 ms clock timer. If the start of play had switched
        // the timer on after the end, it would fire in this time and the end would be reported
        // again.
        QTest::qWait(350);
        QCOMPARE(m_ended->size(), 1);
        QCOMPARE(m_ended->first(), QVariantList({0u, 0u, 0u}));
    }

    // Each row runs in a copy of this test program in a folder of its own, whose media files are
    // those beside this program with one of them missing or broken.
    void unreadablePicture_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content"); // null: the file is missing

        // Stays null if the file can't be opened, as in the copy that runs without clicking.jpg.
        // That does no harm there, since the copy does not use the content column.
        QByteArray clickingStart;
        QFile clicking(AppFile("clicking.jpg"));
        if (clicking.open(QIODevice::ReadOnly))
            clickingStart = clicking.read(clicking.size() / 2);
        QTest::newRow("missing_falling") << "falling.jpg" << QByteArray();
        QTest::newRow("missing_clicking") << "clicking.jpg" << QByteArray();
        QTest::newRow("falling_not_jpeg") << "falling.jpg" << QByteArray("GIF89a, not a JPEG");
        // The first half of a real picture: it begins as a proper JPEG but breaks off, so the
        // failure comes from decoding and not from opening the file.
        QTest::newRow("clicking_cut_short") << "clicking.jpg" << clickingStart;
    }
    void unreadablePicture()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        // The same test function plays two parts, told apart by the environment variable. The copy
        // does the actual check and returns; without this branch it would start a further copy of
        // itself, and so on.
        if (qEnvironmentVariableIsSet(kMediaCopyVariable)) {
            checkUnreadablePictureHere(file);
            return;
        }

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The copy needs its own folder because the media are looked up beside the running
        // program. The files of this program stay untouched, and the temporary folder is removed
        // at the end of the test.
        const QString program =
            folder.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        std::error_code linkError;
        std::filesystem::create_hard_link(QCoreApplication::applicationFilePath().toStdString(),
                                          program.toStdString(), linkError);
        // A hard link is not possible everywhere, for instance when the temporary folder is on
        // another file system. Passing an error code keeps create_hard_link from throwing, and a
        // full copy takes its place.
        if (linkError)
            QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
        for (const char *media : {"falling.jpg", "clicking.jpg", "good.wav", "bad.wav",
                                  "gameover.wav", "gameover_u50.wav"}) {
            // isNull(), not isEmpty(): a null content leaves the file out, while an empty but
            // non-null one would create an empty file.
            if (media == file && content.isNull())
                continue;
            if (media == file) {
                QFile broken(folder.filePath(media));
                QVERIFY(broken.open(QIODevice::WriteOnly));
                QCOMPARE(broken.write(content), content.size());
            } else {
                QVERIFY(QFile::copy(AppFile(media), folder.filePath(media)));
            }
        }

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kMediaCopyVariable, folder.path());
        // The copy draws without a display, so no second window appears beside the one of this
        // program.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Qt Test accepts a function name with a data tag after a colon, so the copy runs this one
        // row only.
        child.start(program, {QStringLiteral("unreadablePicture:") + QTest::currentDataTag()});
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 output.constData());
        // The exit code alone is not enough, because a run that skipped the test would end with 0
        // as well. The log has to say that this function passed.
        QVERIFY2(output.contains("PASS   : TestGame::unreadablePicture("), output.constData());
    }

private:
    // The expected message comes from the files here: the data function of this copy reads the
    // broken ones.
    void checkUnreadablePictureHere(const QString &file)
    {
        const QString path = AppFile(file);
        // Makes sure that media really come from the prepared folder; otherwise the check would
        // read the good files of the original program.
        QCOMPARE(QFileInfo(path).absolutePath(),
                 QFileInfo(qEnvironmentVariable(kMediaCopyVariable)).absoluteFilePath());
        QString expected = QStringLiteral("ファイル %1 は開けません").arg(path);
        QFile broken(path);
        // A missing file keeps the message about opening. One that opens must fail in the decoder,
        // and the decoder's own message then becomes the expected one, so the test does not depend
        // on its exact wording beyond the start.
        if (broken.open(QIODevice::ReadOnly)) {
            try {
                DecodeJpeg(broken.readAll());
                QFAIL("the broken picture decodes");
            } catch (const AppError &error) {
                expected = QString::fromUtf8(error.what());
            }
            QVERIFY(expected.startsWith(QStringLiteral("JPEG エラー #")));
        }

        for (int tick = 0; tick < 3; ++tick)
            m_game->tmrStartTimer();
        QString message;
        // If nothing is thrown, message stays empty and the comparison below fails.
        try {
            m_game->tmrStartTimer();
        } catch (const AppError &error) {
            message = QString::fromUtf8(error.what());
        }
        QCOMPARE(message, expected);
        // How far the start of play gets before it reads the pictures: the countdown has gone and
        // the status line is up, but the panel is still hidden and no timer runs, so no play goes
        // on without pictures.
        QVERIFY(m_controls.lblStartCount->isHidden());
        QVERIFY(!m_controls.tmrStart->isActive());
        QVERIFY(!m_controls.lblCountAndRemainTime->isHidden());
        QCOMPARE(m_controls.lblCountAndRemainTime->text(),
                 StatusText(0, 0, QStringLiteral("00:30")));
        QVERIFY(m_controls.pnlStage->isHidden());
        QVERIFY(!m_controls.Timer->isActive());
        QVERIFY(!m_controls.tmrCountAndRemainTime->isActive());
    }
};

// Supplies main() with the application object and the command line handling that
// unreadablePicture() relies on. The moc file has to be included below because the class with
// Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(TestGame)
#include "tst_game.moc"
