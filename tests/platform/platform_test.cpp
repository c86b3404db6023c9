/*
 * Checks the path built for a file of the program and the filter that web addresses pass. A path
 * must start with the executable's directory and be absolute. An address is handed on only if its
 * scheme is http or https and it names a host. The opener is not passed to OpenWebAddress: a
 * RecordingUrlOpener that is alive during the call is enough to catch it.
 */
#include "platform/app_file.h"
#include "platform/url_opener.h"
#include "support/platform_fakes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

TEST(Application, AppFileIsBesideTheExecutableNotInTheCurrentDirectory)
{
    EXPECT_EQ(AppFile(QStringLiteral("good.wav")),
              QCoreApplication::applicationDirPath() + QStringLiteral("/good.wav"));
    EXPECT_TRUE(QFileInfo(AppFile(QStringLiteral("x"))).isAbsolute());
}

TEST(OpenWebAddress, HandsOnOnlyHttpAndHttpsAddressesWithAHost)
{
    const std::pair<const char *, bool> cases[] = {
        {"http://ranking.example.com/hakodrop_ranking/list_ranking.php", true},
        {"https://example.com/a?b=c", true},
        {"HTTP://EXAMPLE.COM/", true},
        {"http://127.0.0.1:8080/x", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"mailto:a@example.com", false},
        {"/hakodrop_ranking/list_ranking.php", false},
        {"list_ranking.php", false},
        {"http:///nohost", false},
        {"http://", false},
        {"http://exa mple.com/", false},
        {"http://localhost/hako drop/list_ranking.php", true},
        {"", false},
        {"; rm -rf ~", false},
    };
    for (const auto &[address, passed] : cases) {
        // A new opener for each address starts with an empty list, so one case cannot count
        // another's call.
        RecordingUrlOpener opener;
        OpenWebAddress(QString::fromUtf8(address));
        if (passed) {
            // Fatal, because front() on an empty list is undefined.
            ASSERT_EQ(opener.opened.size(), 1) << address;
            EXPECT_EQ(opener.opened.front(), QUrl(QString::fromUtf8(address))) << address;
        } else {
            EXPECT_TRUE(opener.opened.isEmpty()) << address;
        }
    }
}

} // namespace
