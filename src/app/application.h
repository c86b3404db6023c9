#pragma once

#include <QApplication>

// The application object. Handlers let their failures escape as exceptions; this is the one
// place that catches them: the error box shows the message and the message loop goes on.
class HakodropApplication : public QApplication
{
    Q_OBJECT
public:
    HakodropApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};
