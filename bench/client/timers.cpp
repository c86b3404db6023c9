// The real intervals of the game's named timers, on the real clock: the splash's hand-over, the
// countdown, the clock update, the fall step and the current-top refresh, each tick timed against
// the interval the timer had when its period began. Offscreen, with the real windows the shell
// builds; a loopback server answers the current top, no sound plays and boxes answer themselves.
//
//     cmake --build build --target timer_bench && QT_QPA_PLATFORM=offscreen build/bin/timer_bench
//     ... build/bin/timer_bench --coarse    # the same with Qt's default coarse timers
//
// Takes some 65 seconds: start-up, one 30-second game, and the first minute's refresh.
#include "app/application.h"
#include "app/form_main.h"
#include "app/form_splash.h"
#include "app/frame_intro.h"
#include "app/shell.h"
#include "game/frame_game.h"
#include "support/fakes.h"
#include "support/loopback_server.h"
#include "support/test_settings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Off by how many ms from the interval the timer had when each of its periods began.
struct Errors
{
    std::vector<double> offBy;
    int interval = 0;
};

class TimerWatch : public QObject
{
public:
    TimerWatch(QTimer *timer, Errors *errors, const QElapsedTimer &clock)
        : m_timer(timer)
        , m_errors(errors)
        , m_clock(clock)
    {
        // After the game's own handler, which has already drawn the fall step's next interval.
        connect(timer, &QTimer::timeout, this, [this] { tick(); });
        m_start = m_clock.nsecsElapsed();
        m_interval = timer->interval();
    }

    void restart()
    {
        m_start = m_clock.nsecsElapsed();
        m_interval = m_timer->interval();
    }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_errors->offBy.push_back((now - m_start) / 1e6 - m_interval);
        m_errors->interval = m_interval;
        m_start = now;
        m_interval = m_timer->interval();
    }

    QTimer *m_timer;
    Errors *m_errors;
    const QElapsedTimer &m_clock;
    qint64 m_start = 0;
    int m_interval = 0;
};

class EventAt : public QObject
{
public:
    EventAt(QObject *watched, QEvent::Type type, std::function<void()> seen)
        : m_type(type)
        , m_seen(std::move(seen))
    {
        watched->installEventFilter(this);
    }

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

void Report(const char *name, const Errors &errors)
{
    if (errors.offBy.empty()) {
        std::printf("%-20s no tick\n", name);
        return;
    }
    std::vector<double> sorted = errors.offBy;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-20s %5zu ticks  off by %+8.2f .. %+8.2f ms, median %+6.2f\n", name,
                sorted.size(), sorted.front(), sorted.back(), sorted[sorted.size() / 2]);
}

} // namespace

int main(int argc, char **argv)
{
    HakodropApplication app(argc, argv);
    const bool coarse = QCoreApplication::arguments().contains(QStringLiteral("--coarse"));
    QElapsedTimer clock;
    clock.start();

    ScriptedDialogs dialogs;
    LoopbackServer server([](const std::string &) { return LoopbackServer::ok("1\tn\t10"); });
    TestSettings settings;
    Shell shell({}, settings.path());
    std::map<std::string, Errors> errors;
    std::vector<std::unique_ptr<TimerWatch>> watches;
    const auto watch = [&](const char *name, QTimer *timer) {
        if (coarse)
            timer->setTimerType(Qt::CoarseTimer);
        watches.push_back(std::make_unique<TimerWatch>(timer, &errors[name], clock));
        return watches.back().get();
    };
    // The splash's tick runs the main window inside itself; its first step, hiding the splash,
    // marks the tick. Its period began when the splash was made, with the shell.
    if (coarse)
        shell.splash().Timer.setTimerType(Qt::CoarseTimer);
    const qint64 splashMade = clock.nsecsElapsed();
    EventAt handOver(&shell.splash(), QEvent::Hide, [&] {
        errors["hand-over (3000)"].offBy.push_back((clock.nsecsElapsed() - splashMade) / 1e6
                                                   - 3000);
    });

    QTimer poll;
    shell.run([&] {
        TfrmMain &main = *shell.mainWindow();
        main.IdHTTP.SetPort(server.port());
        TfraGame &game = *main.findChild<TfraGame *>(QStringLiteral("fraGame"));
        TimerWatch *refresh = watch("refresh (60000)", &main.tmrGetTopPoint);
        TimerWatch *countdown = watch("countdown (1000)", game.tmrStart);
        TimerWatch *updates = watch("clock (100)", game.tmrCountAndRemainTime);
        TimerWatch *fall = watch("fall step (50-109)", game.Timer);
        // The main window's timer counts from its creation, the game's from their start.
        refresh->restart();
        // The game starts as the player's click starts it, once the main window runs.
        QObject::connect(&poll, &QTimer::timeout, &main, [&main, &poll, countdown] {
            if (QApplication::activeModalWidget() != &main || !main.isVisible())
                return;
            poll.stop();
            main.findChild<TfraIntro *>(QStringLiteral("fraIntro"))->cmdStart->click();
            countdown->restart();
        });
        poll.start(10);
        QObject::connect(game.tmrStart, &QTimer::timeout, &game, [&game, updates, fall] {
            QTimer::singleShot(0, game.tmrStart, [&game, updates, fall] {
                if (game.Timer->isActive()) {
                    updates->restart();
                    fall->restart();
                }
            });
        });
        // The whole program ends once the first refresh has ticked; the game is over by then.
        QObject::connect(&main.tmrGetTopPoint, &QTimer::timeout, &main,
                         [&main] { QTimer::singleShot(0, &main, [&main] { main.done(0); }); });
    });
    std::printf("%s timers, %lld ms in all\n", coarse ? "coarse" : "precise",
                static_cast<long long>(clock.elapsed()));
    for (const auto &[name, found] : errors)
        Report(name.c_str(), found);
    return 0;
}
