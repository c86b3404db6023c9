#include "common/cp932.h"

#include <QList>

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <stdexcept>

namespace {

// One conversion descriptor for the length of one call; glibc keeps no shift state for CP932,
// but a fresh descriptor keeps the calls independent of each other.
class Iconv
{
public:
    Iconv(const char *to, const char *from)
        : m_cd(iconv_open(to, from))
    {
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("iconv cannot convert between CP932 and UTF-32");
    }
    ~Iconv() { iconv_close(m_cd); }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;

    // Converts as much as it can; on return errno tells why it stopped (0 when all was read).
    void convert(const char *&in, size_t &inLeft, char *&out, size_t &outLeft)
    {
        errno = 0;
        char *inPtr = const_cast<char *>(in);
        if (iconv(m_cd, &inPtr, &inLeft, &out, &outLeft) != static_cast<size_t>(-1))
            errno = 0;
        in = inPtr;
    }

private:
    iconv_t m_cd;
};

} // namespace

std::string ToCp932(const QString &text)
{
    // UTF-32 input makes "skip the one character that has no CP932 form" a fixed 4-byte step.
    const QList<uint> ucs4 = text.toUcs4();
    const char *in = reinterpret_cast<const char *>(ucs4.constData());
    size_t inLeft = ucs4.size() * sizeof(uint);

    std::string result(ucs4.size() * 2, '\0'); // a CP932 character is one or two bytes
    char *out = result.data();
    size_t outLeft = result.size();

    Iconv cd("CP932", "UTF-32LE");
    while (inLeft > 0) {
        cd.convert(in, inLeft, out, outLeft);
        if (inLeft == 0)
            break;
        if (errno == E2BIG)
            throw std::runtime_error("CP932 conversion outgrew its buffer");
        // EILSEQ: a character with no CP932 form; EINVAL cannot happen on whole code points.
        *out++ = '?';
        --outLeft;
        in += 4;
        inLeft -= 4;
    }
    result.resize(result.size() - outLeft);
    return result;
}

QString FromCp932(std::string_view bytes)
{
    const char *in = bytes.data();
    size_t inLeft = bytes.size();

    std::u32string result(bytes.size(), U'\0'); // never more characters than bytes
    char *out = reinterpret_cast<char *>(result.data());
    size_t outLeft = result.size() * sizeof(char32_t);

    Iconv cd("UTF-32LE", "CP932");
    while (inLeft > 0) {
        cd.convert(in, inLeft, out, outLeft);
        if (inLeft == 0)
            break;
        if (errno == E2BIG)
            throw std::runtime_error("CP932 conversion outgrew its buffer");
        // EILSEQ (a byte that starts no character, or a lead byte without a valid trail) or
        // EINVAL (a lead byte at the very end): replace one byte and go on with the next, so a
        // following ASCII byte is not swallowed.
        const char32_t replacement = U'\uFFFD';
        std::memcpy(out, &replacement, sizeof replacement);
        out += sizeof replacement;
        outLeft -= sizeof replacement;
        ++in;
        --inLeft;
    }
    const size_t count = result.size() - outLeft / sizeof(char32_t);
    return QString::fromUcs4(result.data(), static_cast<qsizetype>(count));
}

qsizetype Cp932Length(const QString &text)
{
    return static_cast<qsizetype>(ToCp932(text).size());
}
