#pragma once

#include <QValidator>

// Limits what the player types or pastes into a line edit to a number of code page 932 bytes: a
// full-width character takes two, so a 50-byte field holds 50 ASCII characters or 25 full-width
// ones. An edit that would pass the limit is refused as a whole, as the keystroke or paste that
// does not fit. Text the program sets with setText() is never cut: QLineEdit only undoes edits
// that turn acceptable text invalid.
class Cp932LengthValidator : public QValidator
{
    Q_OBJECT
public:
    explicit Cp932LengthValidator(qsizetype maxBytes, QObject *parent = nullptr);

    State validate(QString &input, int &pos) const override;
    qsizetype maxBytes() const { return m_maxBytes; }

private:
    qsizetype m_maxBytes;
};
