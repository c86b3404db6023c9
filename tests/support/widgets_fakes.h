#pragma once

#include "widgets/dialogs.h"

#include <QStringList>
#include <deque>
#include <functional>

// The test double of the widgets layer's seam, the modal boxes. It installs itself on
// construction and puts back the previous one on destruction.

class ScriptedDialogs final : public Dialogs
{
public:
    ScriptedDialogs();
    ~ScriptedDialogs() override;
    ConfirmAnswer confirm(QWidget *parent, const QString &text) override;
    void information(QWidget *parent, const QString &text) override;
    void error(const QString &caption, const QString &text) override;

    std::deque<ConfirmAnswer> answers; // next confirm answers; Yes when empty
    QStringList confirmations, informations, errors, errorCaptions;
    // Runs inside each box, as a real modal box lets timers tick (optional).
    std::function<void()> whileOpen;

private:
    Dialogs *m_previous;
};
