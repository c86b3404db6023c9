#include "platform/cp932.h"

#include "net/cp932_text.h"

#include <QList>

#include <cerrno>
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
    // The protocol library's decoder, so that the game and the server read bytes alike.
    return QString::fromStdString(Cp932ToUtf8Lenient(bytes));
}

qsizetype Cp932Length(const QString &text)
{
    return static_cast<qsizetype>(ToCp932(text).size());
}
