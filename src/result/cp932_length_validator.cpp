/*
 * Judges the whole edited text by its encoded size, with no Intermediate state.
 */
#include "result/cp932_length_validator.h"

#include "platform/cp932.h"

Cp932LengthValidator::Cp932LengthValidator(qsizetype maxBytes, QObject *parent)
    : QValidator(parent)
    , m_maxBytes(maxBytes)
{
}

QValidator::State Cp932LengthValidator::validate(QString &input, int &) const
{
    // Text of exactly m_maxBytes still passes.
    return Cp932Length(input) <= m_maxBytes ? Acceptable : Invalid;
}
