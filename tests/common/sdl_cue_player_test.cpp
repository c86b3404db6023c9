#include "common/sdl_cue_player.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <SDL_mixer.h>
#include <cstdlib>
#include <functional>

namespace {

// SDL's "disk" audio driver plays in real time into a file of raw samples, so what the player
// really sent to the device can be read back. The cues are square waves of one amplitude each,
// in the device's own format (44.1 kHz, 16-bit, stereo), so every sample passes unchanged.
class SdlCuePlayerTest : public testing::Test
{
protected:
    static constexpr int kRate = 44100;
    static constexpr qint16 kLong = 9000; // amplitude of a 3-second cue
    static constexpr qint16 kShort = 4000; // amplitude of a 0.2-second cue

    void SetUp() override
    {
        m_output = m_dir.filePath(QStringLiteral("device.raw"));
        m_long = WriteSquareWave(QStringLiteral("long.wav"), kLong, 3 * kRate);
        m_short = WriteSquareWave(QStringLiteral("short.wav"), kShort, kRate / 5);
    }
    void TearDown() override
    {
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
    }

    void UseDiskDevice()
    {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", QFile::encodeName(m_output).constData(), 1);
    }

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

    // Absolute sample values in the order the device played them (the file is complete once
    // the player that opened the device is gone).
    std::vector<int> Played() const
    {
        QFile file(m_output);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        std::vector<int> values;
        const auto *samples = reinterpret_cast<const qint16 *>(bytes.constData());
        for (qsizetype i = 0; i < bytes.size() / 2; ++i)
            values.push_back(std::abs(samples[i]));
        return values;
    }

    static qsizetype CountOf(const std::vector<int> &values, int amplitude)
    {
        return std::count(values.begin(), values.end(), amplitude);
    }

    // Polls for what the device thread does in its own time, however late it is scheduled.
    static bool WaitUntil(const std::function<bool()> &condition)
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

    // The device has written at least frames frames to its file.
    bool DeviceWrote(qint64 frames) const { return QFileInfo(m_output).size() >= frames * 4; }

    QTemporaryDir m_dir;
    QString m_output, m_long, m_short;
};

TEST_F(SdlCuePlayerTest, ANewCueCutsTheOneStillPlaying)
{
    UseDiskDevice();
    {
        SdlCuePlayer player;
        player.play(m_long);
        // A tenth of a second of the long cue has been played: more than the one period of
        // silence that may have come before it.
        ASSERT_TRUE(WaitUntil([this] { return DeviceWrote(kRate / 10); }));
        player.play(m_short);
        // Done once the mixer has taken its last sample; the device writes that period before
        // it closes.
        ASSERT_TRUE(WaitUntil([] { return Mix_Playing(-1) == 0; }));
    }
    const std::vector<int> played = Played();
    const auto firstShort = std::find(played.begin(), played.end(), kShort);
    ASSERT_NE(firstShort, played.end());
    EXPECT_GT(std::count(played.begin(), firstShort, kLong), 0);
    EXPECT_EQ(std::count(firstShort, played.end(), kLong), 0);
    // The short cue played to its end: 0.2 s of both channels.
    EXPECT_EQ(CountOf(played, kShort), 2 * kRate / 5);
}

TEST_F(SdlCuePlayerTest, StopAndAMissingFileBothSilenceTheCuePlaying)
{
    UseDiskDevice();
    {
        SdlCuePlayer player;
        player.play(m_long);
        EXPECT_EQ(Mix_Playing(-1), 1);
        QThread::msleep(200);
        player.stop();
        EXPECT_EQ(Mix_Playing(-1), 0);
        QThread::msleep(200);
        player.play(m_long);
        EXPECT_EQ(Mix_Playing(-1), 1);
        QThread::msleep(200);
        player.play(m_dir.filePath(QStringLiteral("missing.wav")));
        EXPECT_EQ(Mix_Playing(-1), 0);
        QThread::msleep(300);
    }
    // Two starts of a 3-second cue, each cut after about 0.2 s: far less than one whole cue.
    const qsizetype longSamples = CountOf(Played(), kLong);
    EXPECT_GT(longSamples, 0);
    EXPECT_LT(longSamples, 2 * 3 * kRate / 2);
}

// No device: a driver that is not there, a mixer library that does not load, or a library
// without the mixer's functions (SDL alone); the last two with a working driver.
TEST_F(SdlCuePlayerTest, WithoutAnAudioDeviceNothingPlaysAndNothingFails)
{
    const struct
    {
        const char *driver;
        const char *library;
    } cases[] = {
        {"no-such-driver", SdlCuePlayer::kMixerLibrary},
        {"disk", "libno-such-mixer.so.0"},
        {"disk", "libSDL2-2.0.so.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.library);
        UseDiskDevice();
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        {
            SdlCuePlayer player(c.library);
            player.open();
            player.play(m_short);
            player.stop();
            player.play(m_dir.filePath(QStringLiteral("missing.wav")));
            int frequency = 0, channels = 0;
            Uint16 format = 0;
            EXPECT_EQ(Mix_QuerySpec(&frequency, &format, &channels), 0);
        }
        EXPECT_FALSE(QFileInfo::exists(m_output));
    }
}

} // namespace
