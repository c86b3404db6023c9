#pragma once

#include <QString>

class QWidget;

enum class ConfirmAnswer { Yes, No, Closed };

// Seam for modal message boxes: the program shows real QMessageBoxes, tests script the answers.
class Dialogs
{
public:
    virtual ~Dialogs() = default;
    // Caption "確認", question icon, "はい(&Y)" (default, Enter) and "いいえ(&N)" (Esc); the
    // box's own close button answers Closed.
    virtual ConfirmAnswer confirm(QWidget *parent, const QString &text) = 0;
    // Caption "情報", information icon, one "OK".
    virtual void information(QWidget *parent, const QString &text) = 0;
    // Error icon, one "OK"; caption and text already formatted.
    virtual void error(const QString &caption, const QString &text) = 0;
};

// Installs dialogs (not owned) and returns the one it replaces; the default shows QMessageBoxes.
Dialogs *SetDialogs(Dialogs *dialogs);

ConfirmAnswer AskConfirmation(QWidget *parent, const QString &text);
void ShowInformation(QWidget *parent, const QString &text);
// The error box of the top-level handler: caption ApplicationTitle(), text ErrorBoxText(message).
void ShowErrorBox(const QString &message);

// The executable's file name up to its first '.', first character kept, later letters lower case.
QString ApplicationTitle(const QString &executableFileName);
// message with "." appended when its last character sorts after ".".
QString ErrorBoxText(const QString &message);
