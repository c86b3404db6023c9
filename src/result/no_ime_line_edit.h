#pragma once

#include <QLineEdit>

// A line edit with the input method switched off while it has the focus, for fields typed in
// half-width characters. QLineEdit answers the input method's "enabled" query itself and ignores
// Qt::WA_InputMethodEnabled, so the answer is overridden here.
class NoImeLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit NoImeLineEdit(QWidget *parent = nullptr);

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
};
