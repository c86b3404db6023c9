#include "storage/storage_factory.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

TEST(DatabaseAddress, APasswordIsNeverPrinted)
{
    EXPECT_EQ(PrintableDatabase("postgresql://hako:s3cret@db.example.org:5432/ranking"),
              "postgresql://hako:***@db.example.org:5432/ranking");
    EXPECT_EQ(PrintableDatabase("postgres://db.example.org/ranking?user=hako&password=s3cret&x=1"),
              "postgres://db.example.org/ranking?user=hako&password=***&x=1");
    EXPECT_EQ(PrintableDatabase("postgresql://hako@db.example.org/ranking"),
              "postgresql://hako@db.example.org/ranking");
    EXPECT_EQ(PrintableDatabase("/var/lib/hakodrop/ranking.sqlite3"),
              "/var/lib/hakodrop/ranking.sqlite3");
}

TEST(DatabaseAddress, TheDefaultLivesInTheDataDirectory)
{
    const char *xdg = std::getenv("XDG_DATA_HOME");
    const std::string saved = xdg ? xdg : "";
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(DefaultDatabasePath(), "/srv/data/hakodrop/ranking.sqlite3");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
    EXPECT_EQ(DefaultDatabasePath(),
              std::string(std::getenv("HOME")) + "/.local/share/hakodrop/ranking.sqlite3");
    if (xdg)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

} // namespace
