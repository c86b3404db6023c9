#include "app/application.h"

#include "widgets/dialogs.h"

#include <QFont>
#include <exception>

HakodropApplication::HakodropApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
}

bool HakodropApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        ShowErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        // Every failure of ours derives from std::exception; anything else is a foreign
        // exception with no message to show. Letting it unwind through the event loop would
        // end the process, so it is reported like the others.
        ShowErrorBox(QStringLiteral("Unknown exception"));
    }
    // The event counts as handled: the handler that failed has ended, nothing is retried.
    return true;
}
