#include "sound/alsa_cue_player.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr int kRate = 44100;
constexpr qint16 kLong = 9000; // amplitude of a 3-second cue
constexpr qint16 kShort = 4000; // amplitude of a 0.2-second cue

// Polls for what the player's thread does in its own time, however late it is scheduled.
bool WaitUntil(const std::function<bool()> &condition)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.hasExpired(20000))
            return false;
        QThread::msleep(5);
    }
    return true;
}

// ALSA's default device, made by the test's own configuration: the "file" plug-in writes every
// sample the player hands over into a named pipe, which this reads at the pace of a real device
// (the pipe holds a page, about 23 ms), so that a cue takes its real time to play and what the
// player sent can be read back in order.
class PacedDevice
{
public:
    explicit PacedDevice(const QString &folder)
        : m_pipe(folder + QStringLiteral("/device.raw"))
        , m_config(folder + QStringLiteral("/asound.conf"))
    {
        const QByteArray pipe = QFile::encodeName(m_pipe);
        EXPECT_EQ(mkfifo(pipe.constData(), 0600), 0);
        // Open before the player's writer, which would otherwise wait for a reader.
        m_fd = ::open(pipe.constData(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(m_fd, 0);
        fcntl(m_fd, F_SETPIPE_SZ, 4096);
        WriteConfig(m_config, m_pipe);
        m_reader = std::thread([this] { read(); });
    }
    ~PacedDevice()
    {
        m_done = true;
        m_reader.join();
        ::close(m_fd);
        unsetenv("ALSA_CONFIG_PATH");
    }

    // A configuration whose default device writes raw samples into file, through slave (one
    // that ALSA does not know fails to open, as a card not plugged in).
    static void WriteConfig(const QString &config, const QString &file,
                            const QByteArray &slave = "{ type null }")
    {
        QFile out(config);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("pcm.!default {\n  type file\n  slave.pcm " + slave + "\n  file \""
                  + QFile::encodeName(file) + "\"\n  format \"raw\"\n}\n");
        out.close();
        setenv("ALSA_CONFIG_PATH", QFile::encodeName(config).constData(), 1);
    }

    // Absolute sample values in the order the player sent them.
    std::vector<int> played()
    {
        const std::lock_guard lock(m_mutex);
        std::vector<int> values;
        const auto *samples = reinterpret_cast<const qint16 *>(m_bytes.constData());
        for (qsizetype i = 0; i < m_bytes.size() / 2; ++i)
            values.push_back(std::abs(samples[i]));
        return values;
    }

    qsizetype frames()
    {
        const std::lock_guard lock(m_mutex);
        return m_bytes.size() / 4;
    }

private:
    // A page every 23 ms: 1,024 frames, 44,100 frames a second.
    void read()
    {
        char page[4096];
        while (!m_done) {
            const ssize_t got = ::read(m_fd, page, sizeof page);
            if (got > 0) {
                const std::lock_guard lock(m_mutex);
                m_bytes.append(page, got);
            }
            QThread::msleep(23);
        }
    }

    QString m_pipe, m_config;
    int m_fd = -1;
    std::atomic<bool> m_done = false;
    std::mutex m_mutex;
    QByteArray m_bytes;
    std::thread m_reader;
};

// The player's steady clock, moved by hand; counts how often the player asks it.
class StepClock
{
public:
    std::function<std::chrono::steady_clock::time_point()> function()
    {
        return [this] {
            ++m_asked;
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m_ms.load()));
        };
    }
    void set(std::chrono::milliseconds at) { m_ms = at.count(); }
    int asked() const { return m_asked; }

private:
    std::atomic<std::int64_t> m_ms = 0;
    std::atomic<int> m_asked = 0;
};

class AlsaCuePlayerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_long = WriteSquareWave(QStringLiteral("long.wav"), kLong, 3 * kRate);
        m_short = WriteSquareWave(QStringLiteral("short.wav"), kShort, kRate / 5);
    }

    // A square wave in the device's own format (44.1 kHz, 16-bit, stereo), so every sample
    // passes unchanged.
    QString WriteSquareWave(const QString &name, qint16 amplitude, int frames)
    {
        QByteArray samples;
        for (int i = 0; i < frames; ++i) {
            const qint16 value = (i / 50) % 2 ? amplitude : qint16(-amplitude);
            samples.append(reinterpret_cast<const char *>(&value), 2);
            samples.append(reinterpret_cast<const char *>(&value), 2);
        }
        const auto u32 = [](quint32 v) {
            return QByteArray(reinterpret_cast<const char *>(&v), 4);
        };
        const auto u16 = [](quint16 v) {
            return QByteArray(reinterpret_cast<const char *>(&v), 2);
        };
        const QByteArray wav = "RIFF" + u32(36 + samples.size()) + "WAVEfmt " + u32(16) + u16(1)
            + u16(2) + u32(kRate) + u32(kRate * 4) + u16(4) + u16(16) + "data" + u32(samples.size())
            + samples;
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(wav);
        return path;
    }

    static qsizetype CountOf(const std::vector<int> &values, int amplitude)
    {
        return std::count(values.begin(), values.end(), amplitude);
    }

    QTemporaryDir m_dir;
    QString m_long, m_short;
    const QString m_missing = m_dir.filePath(QStringLiteral("missing.wav"));
};

