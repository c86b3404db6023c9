/*
 * Tests how a setting is looked up, from the bytes of an INI file to the choice of the file
 * itself. The fixture writes raw CP932 bytes into a temporary directory and reads one key back,
 * which covers trimming, quotes, letter case, the length limit and the fallback to a default.
 * Other tests change, add or remove files between reads of one IniFile, which has to notice each
 * change. The SettingsLocation tests settle which paths are candidates and in which order, and two
 * of them work with real files beside the executable.
 */
#include "platform/app_file.h"
#include "platform/cp932.h"
#include "platform/ini_file.h"
#include "platform/settings_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// No file written here holds this value, so getting it back proves that the lookup fell through to
// the default.
const QString kDefault = QStringLiteral("default.example");

// Gives each test its own temporary directory. The settings file in it does not exist until Write
// is called, which the tests for a missing file rely on.
class Settings : public testing::Test
{
protected:
    // Writes bytes as they stand: the file is CP932, not UTF-8.
    static void Write(const QString &path, const std::string &bytes)
    {
        QFile file(path);
        // A fatal assertion needs a function that returns void, and it leaves only this helper:
        // the calling test runs on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }
    // Replaces the whole file and reads it with a new IniFile, so nothing carries over from an
    // earlier call.
    QString Read(const std::string &content, const char *section = "Ranking",
                 const char *key = "Host")
    {
        Write(m_path, content);
        return IniFile(m_path).ReadSetting(QString::fromUtf8(section), QString::fromUtf8(key),
                                           kDefault);
    }

    QTemporaryDir m_dir;
    // Initialised from m_dir, so it must stay declared after it.
    QString m_path = m_dir.filePath(QStringLiteral("Hakodrop.ini"));
};

TEST_F(Settings, ValuesAreTrimmedUnquotedAndMatchedWithoutCase)
{
    // Trimming comes before unquoting, so ' single ' keeps its inner spaces. Only one matching
    // outer pair of quotes is taken off: "a"b" gives a"b, and a lone quote stays as it is. The
    // first = ends the key, so a=b=c is a whole value, and of two equal keys the first wins.
    const std::pair<std::string, const char *> cases[] = {
        {"[Ranking]\nHost=ranking.example.com\n", "ranking.example.com"},
        {"[ranking]\r\nHOST=a.example\r\n", "a.example"},
        {"  [ RANKING ]  \n\t host \t= \t a b \t \n", "a b"},
        {"[Ranking]\nHost=\"quoted value\"\n", "quoted value"},
        {"[Ranking]\nHost=  ' single '  \n", " single "},
        {"[Ranking]\nHost=\"mismatched'\n", "\"mismatched'"},
        {"[Ranking]\nHost=\"\n", "\""},
        {"[Ranking]\nHost=\"\"\n", ""},
        {"[Ranking]\nHost=\"a\"b\"\n", "a\"b"},
        {"[Ranking]\nHost=a=b=c\n", "a=b=c"},
        {"[Ranking]\nHost=\n", ""},
        {"[Ranking]\nHost=   \t\n", ""},
        {"[Ranking]\nHost=first\nHost=second\n", "first"},
        {"[Other]\nHost=other\n[Ranking]\nPath=/p/\nHost=mine\n[Third]\nHost=third", "mine"},
        {"[Ranking]\nHost=no-newline-at-end", "no-newline-at-end"},
    };
    for (const auto &[content, expected] : cases) {
        const QString value = Read(content);
        EXPECT_EQ(value, QString::fromUtf8(expected)) << content;
        // A null QString compares equal to an empty one, so the check above could not tell them
        // apart. A key that is present but empty must give an empty string that is not null.
        EXPECT_FALSE(value.isNull()) << content;
    }
}

TEST_F(Settings, MissingFileSectionOrKeyGivesTheDefault)
{
    EXPECT_EQ(IniFile(m_dir.filePath(QStringLiteral("absent.ini")))
                  .ReadSetting(QStringLiteral("Ranking"), QStringLiteral("Host"), kDefault),
              kDefault);
    // Near misses count as missing: Hostname only begins with the key, Host without = is no entry,
    // and [Rankings] is another section.
    const std::string cases[] = {
        "",
        "Host=outside-any-section\n",
        "[Other]\nHost=other\n",
        "[Ranking]\nPath=http://x/\n",
        "[Ranking]\nHostname=x\nHost\n",
        "[Ranking]\n;Host=commented\n",
        "[Rankings]\nHost=x\n",
    };
    for (const auto &content : cases)
        EXPECT_EQ(Read(content), kDefault) << content;
}

TEST_F(Settings, BytesAreReadAsCp932)
{
    // 表 ends in 0x5C and ソ (83 5C) too: neither may be taken for anything but a character.
    const std::string content = "[Ranking]\nHost=" + ToCp932(QStringLiteral("表示～ソ①")) + "\n";
    EXPECT_EQ(Read(content), QStringLiteral("表示～ソ①"));
    // A section name whose characters end in the bytes of ']' (ゾ, 83 5D) and '[' (ゼ, 83 5B).
    ASSERT_EQ(ToCp932(QStringLiteral("ゾ")), std::string("\x83\x5D"));
    // The header is the bytes 5B 83 5D 83 5B 5D. A plain search for 5D would end the name in the
    // middle of ゾ, so the closing bracket has to be found by characters.
    EXPECT_EQ(Read(ToCp932(QStringLiteral("[ゾゼ]\nキー=値\n")), "ゾゼ", "キー"),
              QStringLiteral("値"));
    EXPECT_EQ(Read(ToCp932(QStringLiteral("[ゾゼ]\nキー=値\n")), "ゾ", "キー"), kDefault);
}

TEST_F(Settings, ValuesAreCutAt2047BytesOnACharacterBoundary)
{
    const std::string ascii(3000, 'a');
    EXPECT_EQ(Read("[Ranking]\nHost=" + ascii + "\n"), QString(2047, QLatin1Char('a')));
    // The quotes do not count towards the limit: the raw value has 2049 bytes, yet all 2047
    // letters come back.
    EXPECT_EQ(Read("[Ranking]\nHost=\"" + std::string(2047, 'b') + "\"\n"),
              QString(2047, QLatin1Char('b')));

    // 2046 single bytes then 名 (2 bytes): the character would end at byte 2048 and is dropped.
    const std::string straddling = std::string(2046, 'c') + ToCp932(QStringLiteral("名前"));
    EXPECT_EQ(Read("[Ranking]\nHost=" + straddling + "\n"), QString(2046, QLatin1Char('c')));
    // 2045 single bytes then 名: it ends exactly at byte 2047 and stays.
    const std::string fitting = std::string(2045, 'd') + ToCp932(QStringLiteral("名前"));
    EXPECT_EQ(Read("[Ranking]\nHost=" + fitting + "\n"),
              QString(2045, QLatin1Char('d')) + QStringLiteral("名"));
}

TEST_F(Settings, EveryReadSeesTheFileAsItIsNow)
{
    // Built once, before the file exists, so a content cached at construction or at the first read
    // would fail the checks below.
    const IniFile settings(m_path);
    const auto host = [&] {
        return settings.ReadSetting(QStringLiteral("Ranking"), QStringLiteral("Host"), kDefault);
    };
    EXPECT_EQ(host(), kDefault);
    Write(m_path, "[Ranking]\nHost=one\n");
    EXPECT_EQ(host(), QStringLiteral("one"));
    Write(m_path, "[Ranking]\nHost=two\n");
    EXPECT_EQ(host(), QStringLiteral("two"));
    QFile::remove(m_path);
    EXPECT_EQ(host(), kDefault);
}

TEST(SettingsLocation, AFileInTheCurrentDirectoryIsNotRead)
{
    // A name of this test's own, so that no settings file of the program is touched.
    const QString fileName = QStringLiteral("settings_location_test.ini");
    QTemporaryDir elsewhere;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    {
        // The bare name resolves against the current directory, now the temporary one. The block
        // closes the file, so its text is on disk before the read.
        QFile file(fileName);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Ranking]\nHost=from-current-directory\n");
    }
    const IniFile settings(AppFile(fileName));
    const QString fromCwd =
        settings.ReadSetting(QStringLiteral("Ranking"), QStringLiteral("Host"), kDefault);
    {
        // The same IniFile must now find the file. This shows that the earlier default came from
        // the directory and not from a wrong name or key.
        QFile file(AppFile(fileName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Ranking]\nHost=beside-the-executable\n");
    }
    const QString fromAppDir =
        settings.ReadSetting(QStringLiteral("Ranking"), QStringLiteral("Host"), kDefault);
    // Cleaning up before the checks leaves no file beside the executable, and the current
    // directory is restored while the temporary one still exists.
    QFile::remove(AppFile(fileName));
    QDir::setCurrent(previous);

    EXPECT_EQ(fromCwd, kDefault);
    EXPECT_EQ(fromAppDir, QStringLiteral("beside-the-executable"));
}

TEST(SettingsLocation, AnInstalledGameTakesThePlayersFileFirst)
{
    const QString beside = QStringLiteral("/usr/lib/hakodrop/Hakodrop.ini");
    const QString home = QStringLiteral("/home/player");
    // The paths are compared as text, so the trailing slash of /home/player/.xdg/ must not turn
    // into a double one.
    const struct
    {
        bool installed;
        const char *configHome;
        QStringList expected;
    } cases[] = {
        // A build or an unpacked copy: the file beside it alone, as ever.
        {false, "/home/player/.xdg", {beside}},
        {true, "", {QStringLiteral("/home/player/.config/hakodrop/Hakodrop.ini"), beside}},
        {true,
         "/home/player/.xdg/",
         {QStringLiteral("/home/player/.xdg/hakodrop/Hakodrop.ini"), beside}},
        // A relative XDG_CONFIG_HOME is invalid: the default stands.
        {true, "xdg", {QStringLiteral("/home/player/.config/hakodrop/Hakodrop.ini"), beside}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SettingsFiles(beside, c.installed, QString::fromUtf8(c.configHome), home),
                  c.expected)
            << c.installed << " " << c.configHome;
    }
}

TEST(SettingsLocation, ABuiltGameReadsTheFileBesideItself)
{
    const QString beside = AppFile(QStringLiteral("Hakodrop.ini"));
    // With an installed copy the player's own file would come first, so a list of one entry can be
    // expected only when this is no link.
    if (QFileInfo(beside).isSymLink())
        GTEST_SKIP() << beside.toStdString() << " is a link, as an install makes it";
    EXPECT_EQ(SettingsFiles(), QStringList {beside});
}

TEST_F(Settings, TheFirstFileThatExistsIsReadWhole)
{
    // The directory own does not exist yet, and opening a file for writing does not create it,
    // hence the mkdir further down.
    const QString own = m_dir.filePath(QStringLiteral("own/Hakodrop.ini"));
    const QString system = m_path;
    Write(system, "[Ranking]\nHost=system.example\nPath=http://system.example/r/\n");
    const IniFile settings(QStringList {own, system});
    const auto read = [&](const char *key) {
        return settings.ReadSetting(QStringLiteral("Ranking"), QString::fromUtf8(key), kDefault);
    };
    EXPECT_EQ(read("Host"), QStringLiteral("system.example"));
    EXPECT_EQ(settings.path(), system);

    // Written while the game runs: the next read takes it, and only it, so that a host of the
    // player's own never goes with the system's path.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("own")));
    Write(own, "[Ranking]\nHost=own.example\n");
    EXPECT_EQ(read("Host"), QStringLiteral("own.example"));
    EXPECT_EQ(read("Path"), kDefault);
    EXPECT_EQ(settings.path(), own);

    // Removing the player's file brings the system's back at the next read: the choice is made
    // anew each time and does not stick.
    QFile::remove(own);
    EXPECT_EQ(read("Host"), QStringLiteral("system.example"));
    // Neither there: the defaults, and the last candidate is the one named.
    QFile::remove(system);
    EXPECT_EQ(read("Path"), kDefault);
    EXPECT_EQ(settings.path(), system);
}

} // namespace
