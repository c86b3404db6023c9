#include "platform/url_opener.h"

#include <QDesktopServices>
#include <QUrl>

namespace {
UrlOpener g_opener = [](const QUrl &url) {
    QDesktopServices::openUrl(url);
};
} // namespace

UrlOpener SetUrlOpener(UrlOpener opener)
{
    UrlOpener previous = std::move(g_opener);
    g_opener = std::move(opener);
    return previous;
}

void OpenWebAddress(const QString &address)
{
    // Tolerant parsing, as a browser's: a space or "|" in the path is encoded, not refused.
    const QUrl url(address);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return;
    if (g_opener)
        g_opener(url);
}