TEST_F(AlsaCuePlayerTest, ANewCueCutsTheOneStillPlayingAndEachPlaysToItsEnd)
{
    PacedDevice device(m_dir.path());
    {
        AlsaCuePlayer player;
        player.play(m_long);
        // A tenth of a second of the long cue has been played.
        ASSERT_TRUE(WaitUntil([&] { return device.frames() >= kRate / 10; }));
        player.play(m_short);
        // The short cue played to its end: 0.2 s of both channels.
        ASSERT_TRUE(WaitUntil([&] { return CountOf(device.played(), kShort) == 2 * kRate / 5; }));
        // And a cue after one that ended plays as well.
        player.play(m_short);
        ASSERT_TRUE(WaitUntil([&] { return CountOf(device.played(), kShort) == 4 * kRate / 5; }));
    }
    const std::vector<int> played = device.played();
    const auto firstShort = std::find(played.begin(), played.end(), kShort);
    ASSERT_NE(firstShort, played.end());
    EXPECT_GT(std::count(played.begin(), firstShort, kLong), 0);
    EXPECT_EQ(std::count(firstShort, played.end(), kLong), 0);
}

TEST_F(AlsaCuePlayerTest, StopAndAMissingFileBothSilenceTheCuePlaying)
{
    PacedDevice device(m_dir.path());
    AlsaCuePlayer player;
    // Once silenced, the device gets no more than what was already on its way (two writes and
    // the pipe, about 0.1 s); half a second of the cue would reach it otherwise.
    const auto silencedWithin = [&](const std::function<void()> &silence) {
        player.play(m_long);
        const qsizetype before = device.frames();
        EXPECT_TRUE(WaitUntil([&] { return device.frames() >= before + kRate / 10; }));
        silence();
        const qsizetype silenced = device.frames();
        QThread::msleep(500);
        return device.frames() - silenced;
    };
    EXPECT_LT(silencedWithin([&] { player.stop(); }), kRate / 5);
    EXPECT_LT(silencedWithin([&] { player.play(m_missing); }), kRate / 5);
}

TEST_F(AlsaCuePlayerTest, AFileThatCannotPlayBeepsInItsPlace)
{
    PacedDevice device(m_dir.path());
    const QString text = m_dir.filePath(QStringLiteral("text.wav"));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a sound\n");
    file.close();
    int beeps = 0;
    const auto beep = [&] {
        ++beeps;
    };
    AlsaCuePlayer player({.beep = beep});
    player.play(m_short);
    EXPECT_EQ(beeps, 0);
    player.play(m_missing);
    EXPECT_EQ(beeps, 1);
    player.play(text);
    EXPECT_EQ(beeps, 2);
    player.play(m_short);
    player.stop();
    EXPECT_EQ(beeps, 2);
}

TEST_F(AlsaCuePlayerTest, ADeviceThatCouldNotBeOpenedIsTriedAgainAtALaterCue)
{
    // Made second, gone first: the player must stop writing before its reader goes.
    std::optional<PacedDevice> device;
    PacedDevice::WriteConfig(m_dir.filePath(QStringLiteral("asound.conf")),
                             m_dir.filePath(QStringLiteral("device.raw")), "\"unplugged\"");
    StepClock clock;
    int beeps = 0;
    AlsaCuePlayer player({.beep = [&] { ++beeps; }, .now = clock.function()});
    player.open();
    // The player asks the time once its first attempt has failed.
    ASSERT_TRUE(WaitUntil([&] { return clock.asked() == 1; }));

    device.emplace(m_dir.path());
    // Within a second of that, a cue does not try the device again and plays nothing; a missing
    // file does not beep while there is no device.
    clock.set(std::chrono::milliseconds(999));
    player.play(m_short);
    ASSERT_TRUE(WaitUntil([&] { return clock.asked() == 2; }));
    player.play(m_missing);
    EXPECT_EQ(beeps, 0);
    QThread::msleep(300);
    EXPECT_EQ(device->frames(), 0);

    // A second after it, the next cue opens the device and plays to its end.
    clock.set(std::chrono::milliseconds(1000));
    player.play(m_short);
    ASSERT_TRUE(WaitUntil([&] { return CountOf(device->played(), kShort) == 2 * kRate / 5; }));
    player.play(m_missing);
    EXPECT_EQ(beeps, 1);
}

// No device: a library that does not load, a library without ALSA's functions, and a device
// that is not there; in each case the default device would work.
TEST_F(AlsaCuePlayerTest, WithoutAnAudioDeviceNothingPlaysAndNothingFails)
{
    const struct
    {
        std::string library;
        const char *device;
    } cases[] = {
        {"libno-such-alsa.so.2", "default"},
        {"libm.so.6", "default"},
        {AlsaCueParts().library, "no-such-device"},
    };
    const QString output = m_dir.filePath(QStringLiteral("device.raw"));
    PacedDevice::WriteConfig(m_dir.filePath(QStringLiteral("asound.conf")), output);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        SCOPED_TRACE(c.library);
        {
            AlsaCuePlayer player({.library = c.library, .device = c.device});
            player.open();
            player.play(m_short);
            player.stop();
            player.play(m_missing);
            player.play(m_short);
        }
        EXPECT_FALSE(QFileInfo::exists(output));
    }
    // The same configuration with the real library and device opens it.
    {
        AlsaCuePlayer player;
        player.play(m_short);
    }
    EXPECT_TRUE(QFileInfo::exists(output));
    unsetenv("ALSA_CONFIG_PATH");
}

} // namespace
