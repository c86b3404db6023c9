/*
 * Answers modal boxes without showing them: each call logs its text, runs the optional hook, then
 * returns.
 */
#include "support/widgets_fakes.h"

ScriptedDialogs::ScriptedDialogs()
    : m_previous(SetDialogs(this))
{
}

ScriptedDialogs::~ScriptedDialogs()
{
    SetDialogs(m_previous);
}

ConfirmAnswer ScriptedDialogs::confirm(QWidget *, const QString &text)
{
    confirmations.append(text);
    if (whileOpen)
        whileOpen();
    // Checked after the hook, so whileOpen can still queue the answer for this very box.
    if (answers.empty())
        return ConfirmAnswer::Yes;
    const ConfirmAnswer answer = answers.front();
    answers.pop_front();
    return answer;
}

void ScriptedDialogs::information(QWidget *, const QString &text)
{
    informations.append(text);
    if (whileOpen)
        whileOpen();
}

void ScriptedDialogs::error(const QString &caption, const QString &text)
{
    errorCaptions.append(caption);
    errors.append(text);
    if (whileOpen)
        whileOpen();
}
