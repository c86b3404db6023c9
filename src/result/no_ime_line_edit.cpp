/*
 * Refuses the input method through both the widget attribute and the query answer.
 */
#include "result/no_ime_line_edit.h"

NoImeLineEdit::NoImeLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

QVariant NoImeLineEdit::inputMethodQuery(Qt::InputMethodQuery query) const
{
    if (query == Qt::ImEnabled)
        return false;
    // Other queries, such as the cursor rectangle, keep QLineEdit's answers.
    return QLineEdit::inputMethodQuery(query);
}
