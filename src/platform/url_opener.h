#pragma once

#include <QString>
#include <functional>

class QUrl;

// Seam for the desktop's "open" request; the program uses QDesktopServices::openUrl.
using UrlOpener = std::function<void(const QUrl &)>;
UrlOpener SetUrlOpener(UrlOpener opener);

// Hands address to the opener only when it is an http or https address: the address comes from
// a file, and the desktop opener would also start programs or open local files. Anything else
// is dropped silently, as a browser that did not open. Reports nothing either way.
void OpenWebAddress(const QString &address);
